// The quarlo_control extension module: its definition and its one initialisation step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/classes/call_object.hpp"
#include "python/classes/classes.hpp"
#include "python/convert/errors.hpp"
#include "python/dispatch/dispatch.hpp"
#include "python/futures/blocking.hpp"
#include "python/module/lifecycle.hpp"
#include "python/module/logbridge.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {
namespace {

// The version of the package, from pyproject.toml (CMakeLists.txt). A compile that only checks
// the syntax (dev/ftcheck) has none.
#ifndef QUARLO_VERSION
#define QUARLO_VERSION "0+unknown"
#endif

// The same text as the stub's module docstring (a test holds them together).
constexpr const char kModuleDoc[] =
    "Control of telephone calls on a quarlo SIP server from asyncio.\n"
    "\n"
    "``ControlClient`` dials the server and carries every call of an application over one\n"
    "connection; ``ControlServer`` listens for the server to dial it once per call. Either hands\n"
    "each call to its ``on_call`` handler as a ``Call``.\n"
    "\n"
    "Every method documented as returning an ``asyncio.Future`` is a plain method, not an\n"
    "``async def``: it checks its arguments when called (raising ``TypeError``, ``OverflowError`` or\n"
    "``ValueError`` at once, with nothing sent), starts the operation at once and returns a future\n"
    "bound to the running event loop of the calling thread. Awaiting the future gives the result,\n"
    "or raises ``ControlError`` for a refusal by the server or a failed connection. Calling one with\n"
    "no running event loop raises ``RuntimeError``.\n"
    "\n"
    "``call.sync`` and ``client.sync`` are the blocking forms of the same methods, for plain handlers\n"
    "and other threads without an event loop: each returns the result, or raises the exception,\n"
    "that awaiting the future would.\n"
    "\n"
    "``enable_logging()`` sends the module's log records to the standard ``logging`` module, all\n"
    "under the logger \"quarlo_control_client\".";

// The public names, in the order `__all__` lists them: the first six as first documented, then
// the later additions.
constexpr const char* kPublicNames[] = {
    "ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final", "transfer_outcome",
    "CallSync", "ClientSync", "ReplyTimeoutError", "ControlConnectionError", "UpgradeRefusedError",
    "enable_logging", "disable_logging",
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

int set_version(PyObject* module) { return PyModule_AddStringConstant(module, "__version__", QUARLO_VERSION); }

// The initialisation steps, in order: the classes, the exception, the functions, the
// going-away hook, then `__version__` and `__all__`. The first failure aborts the import with its exception.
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
    set_version,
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
    kModuleDoc,        // m_doc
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
