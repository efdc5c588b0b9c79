#include "python/futures/loop_queue.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "control/runtime.hpp"
#include "proto/log.hpp"
#include "python/futures/operation.hpp"
#include "python/futures/retire.hpp"
#include "python/module/fault.hpp"
#include "python/module/logbridge.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

// Completes `future` with its outcome (None when there is none), unless it is done already
// (cancelled meanwhile: nobody is waiting, and the outcome is dropped unrun). Runs on the loop's
// thread.
void complete(const Names& n, PyObject* future, Outcome& outcome) {
  if (is_true_method(future, n.str_done)) return;
  Ref value(outcome ? outcome() : Py_NewRef(Py_None));
  const bool is_error = !value;
  if (is_error) value = Ref(PyErr_GetRaisedException());
  Ref done(PyObject_CallMethodOneArg(future, is_error ? n.str_set_exception : n.str_set_result, value.get()));
  if (!done) print_raised_exception();
}

PyObject* drain_queue(PyObject* self, PyObject*);
PyMethodDef drain_def = {"_drain_outcomes", drain_queue, METH_NOARGS, nullptr};
PyObject* drain_on_wake(PyObject* self, PyObject*);
PyMethodDef wake_def = {"_wake_outcomes", drain_on_wake, METH_NOARGS, nullptr};

// One portable wake-up: what the callback handed to call_soon_threadsafe holds. A loop closed
// before running it drops it unrun (closing clears what is scheduled): its release then tells
// the queue that the loop is gone, as the release of a watch does.
struct Ticket {
  std::weak_ptr<LoopQueue> queue;
  // Run, or never taken by the loop: its release then means nothing. Set on the loop's thread
  // (or the waker's); read by the capsule's destructor, wherever the last reference goes.
  std::atomic<bool> settled{false};
};

void ticket_capsule_destructor(PyObject* capsule) {
  auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(capsule, "quarlo.drain"));
  if (!ticket) {
    PyErr_Clear();
    return;
  }
  if (!ticket->settled.load(std::memory_order_acquire)) {
    if (auto queue = ticket->queue.lock()) queue->lose_loop_if_closed();
  }
  delete ticket;
}

// The outcome of an operation whose future was cancelled is waited for by nobody: dropping it
// is no loss to report.
bool is_loss(const LoopQueue::Delivery& d) {
  const auto* done = std::get_if<LoopQueue::OperationDone>(&d);
  return !done || !done->op->abandoned.load(std::memory_order_acquire);
}

// What the loop's reader callback holds.
struct Watch {
  std::weak_ptr<LoopQueue> queue;
  std::shared_ptr<WakeFd> wake;
  // The loop took it (until then its release means nothing). Set on the loop's thread; read by
  // the capsule's destructor, wherever the last reference goes.
  std::atomic<bool> registered{false};
};

PyObject* drain_queue(PyObject* self, PyObject*) {
  auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(self, "quarlo.drain"));
  if (!ticket) return nullptr;
  ticket->settled.store(true, std::memory_order_release);
  if (auto queue = ticket->queue.lock()) queue->drain();
  Py_RETURN_NONE;
}

PyObject* drain_on_wake(PyObject* self, PyObject*) {
  auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(self, "quarlo.watch"));
  if (!watch) return nullptr;
  if (auto queue = watch->queue.lock()) {
    queue->drain_woken(*watch->wake);
  } else {
    watch->wake->reset();  // a retired queue: its removal is on the way
  }
  Py_RETURN_NONE;
}

// The loop released the watch: it was removed for a retired queue, or the loop was closed.
void watch_capsule_destructor(PyObject* capsule) {
  auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, "quarlo.watch"));
  if (!watch) {
    PyErr_Clear();
    return;
  }
  if (watch->registered.load(std::memory_order_acquire)) {
    if (auto queue = watch->queue.lock()) queue->lose_loop();
  }
  delete watch;
}

// The running loop's queue, kept per thread: a thread runs one loop at a time, so the last one
// used is almost always the one asked for. A thread that ends hands its entry to the blocking
// pool, which releases it attached (never from a thread-exit destructor).
struct QueueCache {
  std::shared_ptr<LoopQueue> queue;
  ~QueueCache() {
    if (queue) asio::post(Runtime::get().blocking(), [q = std::move(queue)] {});
  }
};
thread_local QueueCache t_queue;

}  // namespace

LoopQueue::~LoopQueue() {
  std::shared_ptr<WakeFd> wake = queue_.wake_fd();
  if (!wake) return;
  // The loop drops its watch on its own thread; the descriptor closes once it has.
  const int fd = wake->fd();
  attach_if_running([&] {
    const Names* n = names();
    Ref remove(n ? PyObject_GetAttr(loop_.get(), n->str_remove_reader) : nullptr);
    Ref number(remove ? PyLong_FromLong(fd) : nullptr);
    Ref handle(number ? PyObject_CallMethodObjArgs(loop_.get(), n->str_call_soon_threadsafe, remove.get(),
                                                   number.get(), nullptr)
                      : nullptr);
    if (!handle) PyErr_Clear();  // a closed loop has dropped its watches already
  });
}

void LoopQueue::watch() {
  const Names* n = names();
  if (!n) {
    PyErr_Clear();
    return;
  }
  std::shared_ptr<WakeFd> wake = WakeFd::make();
  if (!wake) return;
  auto* state = new Watch{weak_from_this(), wake};
  Ref watch_capsule(PyCapsule_New(state, "quarlo.watch", watch_capsule_destructor));
  if (!watch_capsule) delete state;
  Ref fn(watch_capsule ? PyCFunction_New(&wake_def, watch_capsule.get()) : nullptr);
  Ref number(fn ? PyLong_FromLong(wake->fd()) : nullptr);
  Ref added(number ? PyObject_CallMethodObjArgs(loop_.get(), n->str_add_reader, number.get(), fn.get(), nullptr)
                   : nullptr);
  if (!added) {
    PyErr_Clear();
    return;
  }
  state->registered.store(true, std::memory_order_release);  // the loop holds the capsule now
  queue_.set_wake_fd(std::move(wake));
}

bool LoopQueue::push(Delivery delivery) {
  using Pushed = WakeQueue<Delivery>::Pushed;
  const bool loss = is_loss(delivery);
  switch (queue_.push(std::move(delivery), loss)) {
    case Pushed::RefusedFirst:
      log_loop_closed(1);
      return false;
    case Pushed::Refused:
      return false;
    case Pushed::WakeNeeded:
      asio::post(Runtime::get().blocking(), [self = shared_from_this()] { self->wake(); });
      return true;
    case Pushed::Joined:
    case Pushed::Signalled:
      break;
  }
  return true;
}

// Each drain takes its batch into the spare vector (taken out of the member meanwhile: a drain
// nested in a job of this one takes a vector of its own) and hands it back once completed.
void LoopQueue::drain_woken(const WakeFd& wake) {
  std::vector<Delivery> batch = std::exchange(spare_, {});
  queue_.take_woken(wake, batch);
  complete_all(std::move(batch));
}

void LoopQueue::drain() {
  std::vector<Delivery> batch = std::exchange(spare_, {});
  queue_.take(batch);
  complete_all(std::move(batch));
}

void LoopQueue::complete_all(std::vector<Delivery>&& batch) {
  if (const Names* n = names()) {
    for (Delivery& d : batch) {
      if (auto* done = std::get_if<OperationDone>(&d)) {
        complete(*n, done->op->future.get(), done->outcome);
      } else if (auto* bare = std::get_if<FutureDone>(&d)) {
        complete(*n, bare->future.get(), bare->outcome);
      } else {
        std::get<Job>(d)();
      }
    }
    flush_retired();
  } else {
    print_raised_exception();
  }
  // Attached: the operations and what their outcomes captured are released here. The storage
  // serves the next batch, unless a burst made it large.
  constexpr std::size_t kKeptCapacity = 1024;
  batch.clear();
  if (batch.capacity() <= kKeptCapacity) spare_ = std::move(batch);
}

void LoopQueue::lose_loop() {
  std::vector<Delivery> lost = queue_.close(is_loss);  // released on the way out
  if (const auto count = std::ranges::count_if(lost, is_loss)) log_loop_closed(static_cast<std::size_t>(count));
  lost_.set();
}

void LoopQueue::lose_loop_if_closed() {
  Ref raised(PyErr_GetRaisedException());  // a destructor's caller may be raising
  const Names* n = names();
  if (n && is_true_method(loop_.get(), n->str_is_closed)) lose_loop();
  PyErr_Clear();
  PyErr_SetRaisedException(raised.release());
}

void LoopQueue::wake() {
  attach_if_running([&] {
    if (!schedule_drain()) {
      // A closed loop: nothing will ever run there. Its outcomes are dropped, and so is
      // whatever arrives later.
      PyErr_Clear();
      lose_loop();
    }
  });
}

bool LoopQueue::schedule_drain() {
  const Names* n = names();
  if (!n) return false;
  auto* ticket = new Ticket{weak_from_this()};
  Ref capsule(PyCapsule_New(ticket, "quarlo.drain", ticket_capsule_destructor));
  if (!capsule) {
    delete ticket;
    return false;
  }
  Ref fn(PyCFunction_New(&drain_def, capsule.get()));
  Ref handle(fn ? PyObject_CallMethodOneArg(loop_.get(), n->str_call_soon_threadsafe, fn.get()) : nullptr);
  // Not taken by the loop: the caller deals with the failure.
  if (!handle) ticket->settled.store(true, std::memory_order_release);
  return static_cast<bool>(handle);
}

std::shared_ptr<LoopQueue> running_loop_queue() {
  const Names* n = names();
  if (!n) return nullptr;
  Ref loop(PyObject_CallNoArgs(n->get_running_loop));
  if (!loop) return nullptr;
  if (!t_queue.queue || t_queue.queue->loop() != loop.get()) {
    Ref context(PyContext_New());
    if (!context) return nullptr;
    t_queue.queue = std::make_shared<LoopQueue>(SharedRef(loop.release()), SharedRef(context.release()));
    t_queue.queue->watch();
  }
  return t_queue.queue;
}

void log_loop_closed(std::size_t count) {
  QUARLO_LOG(log::Level::Warn, kBridgeTarget, "control: event loop is closed \u2014 dropped what was meant for it",
             {"count", std::to_string(count)});
}

Event loop_lost(const LoopBinding& binding) { return binding.queue->lost(); }

}  // namespace quarlo::python
