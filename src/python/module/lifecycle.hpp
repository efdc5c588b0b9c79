// The interpreter's lifecycle as the module's own threads see it: once the interpreter begins to
// exit, none of them enters Python again.
//
// atexit calls `_mark_interpreter_going_away` before finalisation starts. It sets the flag, then
// closes the attach gate: every attach of a module thread happens inside a pass of that gate, so
// once it is closed no module thread is between "the interpreter is still running" and "attached"
// (a new thread state made while finalisation tears the interpreter down is a hard fault), and
// none is in the middle of the short stretches of Python the runtime does for itself (a
// wake-up of a loop, a release, a log record), which could otherwise be frozen by finalisation
// while they hold a lock the main thread needs. Last it waits, for a bounded time, for the
// handler calls in progress to return (see handler_stretch below).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>

#include "control/gate.hpp"

namespace quarlo::python {

// False when the module is loaded, set once by `_mark_interpreter_going_away`, never cleared.
extern std::atomic<bool> INTERPRETER_GOING_AWAY;

inline bool interpreter_going_away() noexcept {
  return INTERPRETER_GOING_AWAY.load(std::memory_order_acquire);
}

// A pass of the gate every attach of a module thread goes through, for the scope's lifetime or
// until leave(): admitted unless the interpreter is going away. The gate closes for good at exit,
// and its closing waits for every pass admitted before.
class AttachPass {
 public:
  AttachPass() noexcept;
  ~AttachPass() { leave(); }
  AttachPass(const AttachPass&) = delete;
  AttachPass& operator=(const AttachPass&) = delete;
  explicit operator bool() const noexcept { return admitted_; }
  void leave() noexcept;

 private:
  bool admitted_;
};

// How long the exit waits for the application's synchronous handlers that are running to return
// before it leaves them to the interpreter's finalisation (which freezes a thread still running
// Python, whatever it holds).
inline constexpr std::chrono::seconds kHandlersAtExit{5};

// Counts one thread running the application's handlers attached, for the scope's lifetime; the
// exit waits for the count to fall to zero (for up to kHandlersAtExit).
class HandlerStretch {
 public:
  HandlerStretch() noexcept;
  ~HandlerStretch();
  HandlerStretch(const HandlerStretch&) = delete;
  HandlerStretch& operator=(const HandlerStretch&) = delete;
};

// Sets the flag, closes the attach gate and waits for the handlers in progress, as atexit does.
// Idempotent and irreversible within the process. Callable from any thread, attached or not;
// an attached caller is detached while it waits.
void mark_interpreter_going_away() noexcept;

// Whether a runtime thread may still enter Python: the flag is clear and the interpreter is
// initialised. Touches no Python object, so it may be called without being attached. A hint
// only: attaching is decided by the attach gate.
inline bool interpreter_running() noexcept {
  return !interpreter_going_away() && Py_IsInitialized() != 0;
}

// Module initialisation step: creates the function `_mark_interpreter_going_away`, registers it
// with atexit and sets it as a module attribute of `module` (borrowed). 0, or -1 with an
// exception set.
int add_going_away_hook(PyObject* module);

}  // namespace quarlo::python
