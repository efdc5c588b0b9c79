// The two connection classes, ControlClient and ControlServer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace quarlo::python {

// Module initialisation steps: register the classes. 0, or -1 with an exception set.
int add_client_type(PyObject* module);
int add_server_type(PyObject* module);

// The coroutine methods of ControlClient, without the terminating sentinel.
std::span<const PyMethodDef> client_awaitable_methods();

}  // namespace quarlo::python
