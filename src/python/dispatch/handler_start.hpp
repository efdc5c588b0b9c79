// When a synchronous handler's body begins.
//
// close() promises that once it has returned no handler call begins. A dispatch checks the
// owner's close gate and then calls the handler: holding the gate's pass only until the call is
// made would leave a window (the thread can be preempted, or give up the interpreter at the
// callee's first instruction) in which close() returns and the handler's first line runs after.
// So the pass is held until the handler's body has begun, which the interpreter reports through
// sys.monitoring: a PY_START event on the handler's own code object only (no other code is
// instrumented), under a tool id of the module's own. A handler whose start cannot be watched
// (not a Python function nor a method of one, or no tool id free) leaves the pass as its call is
// made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "control/gate.hpp"

namespace quarlo::python {

// Arranges for the calls of `handler` to report when their body begins. True when they will;
// false (nothing set, no exception) for a callable whose start cannot be watched. Attached.
bool watch_handler_start(PyObject* handler);

// For one call of a watched handler on this thread: `pass` is left as the handler's body begins
// on this thread, and at the latest when the scope ends.
class HandlerStartWatch {
 public:
  explicit HandlerStartWatch(Gate::Pass& pass) noexcept;
  ~HandlerStartWatch();
  HandlerStartWatch(const HandlerStartWatch&) = delete;
  HandlerStartWatch& operator=(const HandlerStartWatch&) = delete;
};

// Leaves the pass of a handler call of this thread whose body has not been seen to begin, if any:
// for a close() made by code the handler runs before its start was reported.
void leave_pending_start() noexcept;

}  // namespace quarlo::python
