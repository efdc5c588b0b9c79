// The two connection classes, ControlClient and ControlServer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarlo::python {

// Module initialisation steps: register the classes. 0, or -1 with an exception set.
int add_client_type(PyObject* module);
int add_server_type(PyObject* module);

}  // namespace quarlo::python
