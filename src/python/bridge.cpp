#include "python/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "control/runtime.hpp"
#include "python/argparse.hpp"
#include "python/convert.hpp"
#include "python/locks.hpp"
#include "python/ref.hpp"
#include "proto/log.hpp"
#include "python/retire.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBridgeTarget = "quarlo_control_client::bridge";

thread_local LoopBindingPtr t_binding;

// Process-wide objects made once and kept for the rest of the process (never released).
struct Statics {
  PyObject* get_running_loop = nullptr;
  PyObject* str_create_future = nullptr;
  PyObject* str_add_done_callback = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_cancelled = nullptr;
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  PyObject* str_context = nullptr;
  PyObject* str_add_reader = nullptr;
  PyObject* str_remove_reader = nullptr;
  PyObject* context_kwnames = nullptr;  // ("context",)
  PyTypeObject* canceller_type = nullptr;
};

PyTypeObject* make_canceller_type();

std::atomic<const Statics*> g_statics{nullptr};

// The statics, made on first use. nullptr with an exception set if they cannot be made.
const Statics* statics() {
  if (const Statics* s = g_statics.load(std::memory_order_acquire)) return s;
  auto* s = new Statics();
  s->get_running_loop = PyImport_ImportModuleAttrString("asyncio", "get_running_loop");
  s->str_create_future = PyUnicode_InternFromString("create_future");
  s->str_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  s->str_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  s->str_cancelled = PyUnicode_InternFromString("cancelled");
  s->str_done = PyUnicode_InternFromString("done");
  s->str_set_result = PyUnicode_InternFromString("set_result");
  s->str_set_exception = PyUnicode_InternFromString("set_exception");
  s->str_context = PyUnicode_InternFromString("context");
  s->str_add_reader = PyUnicode_InternFromString("add_reader");
  s->str_remove_reader = PyUnicode_InternFromString("remove_reader");
  s->context_kwnames = s->str_context ? PyTuple_Pack(1, s->str_context) : nullptr;
  s->canceller_type = make_canceller_type();
  if (!s->get_running_loop || !s->str_create_future || !s->str_add_done_callback ||
      !s->str_call_soon_threadsafe || !s->str_cancelled || !s->str_done || !s->str_set_result ||
      !s->str_set_exception || !s->str_context || !s->str_add_reader || !s->str_remove_reader ||
      !s->context_kwnames || !s->canceller_type) {
    return nullptr;  // the partial set is leaked; the import is failing anyway
  }
  const Statics* expected = nullptr;
  if (!g_statics.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    return expected;  // another thread won; ours is leaked (once, at most per racing thread)
  }
  return s;
}

bool is_true_method(PyObject* obj, PyObject* name) {
  Ref r(PyObject_CallMethodNoArgs(obj, name));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return r.get() == Py_True;
}

// One operation in flight: what its task and its future's done callback share.
struct Operation {
  std::shared_ptr<LoopQueue> queue;
  SharedRef future;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;  // emitted on `strand` only

  explicit Operation(std::shared_ptr<LoopQueue> q)
      : queue(std::move(q)), strand(asio::make_strand(Runtime::get().io())) {}
};

// The future's done callback: a cancelled future cancels the body at its next suspension. It
// holds a weak reference: a finished operation is not kept alive by its future.
struct CancellerObject {
  PyObject_HEAD
  std::weak_ptr<Operation> op;
};

void canceller_dealloc(PyObject* self) {
  reinterpret_cast<CancellerObject*>(self)->op.~weak_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* canceller_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "expected one future");
    return nullptr;
  }
  const Statics* s = statics();
  if (!s) return nullptr;
  if (!is_true_method(PyTuple_GET_ITEM(args, 0), s->str_cancelled)) Py_RETURN_NONE;
  if (auto op = reinterpret_cast<CancellerObject*>(self)->op.lock()) {
    asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyType_Slot canceller_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(canceller_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(canceller_call)},
    {0, nullptr},
};

PyType_Spec canceller_spec = {
    // Not a module attribute; the dotted name only keeps the interpreter from warning about a
    // type without a module.
    "quarlo_control.Canceller",
    sizeof(CancellerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    canceller_slots,
};

PyTypeObject* make_canceller_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&canceller_spec));  // kept for the process
}

PyObject* make_canceller(const Statics& s, const std::shared_ptr<Operation>& op) {
  CancellerObject* o = PyObject_New(CancellerObject, s.canceller_type);
  if (!o) return nullptr;
  new (&o->op) std::weak_ptr<Operation>(op);
  return reinterpret_cast<PyObject*>(o);
}

// Builds the fault exception for a task that ended by throwing.
PyObject* fault_exception(const std::exception_ptr& e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string text = "internal fault in a quarlo_control task: " + what;
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return PyErr_GetRaisedException();
  Ref exc(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  return exc ? exc.release() : PyErr_GetRaisedException();
}

// Completes an operation's future with its outcome. Runs on the loop's thread.
void complete(const Statics& s, PyObject* future, const std::exception_ptr& fault, Outcome& outcome) {
  if (is_true_method(future, s.str_done)) return;  // cancelled meanwhile: nobody is waiting
  Ref value;
  bool is_error = false;
  if (fault) {
    value = Ref(fault_exception(fault));
    is_error = true;
  } else {
    value = Ref(outcome ? outcome() : Py_NewRef(Py_None));
    if (!value) {
      value = Ref(PyErr_GetRaisedException());
      is_error = true;
    }
  }
  Ref done(PyObject_CallMethodOneArg(future, is_error ? s.str_set_exception : s.str_set_result, value.get()));
  if (!done) print_raised_exception();
}

PyObject* drain_queue(PyObject* self, PyObject*);
PyMethodDef drain_def = {"_drain_outcomes", drain_queue, METH_NOARGS, nullptr};
PyObject* drain_on_wake(PyObject* self, PyObject*);
PyMethodDef wake_def = {"_wake_outcomes", drain_on_wake, METH_NOARGS, nullptr};

void queue_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, "quarlo.loop_queue"));
}

// An eventfd the loop watches for a queue. Shared by the queue (which writes to it from any
// thread) and the loop's reader registration (which reads it): closed when both are gone, so
// neither ever touches a descriptor number that has been reused meanwhile.
struct WakeFd {
  int fd;
  explicit WakeFd(int f) noexcept : fd(f) {}
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() { ::close(fd); }
};

// What the loop's reader callback holds.
struct Watch {
  std::weak_ptr<LoopQueue> queue;
  std::shared_ptr<WakeFd> wake;
  // The loop took it (until then its release means nothing). Set on the loop's thread; read by
  // the capsule's destructor, wherever the last reference goes.
  std::atomic<bool> registered{false};
};

void watch_capsule_destructor(PyObject* capsule);

}  // namespace

// Outcomes on their way to one loop. Any thread queues; the first outcome of a batch wakes the
// loop once and everything queued until the loop runs `drain` is completed in that one callback,
// so a loop that is busy pays one hand-off per batch rather than one per operation.
//
// The wake-up is a write to an eventfd the loop watches (`add_reader`): no thread but the loop's
// needs the interpreter for it. A loop without `add_reader` is woken the portable way instead: a
// blocking-pool thread attaches and calls `loop.call_soon_threadsafe(drain)`.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  struct Delivery {
    std::shared_ptr<Operation> op;  // none for a job or a bare future
    std::exception_ptr fault;
    Outcome outcome;
    std::move_only_function<void()> job;
    SharedRef future;  // a bare future's
  };

  // Attached.
  LoopQueue(SharedRef loop, SharedRef done_context) : loop_(std::move(loop)), done_context_(std::move(done_context)) {}

  // A context of this queue's own, for the done callbacks of its futures: they all run on the
  // loop's thread, one at a time, so they can share one.
  PyObject* done_context() const noexcept { return done_context_.get(); }

  ~LoopQueue() {
    if (!wake_) return;
    // The loop drops its watch on its own thread; the descriptor closes once it has.
    int fd = wake_->fd;
    attach_if_running([&] {
      const Statics* s = statics();
      Ref remove(s ? PyObject_GetAttr(loop_.get(), s->str_remove_reader) : nullptr);
      Ref number(remove ? PyLong_FromLong(fd) : nullptr);
      Ref handle(number ? PyObject_CallMethodObjArgs(loop_.get(), s->str_call_soon_threadsafe, remove.get(),
                                                     number.get(), nullptr)
                        : nullptr);
      if (!handle) PyErr_Clear();  // a closed loop has dropped its watches already
    });
  }

  PyObject* loop() const noexcept { return loop_.get(); }

  // On the loop's thread, attached, once after construction: asks the loop to watch an eventfd
  // for this queue. Without one (a loop that has no add_reader, or no descriptor left) the
  // queue wakes the loop the portable way.
  void watch() {
    const Statics* s = statics();
    if (!s) {
      PyErr_Clear();
      return;
    }
    // The portable wake-up's callback, made here on the loop's thread before any other thread
    // can see the queue: later it is only read.
    Ref capsule(PyCapsule_New(new std::weak_ptr<LoopQueue>(weak_from_this()), "quarlo.loop_queue",
                              queue_capsule_destructor));
    if (capsule) drain_fn_ = SharedRef(PyCFunction_New(&drain_def, capsule.get()));
    if (!drain_fn_) PyErr_Clear();
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    auto wake = std::make_shared<WakeFd>(fd);
    auto* state = new Watch{weak_from_this(), wake};
    Ref watch_capsule(PyCapsule_New(state, "quarlo.watch", watch_capsule_destructor));
    if (!watch_capsule) delete state;
    Ref fn(watch_capsule ? PyCFunction_New(&wake_def, watch_capsule.get()) : nullptr);
    Ref number(fn ? PyLong_FromLong(fd) : nullptr);
    Ref added(number ? PyObject_CallMethodObjArgs(loop_.get(), s->str_add_reader, number.get(), fn.get(), nullptr)
                     : nullptr);
    if (!added) {
      PyErr_Clear();
      return;
    }
    state->registered.store(true, std::memory_order_release);  // the loop holds the capsule now
    MutexLock lock(mutex_);
    wake_ = std::move(wake);
  }

  // Any thread, attached or not. false when the loop is closed: `delivery` is released on the
  // way out (the first such drop is logged).
  bool push(Delivery delivery) {
    bool queued = false;
    bool arm = false;
    bool first_drop = false;
    std::shared_ptr<WakeFd> wake;
    {
      MutexLock lock(mutex_);
      if (dead_) {
        first_drop = !std::exchange(reported_drop_, true);
      } else {
        pending_.push_back(std::move(delivery));
        queued = true;
        arm = !std::exchange(armed_, true);
        if (arm) wake = wake_;
      }
    }
    if (first_drop) log_loop_closed(1);
    if (!queued) return false;
    if (!arm) return true;
    if (wake) {
      const std::uint64_t one = 1;
      if (::write(wake->fd, &one, sizeof one) == sizeof one) return true;
      // A full counter cannot happen (one write per drain); anything else: the portable way.
    }
    asio::post(Runtime::get().blocking(), [self = shared_from_this()] { self->wake(); });
    return true;
  }

  // On the loop's thread, from the eventfd's reader: resets the counter, then drains. The
  // counter is read before the batch is taken, so a wake-up armed after the take is never lost.
  void drain_woken(int fd) {
    std::uint64_t count;
    (void)::read(fd, &count, sizeof count);
    drain();
  }

  // On the loop's thread: completes everything queued so far.
  void drain() {
    std::vector<Delivery> batch;
    {
      MutexLock lock(mutex_);
      batch.swap(pending_);
      armed_ = false;
    }
    const Statics* s = statics();
    if (!s) {
      print_raised_exception();
      return;
    }
    for (Delivery& d : batch) {
      if (d.job) {
        d.job();
      } else {
        complete(*s, d.op ? d.op->future.get() : d.future.get(), d.fault, d.outcome);
      }
    }
    flush_retired();
    // Attached: the operations and what their outcomes captured are released here.
  }

  // The loop has dropped its watch (it was closed): nothing will run there any more. What is
  // queued, and whatever arrives later, is dropped. Attached.
  void lose_loop() {
    std::vector<Delivery> lost;  // released after the lock
    {
      MutexLock lock(mutex_);
      lost.swap(pending_);
      dead_ = true;
      if (!lost.empty()) reported_drop_ = true;
    }
    if (!lost.empty()) log_loop_closed(lost.size());
    lost_.set();
  }

  // Set once the loop is known to be closed.
  Event lost() const { return lost_; }

 private:
  // On a blocking-pool thread: schedules `drain` on the loop.
  void wake() {
    attach_if_running([&] {
      if (!schedule_drain()) {
        // A closed loop: nothing will ever run there. Its outcomes are dropped, and so is
        // whatever arrives later.
        PyErr_Clear();
        lose_loop();
      }
    });
  }

  bool schedule_drain() {
    const Statics* s = statics();
    if (!s || !drain_fn_) return false;
    Ref handle(PyObject_CallMethodOneArg(loop_.get(), s->str_call_soon_threadsafe, drain_fn_.get()));
    return static_cast<bool>(handle);
  }

  SharedRef loop_;
  SharedRef done_context_;
  SharedRef drain_fn_;  // made by watch(), on the loop's thread; read-only afterwards
  Event lost_;
  Mutex mutex_;
  std::vector<Delivery> pending_ QUARLO_GUARDED_BY(mutex_);
  std::shared_ptr<WakeFd> wake_ QUARLO_GUARDED_BY(mutex_);  // set by watch(), before any push can see the queue
  bool armed_ QUARLO_GUARDED_BY(mutex_) = false;
  bool dead_ QUARLO_GUARDED_BY(mutex_) = false;
  bool reported_drop_ QUARLO_GUARDED_BY(mutex_) = false;
};

namespace {

PyObject* drain_queue(PyObject* self, PyObject*) {
  auto* weak = static_cast<std::weak_ptr<LoopQueue>*>(PyCapsule_GetPointer(self, "quarlo.loop_queue"));
  if (!weak) return nullptr;
  if (auto queue = weak->lock()) queue->drain();
  Py_RETURN_NONE;
}

PyObject* drain_on_wake(PyObject* self, PyObject*) {
  auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(self, "quarlo.watch"));
  if (!watch) return nullptr;
  if (auto queue = watch->queue.lock()) {
    queue->drain_woken(watch->wake->fd);
  } else {
    std::uint64_t count;
    (void)::read(watch->wake->fd, &count, sizeof count);  // a retired queue: its removal is on the way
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

// The queue of the thread's running loop. nullptr with asyncio's RuntimeError set when there is
// none.
std::shared_ptr<LoopQueue> running_loop_queue(const Statics& s) {
  Ref loop(PyObject_CallNoArgs(s.get_running_loop));
  if (!loop) return nullptr;
  if (!t_queue.queue || t_queue.queue->loop() != loop.get()) {
    Ref context(PyContext_New());
    if (!context) return nullptr;
    t_queue.queue = std::make_shared<LoopQueue>(SharedRef(loop.release()), SharedRef(context.release()));
    t_queue.queue->watch();
  }
  return t_queue.queue;
}

}  // namespace

void print_exception(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) return;
  Ref hook(PyImport_ImportModuleAttrString("sys", "excepthook"));
  if (hook && hook.get() != Py_None) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Ref traceback(PyException_GetTraceback(exc));
    PyObject* args[] = {type.get(), exc, traceback ? traceback.get() : Py_None};
    Ref printed(PyObject_Vectorcall(hook.get(), args, 3, nullptr));
    if (printed) return;
    Ref failure(PyErr_GetRaisedException());  // the hook itself failed: shown below, then exc
    if (failure && !PyErr_GivenExceptionMatches(failure.get(), PyExc_SystemExit)) {
      PyErr_DisplayException(failure.get());
    }
  } else {
    PyErr_Clear();
  }
  PyErr_DisplayException(exc);
}

void print_raised_exception() {
  Ref exc(PyErr_GetRaisedException());
  if (exc) print_exception(exc.get());
}

void log_loop_closed(std::size_t count) {
  QUARLO_LOG(log::Level::Warn, kBridgeTarget, "control: event loop is closed \u2014 dropped what was meant for it",
             {"count", std::to_string(count)});
}

Event loop_lost(const LoopBinding& binding) { return binding.queue->lost(); }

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
  const Statics* s = statics();
  if (!s) return nullptr;
  std::shared_ptr<LoopQueue> queue = running_loop_queue(*s);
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
  const Statics* s = statics();
  return s ? PyObject_CallNoArgs(s->get_running_loop) : nullptr;
}

PyObject* ready_awaitable(PyObject* loop, PyObject* value) {
  Ref owned(value);
  Ref raised(value ? nullptr : PyErr_GetRaisedException());
  const Statics* s = statics();
  if (!s) return nullptr;
  Ref future(PyObject_CallMethodNoArgs(loop, s->str_create_future));
  if (!future) return nullptr;
  Ref done(owned ? PyObject_CallMethodOneArg(future.get(), s->str_set_result, owned.get())
                 : PyObject_CallMethodOneArg(future.get(), s->str_set_exception, raised.get()));
  if (!done) return nullptr;
  return future.release();
}

namespace {

// The future and the operation behind it, with the future's done callback connected. Empty
// with an exception set on failure.
std::pair<Ref, std::shared_ptr<Operation>> make_operation(std::shared_ptr<LoopQueue> queue) {
  const Statics* s = statics();
  if (!s) return {};
  Ref future(PyObject_CallMethodNoArgs(queue->loop(), s->str_create_future));
  if (!future) return {};

  auto op = std::make_shared<Operation>(std::move(queue));
  op->future = SharedRef::borrow(future.get());

  Ref callback(make_canceller(*s, op));
  if (!callback) return {};
  // The callback runs in the loop's own context: it reads no context variable, and a copy of
  // the caller's context per operation would cost as much as the callback itself.
  PyObject* args[] = {future.get(), callback.get(), op->queue->done_context()};
  Ref added(PyObject_VectorcallMethod(s->str_add_done_callback, args, 2, s->context_kwnames));
  if (!added) return {};
  return {std::move(future), std::move(op)};
}

// The queue of the caller's loop: the one the current runtime thread carries (inside a
// synchronous handler), else that of the calling thread's running loop. nullptr with asyncio's
// RuntimeError set when there is none.
std::shared_ptr<LoopQueue> caller_queue() {
  if (t_binding) return t_binding->queue;
  const Statics* s = statics();
  return s ? running_loop_queue(*s) : nullptr;
}

void deliver(std::shared_ptr<Operation> op, std::exception_ptr fault, Outcome outcome) {
  std::shared_ptr<LoopQueue> target = op->queue;
  target->push(LoopQueue::Delivery{std::move(op), std::move(fault), std::move(outcome)});
}

PyObject* spawn_on(asio::awaitable<Outcome> body, std::shared_ptr<LoopQueue> queue) {
  auto [future, op] = make_operation(std::move(queue));
  if (!future) return nullptr;
  // The body starts now. Its completion queues the outcome for the loop (also after the
  // going-away flag: delivery is not a guarded re-entry). A body discarded by cancellation ends
  // with operation_aborted: its future is cancelled already and the delivery drops it.
  asio::co_spawn(op->strand, std::move(body),
                 asio::bind_cancellation_slot(op->cancel.slot(), [op](std::exception_ptr fault, Outcome outcome) mutable {
                   deliver(std::move(op), fault, std::move(outcome));
                 }));
  return future.release();
}

}  // namespace

PyObject* spawn_awaitable(asio::awaitable<Outcome> body) {
  std::shared_ptr<LoopQueue> queue = caller_queue();
  if (!queue) return nullptr;  // asyncio's RuntimeError: nothing is started
  return spawn_on(std::move(body), std::move(queue));
}

PyObject* spawn_awaitable(asio::awaitable<Outcome> body, LoopBindingPtr binding) {
  return spawn_on(std::move(body), binding->queue);
}

std::pair<Ref, std::shared_ptr<LoopQueue>> bare_future() {
  std::shared_ptr<LoopQueue> queue = caller_queue();
  const Statics* s = queue ? statics() : nullptr;
  if (!s) return {};
  Ref future(PyObject_CallMethodNoArgs(queue->loop(), s->str_create_future));
  if (!future) return {};
  return {std::move(future), std::move(queue)};
}

void deliver_to(const std::shared_ptr<LoopQueue>& queue, SharedRef future, Outcome outcome) {
  queue->push(LoopQueue::Delivery{nullptr, nullptr, std::move(outcome), nullptr, std::move(future)});
}

bool run_on_loop(const LoopBinding& binding, std::move_only_function<void()> job) {
  return binding.queue->push(LoopQueue::Delivery{nullptr, nullptr, nullptr, std::move(job)});
}

PyObject* start_awaitable(Start start) {
  std::shared_ptr<LoopQueue> queue = caller_queue();
  if (!queue) return nullptr;  // asyncio's RuntimeError: nothing is started
  auto [future, op] = make_operation(std::move(queue));
  if (!future) return nullptr;
  // Started here, on the loop's thread: the future's cancellation can only be emitted (on the
  // strand) after a done callback has run on this thread, so the slot is never used by two
  // threads at once, and an operation that needs nothing from the runtime yet costs no trip.
  Finish finish = [op](Outcome outcome) mutable { deliver(std::move(op), nullptr, std::move(outcome)); };
  start(op->cancel.slot(), op->strand, std::move(finish));
  return future.release();
}

}  // namespace quarlo::python
