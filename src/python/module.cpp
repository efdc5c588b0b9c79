// The quarlo_control extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int quarlo_exec(PyObject* /*module*/) { return 0; }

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

PyMODINIT_FUNC PyInit_quarlo_control(void) { return PyModuleDef_Init(&quarlo_module); }
