#include "python/module/lifecycle.hpp"

#include <thread>

#include "python/convert/argparse.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

std::atomic<bool> INTERPRETER_GOING_AWAY{false};
static_assert(sizeof(INTERPRETER_GOING_AWAY) == 1 && std::atomic<bool>::is_always_lock_free);

namespace {

Gate g_attach_gate;
thread_local int t_attach_passes = 0;  // passes this thread holds
std::atomic<int> g_handler_stretches{0};
thread_local bool t_in_handler_stretch = false;

// Waits for the handler calls in progress to return, for up to kHandlersAtExit. A thread that is
// itself running a handler (a handler that exits the interpreter) does not wait for its own.
void await_handlers() noexcept {
  const int own = t_in_handler_stretch ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + kHandlersAtExit;
  while (g_handler_stretches.load(std::memory_order_acquire) > own) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

AttachPass::AttachPass() noexcept : admitted_(g_attach_gate.enter()) {
  if (admitted_) ++t_attach_passes;
}

void AttachPass::leave() noexcept {
  if (!admitted_) return;
  admitted_ = false;
  --t_attach_passes;
  g_attach_gate.leave();
}

HandlerStretch::HandlerStretch() noexcept {
  g_handler_stretches.fetch_add(1, std::memory_order_acq_rel);
  t_in_handler_stretch = true;
}

HandlerStretch::~HandlerStretch() {
  t_in_handler_stretch = false;
  g_handler_stretches.fetch_sub(1, std::memory_order_acq_rel);
}

void mark_interpreter_going_away() noexcept {
  INTERPRETER_GOING_AWAY.store(true, std::memory_order_release);
  // Waited for detached: a thread in a pass may be waiting for the interpreter (the GIL, on a
  // build that has one) to finish its attach, and a handler may need it to return.
  PyThreadState* saved = PyThreadState_GetUnchecked() != nullptr ? PyEval_SaveThread() : nullptr;
  // A module thread that holds a pass itself (Python code it ran called this) cannot wait for
  // its own pass: it shuts the gate and goes on.
  if (t_attach_passes > 0) {
    g_attach_gate.shut();
  } else {
    g_attach_gate.close();
  }
  await_handlers();
  if (saved != nullptr) PyEval_RestoreThread(saved);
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
               "Stops background tasks from entering Python again, and waits a few seconds at\n"
               "most for synchronous handlers in progress to return. Registered with atexit;\n"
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
