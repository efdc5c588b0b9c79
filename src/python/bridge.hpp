// The awaitable bridge: every coroutine method of the module checks its arguments on the
// caller's thread, then hands one body (a C++ coroutine) to `spawn_awaitable`, which starts it
// on the runtime at once and returns an asyncio future bound to the caller's loop. The body's
// outcome is queued for its loop; a blocking-pool thread wakes the loop with one
// `loop.call_soon_threadsafe` per batch, and the loop's thread then converts each outcome and
// completes its future. No runtime thread ever touches a future.
//
// Cancellation: cancelling the future cancels the body at its next suspension point (a
// command already written is not withdrawn; its reply finds no waiter).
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

#include "control/session.hpp"
#include "python/errors.hpp"
#include "python/lifecycle.hpp"
#include "python/ref.hpp"

namespace quarlo::python {

// Gives the calling thread (a runtime or blocking-pool thread, not attached) a thread state it
// keeps for the rest of the process, so that each later attach only takes the interpreter
// instead of creating and destroying a thread state every time. Once per thread.
inline void keep_thread_state() {
  thread_local bool kept = false;
  if (kept || PyGILState_Check()) return;  // an attached caller keeps what it has
  kept = true;
  (void)PyGILState_Ensure();  // never released: this thread state stays registered
  (void)PyEval_SaveThread();  // detached again; PyGILState_Ensure now finds the kept state
}

// Runs `f` attached to the interpreter and returns its result, or declines (nullopt, Python
// untouched) once the interpreter is going away or is not initialised. For every re-entry into
// Python from a runtime thread.
template <typename F>
auto attach_if_running(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    if (!interpreter_running()) return false;
    keep_thread_state();
    PyGILState_STATE state = PyGILState_Ensure();
    std::forward<F>(f)();
    PyGILState_Release(state);
    return true;
  } else {
    if (!interpreter_running()) return std::optional<R>{};
    keep_thread_state();
    PyGILState_STATE state = PyGILState_Ensure();
    std::optional<R> result(std::forward<F>(f)());
    PyGILState_Release(state);
    return result;
  }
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

// Returns a future of `loop` already completed with `value` (a new reference, stolen), or
// failed with the exception being raised when `value` is nullptr; nullptr with an exception set
// if the future cannot be made. For results known at once. Attached thread only.
PyObject* ready_awaitable(PyObject* loop, PyObject* value);

// Starts `body` on the runtime now and returns the future (new reference), or nullptr with an
// exception set (no running loop: nothing is started). Attached thread only.
PyObject* spawn_awaitable(boost::asio::awaitable<Outcome> body);
// The same with an already known binding.
PyObject* spawn_awaitable(boost::asio::awaitable<Outcome> body, LoopBindingPtr binding);

// An operation driven by completion handlers instead of a coroutine (lighter for a wait that
// may last as long as a call): `start` runs at once, on the calling thread, with the
// cancellation slot the future's cancellation emits on (on the operation's strand, never before
// `start` has returned), that strand (for its handlers), and `finish`, which must be called
// exactly once with the outcome, never inside `start`. Returns the future (new reference), or
// nullptr with an exception set (no running loop: `start` never runs). Attached thread only.
using Finish = std::move_only_function<void(Outcome)>;
using Start = std::move_only_function<void(boost::asio::cancellation_slot, boost::asio::any_io_executor, Finish)>;
PyObject* start_awaitable(Start start);

// For an operation that hands over its own outcome and needs neither a runtime operation nor a
// cancellation of its own (a future given up meanwhile just drops its outcome): a fresh future
// of the caller's loop (new reference) and that loop's queue; both empty with an exception set
// (asyncio's RuntimeError when there is no running loop). Attached thread only.
std::pair<Ref, std::shared_ptr<LoopQueue>> bare_future();
// Any thread: queues `outcome` for `future`, a future of `queue`'s loop, which completes it
// unless it is done by then (the outcome is then dropped, on the loop's thread).
void deliver_to(const std::shared_ptr<LoopQueue>& queue, SharedRef future, Outcome outcome);

// Runs `job` attached on the binding's loop thread, in order with the outcomes queued for that
// loop (one wake-up serves both). false, and `job` destroyed unrun, once the loop is known to be
// closed; `job` may then be destroyed on any thread, unattached. Any thread.
bool run_on_loop(const LoopBinding& binding, std::move_only_function<void()> job);

// Prints the exception being raised through the interpreter's standard exception printing.
void print_raised_exception();

}  // namespace quarlo::python
