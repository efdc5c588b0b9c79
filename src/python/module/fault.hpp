// Failures turned into Python exceptions and printed: a runtime task's fault as an exception,
// and the printing every failure nobody awaits goes through (a handler's, a done callback's).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>

namespace quarlo::python {

// A new RuntimeError "internal fault in a quarlo_control task: ..." for a task that ended by
// throwing `fault` (or the exception raised while making it). Attached.
PyObject* fault_exception(const std::exception_ptr& fault);

// Prints `exc` through sys.excepthook, falling back on the interpreter's own display. Never
// ends the process: unlike PyErr_Print, a SystemExit is not acted on (it is dropped silently, as
// a thread of `threading` drops it) and a KeyboardInterrupt does not mark the process as
// interrupted. Attached.
void print_exception(PyObject* exc);
// The same for the exception being raised (if any), which is cleared.
void print_raised_exception();

}  // namespace quarlo::python
