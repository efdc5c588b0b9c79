#include "python/futures/bridge.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "python/convert/convert.hpp"
#include "python/futures/blocking.hpp"
#include "python/futures/canceller.hpp"
#include "python/futures/loop_queue.hpp"
#include "python/futures/operation.hpp"
#include "python/futures/retire.hpp"
#include "python/module/fault.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

thread_local LoopBindingPtr t_binding;

// A fresh future of `loop`: `type(loop=loop)`, or `loop.create_future()` without a type.
Ref new_future(const Names& n, PyObject* loop, PyTypeObject* type) {
  if (!type) return Ref(PyObject_CallMethodNoArgs(loop, n.str_create_future));
  return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), &loop, 0, n.loop_kwnames));
}

}  // namespace

void release_anywhere(PyObject* owned) noexcept {
  if (owned == nullptr) return;
  if (!interpreter_running()) return;  // leaked on purpose: never released on a dying interpreter
  if (is_attached()) {
    Py_DECREF(owned);
    return;
  }
  attach_if_running([owned] { Py_DECREF(owned); });
}

LoopBindingPtr current_binding() {
  if (t_binding) return t_binding;
  std::shared_ptr<LoopQueue> queue = running_loop_queue();
  if (!queue) return nullptr;  // asyncio's RuntimeError: no running event loop
  Ref context(PyContext_CopyCurrent());
  if (!context) return nullptr;
  return std::make_shared<const LoopBinding>(
      LoopBinding{SharedRef::borrow(queue->loop()), SharedRef(context.release()), std::move(queue)});
}

BindingScope::BindingScope(LoopBindingPtr binding) : previous_(std::exchange(t_binding, std::move(binding))) {}
BindingScope::~BindingScope() { t_binding = std::move(previous_); }

Outcome outcome_none() {
  return [] { return Py_NewRef(Py_None); };
}

Outcome outcome_error(PendingControlError error) {
  return [error = std::move(error)] { return error.raise(); };
}

Outcome outcome_discard(CommandResult result) {
  if (!result) return outcome_error(to_pyerr(result.error()));
  return outcome_none();  // the result is released here, off the loop's thread
}

Outcome outcome_json(Json value) {
  if (interpreter_going_away()) return outcome_error(interpreter_gone());
  return [value = std::move(value)] mutable {
    PyObject* result = json_to_py(value);
    retire(std::move(value));
    return result;
  };
}

Outcome outcome_result(CommandResult result) {
  if (!result) return outcome_error(to_pyerr(result.error()));
  return outcome_json(std::move(*result));
}

PyObject* binding_loop() {
  if (t_binding) return Py_NewRef(t_binding->loop.get());
  const Names* n = names();
  return n ? PyObject_CallNoArgs(n->get_running_loop) : nullptr;
}

PyObject* ready_awaitable(PyObject* loop, PyObject* value, PyTypeObject* type) {
  Ref owned(value);
  Ref raised(value ? nullptr : PyErr_GetRaisedException());
  const Names* n = names();
  if (!n) return nullptr;
  Ref future(new_future(*n, loop, type));
  if (!future) return nullptr;
  Ref done(owned ? PyObject_CallMethodOneArg(future.get(), n->str_set_result, owned.get())
                 : PyObject_CallMethodOneArg(future.get(), n->str_set_exception, raised.get()));
  if (!done) return nullptr;
  return future.release();
}

namespace {

// The future and the operation behind it, with the future's done callback connected. Empty
// with an exception set on failure.
std::pair<Ref, std::shared_ptr<Operation>> make_operation(std::shared_ptr<LoopQueue> queue,
                                                          PyTypeObject* type = nullptr) {
  const Names* n = names();
  if (!n) return {};
  Ref future(new_future(*n, queue->loop(), type));
  if (!future) return {};

  auto op = std::make_shared<Operation>(std::move(queue));
  op->future = SharedRef::borrow(future.get());

  Ref callback(make_canceller(op));
  if (!callback) return {};
  // The callback runs in the loop's own context: it reads no context variable, and a copy of
  // the caller's context per operation would cost as much as the callback itself.
  PyObject* args[] = {future.get(), callback.get(), op->queue->done_context()};
  Ref added(PyObject_VectorcallMethod(n->str_add_done_callback, args, 2, n->context_kwnames));
  if (!added) return {};
  return {std::move(future), std::move(op)};
}

// The queue of the caller's loop: the one the current runtime thread carries (inside a
// synchronous handler), else that of the calling thread's running loop. nullptr with asyncio's
// RuntimeError set when there is none.
std::shared_ptr<LoopQueue> caller_queue() {
  if (t_binding) return t_binding->queue;
  return running_loop_queue();
}

void deliver(std::shared_ptr<Operation> op, Outcome outcome) {
  std::shared_ptr<LoopQueue> target = op->queue;
  target->push(LoopQueue::OperationDone{std::move(op), std::move(outcome)});
}

// A body that ended by throwing fails its future with the fault as a RuntimeError.
Outcome outcome_fault(std::exception_ptr fault) {
  return [fault = std::move(fault)] -> PyObject* {
    PyErr_SetRaisedException(fault_exception(fault));
    return nullptr;
  };
}

PyObject* spawn_on(asio::awaitable<Outcome> body, std::shared_ptr<LoopQueue> queue) {
  auto [future, op] = make_operation(std::move(queue));
  if (!future) return nullptr;
  // The body starts now. Its completion queues the outcome for the loop (also after the
  // going-away flag: delivery is not a guarded re-entry). A body discarded by cancellation ends
  // with operation_aborted: its future is cancelled already and the delivery drops it.
  asio::co_spawn(op->strand, std::move(body),
                 asio::bind_cancellation_slot(op->cancel.slot(), [op](std::exception_ptr fault, Outcome outcome) mutable {
                   deliver(std::move(op), fault ? outcome_fault(std::move(fault)) : std::move(outcome));
                 }));
  return future.release();
}

// ---- The blocking face: the same operations, their outcome handed to the waiting thread ----

// A runtime operation the waiting thread gives up by cancelling it (on its strand).
std::shared_ptr<Operation> blocking_operation(BlockingWait& wait) {
  auto op = std::make_shared<Operation>(nullptr);
  wait.on_give_up([op] {
    asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
  });
  return op;
}

// What a blocking entry point returns in place of the future: the method's caller waits on
// the wait instead (see run_blocking).
PyObject* started_blocking() { return Py_NewRef(Py_None); }

PyObject* spawn_blocking(asio::awaitable<Outcome> body, std::shared_ptr<BlockingWait> wait) {
  std::shared_ptr<Operation> op = blocking_operation(*wait);
  asio::co_spawn(op->strand, std::move(body),
                 // The operation (its cancellation signal) lives until the body has ended, also
                 // when the waiting thread has given up meanwhile.
                 asio::bind_cancellation_slot(op->cancel.slot(), [keep = op, wait = std::move(wait)](std::exception_ptr fault,
                                                                                             Outcome outcome) {
                   wait->complete(fault ? outcome_fault(std::move(fault)) : std::move(outcome));
                 }));
  return started_blocking();
}

}  // namespace

PyObject* spawn_awaitable(asio::awaitable<Outcome> body) {
  if (auto wait = take_blocking_wait()) return spawn_blocking(std::move(body), std::move(wait));
  std::shared_ptr<LoopQueue> queue = caller_queue();
  if (!queue) return nullptr;  // asyncio's RuntimeError: nothing is started
  return spawn_on(std::move(body), std::move(queue));
}

PyObject* spawn_awaitable(asio::awaitable<Outcome> body, LoopBindingPtr binding) {
  if (auto wait = take_blocking_wait()) return spawn_blocking(std::move(body), std::move(wait));
  return spawn_on(std::move(body), binding->queue);
}

std::pair<Ref, std::shared_ptr<LoopQueue>> bare_future(PyTypeObject* type) {
  std::shared_ptr<LoopQueue> queue = caller_queue();
  const Names* n = queue ? names() : nullptr;
  if (!n) return {};
  Ref future(new_future(*n, queue->loop(), type));
  if (!future) return {};
  return {std::move(future), std::move(queue)};
}

void deliver_to(const std::shared_ptr<LoopQueue>& queue, SharedRef future, Outcome outcome) {
  queue->push(LoopQueue::FutureDone{std::move(future), std::move(outcome)});
}

namespace {

// The handler a command gets from reply_awaitable. A transport that lets it go uncalled (it
// never should) fails the future with Closed rather than leave its awaiter waiting for ever.
class ReplyDelivery {
 public:
  ReplyDelivery(std::shared_ptr<LoopQueue> queue, SharedRef future, ReadReply read)
      : queue_(std::move(queue)), future_(std::move(future)), read_(read) {}
  ReplyDelivery(ReplyDelivery&&) noexcept = default;
  ReplyDelivery& operator=(ReplyDelivery&&) = delete;
  ~ReplyDelivery() {
    if (future_) (*this)(std::unexpected(ControlError::closed()));
  }

  void operator()(CommandResult result) {
    deliver_to(queue_, std::move(future_), read_(std::move(result)));
  }

 private:
  std::shared_ptr<LoopQueue> queue_;
  SharedRef future_;  // empty once delivered (or moved from)
  ReadReply read_;
};

// The same for a blocking caller: the outcome goes to its wait.
class BlockingReply {
 public:
  BlockingReply(std::shared_ptr<BlockingWait> wait, ReadReply read) : wait_(std::move(wait)), read_(read) {}
  BlockingReply(BlockingReply&&) noexcept = default;
  BlockingReply& operator=(BlockingReply&&) = delete;
  ~BlockingReply() {
    if (wait_) (*this)(std::unexpected(ControlError::closed()));
  }

  void operator()(CommandResult result) { std::exchange(wait_, nullptr)->complete(read_(std::move(result))); }

 private:
  std::shared_ptr<BlockingWait> wait_;  // empty once delivered (or moved from)
  ReadReply read_;
};

}  // namespace

PyObject* reply_awaitable(std::move_only_function<void(ReplyHandler)> send, ReadReply read) {
  if (auto wait = take_blocking_wait()) {
    send(BlockingReply(std::move(wait), read));
    return started_blocking();
  }
  auto [future, queue] = bare_future();
  if (!future) return nullptr;
  send(ReplyDelivery(std::move(queue), SharedRef::borrow(future.get()), read));
  return future.release();
}

bool run_on_loop(const LoopBinding& binding, std::move_only_function<void()> job) {
  return binding.queue->push(LoopQueue::Job(std::move(job)));
}

PyObject* start_awaitable(Start start, PyTypeObject* type) {
  if (auto wait = take_blocking_wait()) {
    std::shared_ptr<Operation> op = blocking_operation(*wait);
    Finish finish = [keep = op, wait = std::move(wait)](Outcome outcome) { wait->complete(std::move(outcome)); };
    start(op->cancel.slot(), op->strand, std::move(finish), nullptr);
    return started_blocking();
  }
  std::shared_ptr<LoopQueue> queue = caller_queue();
  if (!queue) return nullptr;  // asyncio's RuntimeError: nothing is started
  auto [future, op] = make_operation(std::move(queue), type);
  if (!future) return nullptr;
  // Started here, on the loop's thread: the future's cancellation can only be emitted (on the
  // strand) after a done callback has run on this thread, so the slot is never used by two
  // threads at once, and an operation that needs nothing from the runtime yet costs no trip.
  Finish finish = [op](Outcome outcome) mutable { deliver(std::move(op), std::move(outcome)); };
  start(op->cancel.slot(), op->strand, std::move(finish), future.get());
  return future.release();
}

}  // namespace quarlo::python
