// Internal functions that expose the conversion and argument layers to the Python tests.
// Their names start with an underscore; they are not part of the module's API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarlo::python {

// Module initialisation step: adds the internal functions to `module` (borrowed).
// 0, or -1 with an exception set.
int add_internal_hooks(PyObject* module);

}  // namespace quarlo::python
