#include "python/futures/canceller.hpp"

#include <atomic>
#include <new>

#include <boost/asio/post.hpp>

#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

// The future's done callback: a cancelled future cancels the body at its next suspension. It
// holds a weak reference: a finished operation is not kept alive by its future.
struct CancellerObject {
  PyObject_HEAD
  std::weak_ptr<Operation> op;
};

void canceller_dealloc(PyObject* self) {
  reinterpret_cast<CancellerObject*>(self)->op.~weak_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* canceller_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "expected one future");
    return nullptr;
  }
  const Names* n = names();
  if (!n) return nullptr;
  if (!is_true_method(PyTuple_GET_ITEM(args, 0), n->str_cancelled)) Py_RETURN_NONE;
  if (auto op = reinterpret_cast<CancellerObject*>(self)->op.lock()) {
    op->abandoned.store(true, std::memory_order_release);
    asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyType_Slot canceller_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(canceller_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(canceller_call)},
    {0, nullptr},
};

PyType_Spec canceller_spec = {
    // Not a module attribute; the dotted name only keeps the interpreter from warning about a
    // type without a module.
    "quarlo_control.Canceller",
    sizeof(CancellerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    canceller_slots,
};

std::atomic<PyTypeObject*> g_type{nullptr};

// The type, made on first use and kept for the process. nullptr with an exception set.
PyTypeObject* canceller_type() {
  if (PyTypeObject* type = g_type.load(std::memory_order_acquire)) return type;
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&canceller_spec));
  if (!type) return nullptr;
  PyTypeObject* expected = nullptr;
  if (!g_type.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);
    return expected;
  }
  return type;
}

}  // namespace

PyObject* make_canceller(const std::shared_ptr<Operation>& op) {
  PyTypeObject* type = canceller_type();
  if (!type) return nullptr;
  CancellerObject* o = PyObject_New(CancellerObject, type);
  if (!o) return nullptr;
  new (&o->op) std::weak_ptr<Operation>(op);
  return reinterpret_cast<PyObject*>(o);
}

}  // namespace quarlo::python
