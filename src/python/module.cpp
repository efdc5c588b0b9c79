// The quarlo_control extension module: its definition and its one initialisation step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/blocking.hpp"
#include "python/call_object.hpp"
#include "python/classes.hpp"
#include "python/dispatch.hpp"
#include "python/errors.hpp"
#include "python/lifecycle.hpp"
#include "python/logbridge.hpp"
#include "python/ref.hpp"

namespace quarlo::python {
namespace {

// The public names, in the order `__all__` lists them.
constexpr const char* kPublicNames[] = {
    "ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final", "transfer_outcome",
    "CallSync", "ClientSync",
};

int set_all(PyObject* module) {
  Ref all(PyList_New(0));
  if (!all) return -1;
  for (const char* name : kPublicNames) {
    Ref str(PyUnicode_FromString(name));
    if (!str || PyList_Append(all.get(), str.get()) < 0) return -1;
  }
  return PyModule_AddObjectRef(module, "__all__", all.get());
}

// The initialisation steps, in order: the classes, the exception, the functions, the
// going-away hook, then `__all__`. The first failure aborts the import with its exception.
using InitStep = int (*)(PyObject* module);
constexpr InitStep kInitSteps[] = {
    add_client_type,
    add_server_type,
    add_call_type,
    add_sync_types,
    add_control_error,
    add_is_transfer_final,
    add_transfer_outcome,
    init_dispatch,
    add_going_away_hook,
    add_logging,
    set_all,
};

int quarlo_exec(PyObject* module) {
  for (InitStep step : kInitSteps) {
    if (step(module) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot quarlo_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(quarlo_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef quarlo_module = {
    PyModuleDef_HEAD_INIT,
    "quarlo_control",  // m_name
    "",                // m_doc
    0,                 // m_size: no per-module state
    nullptr,           // m_methods: functions are added by the exec step
    quarlo_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quarlo::python

PyMODINIT_FUNC PyInit_quarlo_control(void) {
  return PyModuleDef_Init(&quarlo::python::quarlo_module);
}
