// The interpreter-lifecycle flag: once the interpreter begins to exit, no runtime thread may
// enter Python again.
//
// atexit calls `_mark_interpreter_going_away` before finalisation starts; from then on every
// guarded re-entry from a runtime thread is declined instead of attaching to an interpreter
// that is being torn down (which would be a hard fault).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace quarlo::python {

// False when the module is loaded, set once by `_mark_interpreter_going_away`, never cleared.
// Read and written with relaxed ordering: a re-entry that passed the check just before the flag
// was set completes normally.
extern std::atomic<bool> INTERPRETER_GOING_AWAY;

inline bool interpreter_going_away() noexcept {
  return INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed);
}

// Sets the flag; idempotent and irreversible within the process. Callable from any thread.
void mark_interpreter_going_away() noexcept;

// Whether a runtime thread may still enter Python: the flag is clear and the interpreter is
// initialised. Touches no Python object, so it may be called without being attached.
inline bool interpreter_running() noexcept {
  return !interpreter_going_away() && Py_IsInitialized() != 0;
}

// Module initialisation step: creates the function `_mark_interpreter_going_away`, registers it
// with atexit and sets it as a module attribute of `module` (borrowed). 0, or -1 with an
// exception set.
int add_going_away_hook(PyObject* module);

}  // namespace quarlo::python
