#include "python/bridge.hpp"

#include <atomic>
#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "control/runtime.hpp"
#include "python/argparse.hpp"
#include "python/convert.hpp"
#include "python/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

thread_local LoopBindingPtr t_binding;

// Process-wide objects made once and kept for the rest of the process (never released).
struct Statics {
  PyObject* get_running_loop = nullptr;
  PyObject* set_outcome = nullptr;  // the function below
  PyObject* cancel_hook = nullptr;
  PyObject* str_create_future = nullptr;
  PyObject* str_add_done_callback = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_cancelled = nullptr;
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  PyObject* str_context = nullptr;
};

PyObject* set_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* on_future_done(PyObject* self, PyObject* future);

PyMethodDef set_outcome_def = {"_set_outcome", as_method<set_outcome>(), METH_FASTCALL, nullptr};

std::atomic<const Statics*> g_statics{nullptr};

// The statics, made on first use. nullptr with an exception set if they cannot be made.
const Statics* statics() {
  if (const Statics* s = g_statics.load(std::memory_order_acquire)) return s;
  auto* s = new Statics();
  s->get_running_loop = PyImport_ImportModuleAttrString("asyncio", "get_running_loop");
  s->set_outcome = PyCFunction_New(&set_outcome_def, nullptr);
  s->str_create_future = PyUnicode_InternFromString("create_future");
  s->str_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  s->str_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  s->str_cancelled = PyUnicode_InternFromString("cancelled");
  s->str_done = PyUnicode_InternFromString("done");
  s->str_set_result = PyUnicode_InternFromString("set_result");
  s->str_set_exception = PyUnicode_InternFromString("set_exception");
  s->str_context = PyUnicode_InternFromString("context");
  if (!s->get_running_loop || !s->set_outcome || !s->str_create_future || !s->str_add_done_callback ||
      !s->str_call_soon_threadsafe || !s->str_cancelled || !s->str_done || !s->str_set_result ||
      !s->str_set_exception || !s->str_context) {
    return nullptr;  // the partial set is leaked; the import is failing anyway
  }
  const Statics* expected = nullptr;
  if (!g_statics.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    return expected;  // another thread won; ours is leaked (once, at most per racing thread)
  }
  return s;
}

bool is_true_method(PyObject* obj, PyObject* name) {
  Ref r(PyObject_CallMethodNoArgs(obj, name));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return r.get() == Py_True;
}

// set_outcome(future, value, is_error): runs on the loop. Completes the future unless it is
// done already (cancelled meanwhile).
PyObject* set_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_set_outcome() takes exactly 3 arguments");
    return nullptr;
  }
  const Statics* s = statics();
  if (!s) return nullptr;
  if (is_true_method(args[0], s->str_done)) Py_RETURN_NONE;
  PyObject* method = PyObject_IsTrue(args[2]) ? s->str_set_exception : s->str_set_result;
  return PyObject_CallMethodOneArg(args[0], method, args[1]);
}

// One operation in flight: what its task and its future's done callback share.
struct Operation {
  LoopBindingPtr binding;
  SharedRef future;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;  // emitted on `strand` only

  explicit Operation(LoopBindingPtr b) : binding(std::move(b)), strand(asio::make_strand(Runtime::get().io())) {}
};

// The future's done callback: a cancelled future cancels the body at its next suspension.
// The capsule holds a weak reference: a finished operation is not kept alive by its future.
void capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Operation>*>(PyCapsule_GetPointer(capsule, "quarlo.operation"));
}

PyObject* on_future_done(PyObject* self, PyObject* future) {
  const Statics* s = statics();
  if (!s) return nullptr;
  if (!is_true_method(future, s->str_cancelled)) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<Operation>*>(PyCapsule_GetPointer(self, "quarlo.operation"));
  if (!weak) return nullptr;
  if (auto op = weak->lock()) {
    asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

// Builds the fault exception for a task that ended by throwing.
PyObject* fault_exception(const std::exception_ptr& e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string text = "internal fault in a quarlo_control task: " + what;
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return PyErr_GetRaisedException();
  Ref exc(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  return exc ? exc.release() : PyErr_GetRaisedException();
}

// Delivers an operation's outcome to its future. Runs attached on a blocking-pool thread.
void deliver_attached(Operation& op, const std::exception_ptr& fault, Outcome& outcome) {
  const Statics* s = statics();
  if (!s) {
    print_raised_exception();
    return;
  }
  PyObject* future = op.future.get();
  if (is_true_method(future, s->str_cancelled)) return;  // nobody is waiting: drop it
  Ref value;
  bool is_error = false;
  if (fault) {
    value = Ref(fault_exception(fault));
    is_error = true;
  } else {
    value = Ref(outcome ? outcome() : Py_NewRef(Py_None));
    if (!value) {
      value = Ref(PyErr_GetRaisedException());
      is_error = true;
    }
  }
  Ref kwnames(PyTuple_Pack(1, s->str_context));
  if (!kwnames) {
    print_raised_exception();
    return;
  }
  // loop.call_soon_threadsafe(set_outcome, future, value, is_error, context=ctx)
  PyObject* args[] = {op.binding->loop.get(), s->set_outcome, future, value.get(),
                      is_error ? Py_True : Py_False, op.binding->context.get()};
  Ref handle(PyObject_VectorcallMethod(s->str_call_soon_threadsafe, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.get()));
  if (!handle) print_raised_exception();  // a closed loop: the outcome is lost
}

}  // namespace

void print_raised_exception() {
  if (PyErr_Occurred()) PyErr_Print();
}

void release_anywhere(PyObject* owned) noexcept {
  if (owned == nullptr) return;
  if (!interpreter_running()) return;  // leaked on purpose: never released on a dying interpreter
  if (PyGILState_Check()) {
    Py_DECREF(owned);
    return;
  }
  attach_if_running([owned] { Py_DECREF(owned); });
}

LoopBindingPtr current_binding() {
  if (t_binding) return t_binding;
  const Statics* s = statics();
  if (!s) return nullptr;
  Ref loop(PyObject_CallNoArgs(s->get_running_loop));
  if (!loop) return nullptr;  // asyncio's RuntimeError: no running event loop
  Ref context(PyContext_CopyCurrent());
  if (!context) return nullptr;
  return std::make_shared<const LoopBinding>(LoopBinding{SharedRef(loop.release()), SharedRef(context.release())});
}

BindingScope::BindingScope(LoopBindingPtr binding) : previous_(std::exchange(t_binding, std::move(binding))) {}
BindingScope::~BindingScope() { t_binding = std::move(previous_); }

Outcome outcome_none() {
  return [] { return Py_NewRef(Py_None); };
}

Outcome outcome_error(PendingControlError error) {
  return [error = std::move(error)] { return error.raise(); };
}

Outcome outcome_json(Json value) {
  if (interpreter_going_away()) return outcome_error(interpreter_gone());
  return [value = std::move(value)] { return json_to_py(value); };
}

Outcome outcome_result(CommandResult result) {
  if (!result) return outcome_error(to_pyerr(result.error()));
  return outcome_json(std::move(*result));
}

PyObject* spawn_awaitable(asio::awaitable<Outcome> body) {
  LoopBindingPtr binding = current_binding();
  if (!binding) return nullptr;
  return spawn_awaitable(std::move(body), std::move(binding));
}

PyObject* spawn_awaitable(asio::awaitable<Outcome> body, LoopBindingPtr binding) {
  const Statics* s = statics();
  if (!s) return nullptr;
  Ref future(PyObject_CallMethodNoArgs(binding->loop.get(), s->str_create_future));
  if (!future) return nullptr;

  auto op = std::make_shared<Operation>(std::move(binding));
  op->future = SharedRef::borrow(future.get());

  Ref capsule(PyCapsule_New(new std::weak_ptr<Operation>(op), "quarlo.operation", capsule_destructor));
  if (!capsule) return nullptr;
  Ref callback(PyCFunction_New(&on_future_done_def, capsule.get()));
  if (!callback) return nullptr;
  Ref added(PyObject_CallMethodOneArg(future.get(), s->str_add_done_callback, callback.get()));
  if (!added) return nullptr;

  // The body starts now. Its completion hands the outcome to a blocking-pool thread, which
  // attaches to deliver it (also after the going-away flag: delivery is not a guarded re-entry).
  asio::co_spawn(op->strand, std::move(body),
                 asio::bind_cancellation_slot(op->cancel.slot(), [op](std::exception_ptr fault, Outcome outcome) mutable {
                   // A body discarded by cancellation ends with operation_aborted: its future is
                   // cancelled already and the delivery below drops it.
                   asio::post(Runtime::get().blocking(),
                              [op = std::move(op), fault, outcome = std::move(outcome)]() mutable {
                                if (!Py_IsInitialized()) return;  // the process is ending
                                PyGILState_STATE state = PyGILState_Ensure();
                                deliver_attached(*op, fault, outcome);
                                outcome = nullptr;  // captured Python objects go while attached
                                op.reset();
                                PyGILState_Release(state);
                              });
                 }));
  return future.release();
}

}  // namespace quarlo::python
