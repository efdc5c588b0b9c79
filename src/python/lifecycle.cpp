#include "python/lifecycle.hpp"

#include "python/argparse.hpp"
#include "python/ref.hpp"

namespace quarlo::python {

std::atomic<bool> INTERPRETER_GOING_AWAY{false};
static_assert(sizeof(INTERPRETER_GOING_AWAY) == 1 && std::atomic<bool>::is_always_lock_free);

void mark_interpreter_going_away() noexcept {
  INTERPRETER_GOING_AWAY.store(true, std::memory_order_relaxed);
}

namespace {

PyObject* mark_going_away_py(PyObject* /*module*/, PyObject* /*unused*/) {
  mark_interpreter_going_away();
  Py_RETURN_NONE;
}

PyMethodDef mark_going_away_def = {
    "_mark_interpreter_going_away",
    mark_going_away_py,
    METH_NOARGS,
    QUARLO_DOC("_mark_interpreter_going_away()",
               "Stops background tasks from entering Python again. Registered with atexit;\n"
               "calling it by hand has the same effect and cannot be undone."),
};

}  // namespace

int add_going_away_hook(PyObject* module) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref function(PyCFunction_NewEx(&mark_going_away_def, module, module_name.get()));
  if (!function) return -1;
  Ref registered(PyImport_ImportModuleAttrString("atexit", "register"));
  if (!registered) return -1;
  Ref result(PyObject_CallOneArg(registered.get(), function.get()));
  if (!result) return -1;
  return PyModule_AddObjectRef(module, "_mark_interpreter_going_away", function.get());
}

}  // namespace quarlo::python
