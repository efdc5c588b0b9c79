#include "python/dispatch/handler_start.hpp"

#include <utility>

#include "python/convert/argparse.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

constexpr const char* kToolName = "quarlo_control";
// Tried in this order: 0, 1 and 2 are by convention the debugger's, coverage's and the
// profiler's.
constexpr int kToolIds[] = {4, 3, 5};

thread_local Gate::Pass* t_pending = nullptr;

PyObject* on_handler_start(PyObject*, PyObject* const*, Py_ssize_t) {
  leave_pending_start();
  Py_RETURN_NONE;
}

PyMethodDef on_handler_start_def = {"_on_handler_start", as_method<on_handler_start>(), METH_FASTCALL, nullptr};

// 1 when tool `id` of this interpreter's monitoring is the module's, 0 when it is another's or
// free (`free` then says which), -1 with an exception set.
int owns_tool(PyObject* monitoring, int id, bool& free) {
  Ref name(PyObject_CallMethod(monitoring, "get_tool", "i", id));
  if (!name) return -1;
  free = name.get() == Py_None;
  return PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), kToolName) == 0;
}

// The tool id this interpreter's monitoring gives the module, claimed (with the callback) the
// first time; -1 when none is free, or with an exception set.
int tool_id(PyObject* monitoring, PyObject* py_start) {
  bool free = false;
  for (int id : kToolIds) {
    const int owned = owns_tool(monitoring, id, free);
    if (owned != 0) return owned > 0 ? id : -1;
  }
  for (int id : kToolIds) {
    if (owns_tool(monitoring, id, free) < 0) return -1;
    if (!free) continue;
    Ref used(PyObject_CallMethod(monitoring, "use_tool_id", "is", id, kToolName));
    if (!used) {
      // Taken meanwhile, by another thread of the module or by someone else.
      PyErr_Clear();
      const int owned = owns_tool(monitoring, id, free);
      if (owned != 0) return owned > 0 ? id : -1;
      continue;
    }
    Ref callback(PyCFunction_New(&on_handler_start_def, nullptr));
    if (!callback) return -1;
    Ref registered(PyObject_CallMethod(monitoring, "register_callback", "iOO", id, py_start, callback.get()));
    if (!registered) return -1;
    return id;
  }
  return -1;
}

}  // namespace

bool watch_handler_start(PyObject* handler) {
  PyObject* fn = PyMethod_Check(handler) ? PyMethod_GET_FUNCTION(handler) : handler;
  if (!PyFunction_Check(fn)) return false;
  PyObject* code = PyFunction_GetCode(fn);  // borrowed
  Ref monitoring(PyImport_ImportModuleAttrString("sys", "monitoring"));
  Ref events(monitoring ? PyObject_GetAttrString(monitoring.get(), "events") : nullptr);
  Ref py_start(events ? PyObject_GetAttrString(events.get(), "PY_START") : nullptr);
  const int id = py_start ? tool_id(monitoring.get(), py_start.get()) : -1;
  if (id < 0) {
    PyErr_Clear();
    return false;
  }
  Ref current(PyObject_CallMethod(monitoring.get(), "get_local_events", "iO", id, code));
  Ref wanted(current ? PyNumber_Or(current.get(), py_start.get()) : nullptr);
  Ref set(wanted ? PyObject_CallMethod(monitoring.get(), "set_local_events", "iOO", id, code, wanted.get())
                 : nullptr);
  if (!set) {
    PyErr_Clear();
    return false;
  }
  return true;
}

HandlerStartWatch::HandlerStartWatch(Gate::Pass& pass) noexcept { t_pending = &pass; }

HandlerStartWatch::~HandlerStartWatch() { leave_pending_start(); }

void leave_pending_start() noexcept {
  if (Gate::Pass* pass = std::exchange(t_pending, nullptr)) pass->leave();
}

}  // namespace quarlo::python
