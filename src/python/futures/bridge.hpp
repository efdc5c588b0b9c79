// The awaitable bridge: every coroutine method of the module checks its arguments on the caller's
// thread, then starts its operation at once through one of the factories below and returns an
// asyncio future bound to the caller's loop: a single command through `reply_awaitable` (the frame
// is queued from the calling thread), a longer body (a C++ coroutine) through `spawn_awaitable`, an
// operation of completion handlers (an event read) through `start_awaitable`. The outcome is queued
// for the future's loop (python/futures/loop_queue.hpp), which is woken once per batch, and the
// loop's thread then converts each outcome and completes its future. No runtime thread ever touches
// a future.
//
// This header holds the bridge's interface; its parts are apart: the loop queue (loop_queue.*), the
// future's canceller (canceller.*), the printing of failures (module/fault.*), the names it looks
// up (module/names.*) and the future factories and bindings (bridge.cpp).
//
// Cancellation: cancelling the future cancels the body at its next suspension point (a
// command already written is not withdrawn; its reply finds no waiter).
//
// The blocking face (python/futures/blocking.hpp) runs the same method bodies: while one of its
// methods runs, the entry points below start the operation just the same but make no future. They
// hand the outcome to the waiting thread instead and return None in the future's place; `start`
// then gets nullptr for the future.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "control/event.hpp"
#include "control/transport.hpp"
#include "python/convert/errors.hpp"
#include "python/module/lifecycle.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

// Whether the calling thread is attached to the interpreter right now. Asks the thread state
// itself: PyGILState_Check answers 1 on every thread once any subinterpreter has existed.
inline bool is_attached() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Holds the interpreter for the scope's lifetime (the thread is detached again however the scope
// is left, an exception included). The thread must not be attached already.
class Attached {
 public:
  Attached() : state_(PyGILState_Ensure()) {}
  ~Attached() { PyGILState_Release(state_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives the calling thread (a runtime or blocking-pool thread, not attached) a thread state it
// keeps for the rest of the process, so that each later attach only takes the interpreter
// instead of creating and destroying a thread state every time. Once per thread.
inline bool& thread_state_kept() noexcept {
  thread_local bool kept = false;
  return kept;
}
inline void keep_thread_state() {
  bool& kept = thread_state_kept();
  if (kept || is_attached()) return;  // an attached caller keeps what it has
  kept = true;
  (void)PyGILState_Ensure();  // released by drop_thread_state, if ever
  (void)PyEval_SaveThread();  // detached again; PyGILState_Ensure now finds the kept state
}

// For a thread of our own that is about to end: gives back the thread state keep_thread_state
// kept for it (an ended thread's state would otherwise stay registered for the rest of the
// process). Declines once the interpreter is going away. The thread must be detached.
inline void drop_thread_state() {
  bool& kept = thread_state_kept();
  if (!kept) return;
  AttachPass pass;
  if (!pass) return;  // left to the interpreter's finalisation
  kept = false;
  PyEval_RestoreThread(PyGILState_GetThisThreadState());
  PyGILState_Release(PyGILState_UNLOCKED);  // the kept state's own: clears and deletes it
}

// Runs `f` attached to the interpreter and returns its result, or declines (nullopt, Python
// untouched) once the interpreter is going away or is not initialised. For every short re-entry
// into Python from a runtime thread: the whole stretch is one pass of the attach gate, so the
// exit waits for it to end.
template <typename F>
auto attach_if_running(F&& f) {
  using R = std::invoke_result_t<F>;
  AttachPass pass;
  const bool running = pass && Py_IsInitialized() != 0;
  if constexpr (std::is_void_v<R>) {
    if (!running) return false;
    keep_thread_state();
    Attached attached;
    std::forward<F>(f)();
    return true;
  } else {
    if (!running) return std::optional<R>{};
    keep_thread_state();
    Attached attached;
    return std::optional<R>(std::forward<F>(f)());
  }
}

// Runs `batch` attached, as attach_if_running does, for the threads that call the application's
// synchronous handlers, which may run for as long as they like: only the attach itself is a pass
// of the gate, and the exit waits for the stretch for a bounded time (module/lifecycle.hpp). false,
// with Python untouched, once the interpreter is going away.
template <typename F>
bool attach_for_handlers(F&& batch) {
  AttachPass pass;
  if (!pass || Py_IsInitialized() == 0) return false;
  HandlerStretch stretch;  // ends after the thread has detached again
  keep_thread_state();
  Attached attached;
  pass.leave();
  std::forward<F>(batch)();
  return true;
}

// Releases one strong reference from any thread: at once when attached, otherwise by attaching
// for the release; once the interpreter is going away the object is leaked on purpose rather
// than released on a dying interpreter.
void release_anywhere(PyObject* owned) noexcept;

// A strong reference that may be dropped on any thread (see release_anywhere).
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(PyObject* owned) noexcept : obj_(owned) {}
  static SharedRef borrow(PyObject* obj) noexcept { return SharedRef(Py_XNewRef(obj)); }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  SharedRef(SharedRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    if (this != &o) {
      release_anywhere(obj_);
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~SharedRef() { release_anywhere(obj_); }
  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

class LoopQueue;

// The loop an operation's result belongs to, the queue its outcomes travel through, and a copy
// of the caller's context.
struct LoopBinding {
  SharedRef loop;
  SharedRef context;
  std::shared_ptr<LoopQueue> queue;
};
using LoopBindingPtr = std::shared_ptr<const LoopBinding>;

// The binding of the caller: the one the current runtime thread carries (inside a synchronous
// handler), else the running loop of the calling thread with a copy of its context. nullptr
// with asyncio's RuntimeError set when there is no running loop. Attached thread only.
LoopBindingPtr current_binding();

// Marks the current thread as running code for `binding` (a synchronous handler) for the
// scope's lifetime.
class BindingScope {
 public:
  explicit BindingScope(LoopBindingPtr binding);
  ~BindingScope();
  BindingScope(const BindingScope&) = delete;
  BindingScope& operator=(const BindingScope&) = delete;

 private:
  LoopBindingPtr previous_;
};

// What a body ends with: a function run attached (on a blocking-pool thread) that makes the
// result, returning a new reference, or nullptr with the exception to deliver set.
using Outcome = std::move_only_function<PyObject*()>;

Outcome outcome_none();
Outcome outcome_error(PendingControlError error);
// A reply's result converted by json_to_py (the interpreter_gone error once the interpreter is
// going away), or the mapped ControlError.
Outcome outcome_result(CommandResult result);
Outcome outcome_json(Json value);

// The loop coroutine methods bind to on this thread (new reference; see current_binding), or
// nullptr with asyncio's RuntimeError set. Attached thread only.
PyObject* binding_loop();

// The factories below make `loop.create_future()`, or an instance of `type` (a subclass of
// asyncio.Future, made as `type(loop=loop)`) when one is given.

// Returns a future of `loop` already completed with `value` (a new reference, stolen), or
// failed with the exception being raised when `value` is nullptr; nullptr with an exception set
// if the future cannot be made. For results known at once. Attached thread only.
PyObject* ready_awaitable(PyObject* loop, PyObject* value, PyTypeObject* type = nullptr);

// Starts `body` on the runtime now and returns the future (new reference), or nullptr with an
// exception set (no running loop: nothing is started). Attached thread only.
PyObject* spawn_awaitable(boost::asio::awaitable<Outcome> body);
// The same with an already known binding.
PyObject* spawn_awaitable(boost::asio::awaitable<Outcome> body, LoopBindingPtr binding);

// An operation driven by completion handlers instead of a coroutine (lighter for a wait that
// may last as long as a call): `start` runs at once, on the calling thread, with the
// cancellation slot the future's cancellation emits on (on the operation's strand, never before
// `start` has returned), that strand (for its handlers), `finish`, which must be called
// exactly once with the outcome, never inside `start`, and the future itself (borrowed), for an
// outcome that leaves something with it: it outlives the outcome's run, and nothing else may
// touch it. Returns the future (new reference), or nullptr with an exception set (no running
// loop: `start` never runs). Attached thread only.
using Finish = std::move_only_function<void(Outcome)>;
using Start =
    std::move_only_function<void(boost::asio::cancellation_slot, boost::asio::any_io_executor, Finish, PyObject*)>;
PyObject* start_awaitable(Start start, PyTypeObject* type = nullptr);

// For an operation that hands over its own outcome and needs neither a runtime operation nor a
// cancellation of its own (a future given up meanwhile just drops its outcome): a fresh future
// of the caller's loop (new reference) and that loop's queue; both empty with an exception set
// (asyncio's RuntimeError when there is no running loop). Attached thread only.
std::pair<Ref, std::shared_ptr<LoopQueue>> bare_future(PyTypeObject* type = nullptr);
// Any thread: queues `outcome` for `future`, a future of `queue`'s loop, which completes it
// unless it is done by then (the outcome is then dropped, on the loop's thread).
void deliver_to(const std::shared_ptr<LoopQueue>& queue, SharedRef future, Outcome outcome);

// How a command's outcome becomes what its future is completed with. Called on the thread that
// has the reply; the outcome it makes runs on the loop's.
using ReadReply = Outcome (*)(CommandResult);
// None, or the mapped ControlError: for a command whose reply's result is of no interest.
Outcome outcome_discard(CommandResult result);

// For one command: a fresh future of the caller's loop (new reference), completed with the
// command's outcome as `read` makes it. `send` is called at once, on the calling thread,
// with the handler to give the command (it may call it at once). Nothing runs on the runtime
// but the command itself, and a future given up meanwhile just drops the outcome. nullptr with
// an exception set (asyncio's RuntimeError when there is no running loop; `send` never runs).
// Attached thread only.
PyObject* reply_awaitable(std::move_only_function<void(ReplyHandler)> send, ReadReply read = outcome_result);

// Runs `job` attached on the binding's loop thread, in order with the outcomes queued for that
// loop (one wake-up serves both). false, and `job` destroyed unrun, once the loop is known to be
// closed; `job` may then be destroyed on any thread, unattached. Any thread.
bool run_on_loop(const LoopBinding& binding, std::move_only_function<void()> job);

// Logs that what was meant for a closed event loop (`count` outcomes or calls) was dropped. Any
// thread; takes no lock of ours.
void log_loop_closed(std::size_t count);

// Set once the binding's loop is known to be closed (nothing will run there any more).
Event loop_lost(const LoopBinding& binding);

}  // namespace quarlo::python
