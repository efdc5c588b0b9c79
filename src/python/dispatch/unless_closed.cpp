#include "python/dispatch/unless_closed.hpp"

#include <atomic>

#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

struct UnlessClosedObject {
  PyObject_HEAD
  PyObject* inner;  // owned
  ClosedFlag* closed;  // owned (heap-allocated shared_ptr)
};

int unless_closed_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<UnlessClosedObject*>(self)->inner);
  return 0;
}

int unless_closed_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<UnlessClosedObject*>(self)->inner);
  return 0;
}

void unless_closed_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  unless_closed_clear(self);
  auto* o = reinterpret_cast<UnlessClosedObject*>(self);
  delete o->closed;
  o->closed = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* unless_closed_await(PyObject* self) {
  auto* o = reinterpret_cast<UnlessClosedObject*>(self);
  const bool closed = o->closed != nullptr && (*o->closed)->is_closed();
  if (!closed && o->inner != nullptr) {
    return PyObject_CallMethod(o->inner, "__await__", nullptr);
  }
  if (o->inner != nullptr && discard_awaitable(o->inner) < 0) return nullptr;
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_GetIter(empty.get());
}

PyType_Slot unless_closed_slots[] = {
    {Py_tp_doc, const_cast<char*>("What a handler returned, awaited on the event loop unless its client or server\n"
                                  "was closed first.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(unless_closed_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(unless_closed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(unless_closed_clear)},
    {Py_am_await, reinterpret_cast<void*>(unless_closed_await)},
    {0, nullptr},
};

PyType_Spec unless_closed_spec = {
    // Not a module attribute; the dotted name only keeps the interpreter from warning about a
    // type without a module.
    "quarlo_control.UnlessClosed",
    sizeof(UnlessClosedObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    unless_closed_slots,
};

std::atomic<PyObject*> g_unless_closed_type{nullptr};

}  // namespace

int discard_awaitable(PyObject* awaitable) {
  int has_close = PyObject_HasAttrStringWithError(awaitable, "close");
  if (has_close <= 0) return has_close;
  Ref r(PyObject_CallMethod(awaitable, "close", nullptr));
  return r ? 0 : -1;
}

int init_unless_closed_type() {
  if (g_unless_closed_type.load(std::memory_order_acquire)) return 0;
  PyObject* type = PyType_FromSpec(&unless_closed_spec);  // new reference, kept for the process
  if (!type) return -1;
  PyObject* expected = nullptr;
  if (!g_unless_closed_type.compare_exchange_strong(expected, type)) Py_DECREF(type);
  return 0;
}

PyObject* make_unless_closed(PyObject* inner, const ClosedFlag& closed) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_unless_closed_type.load(std::memory_order_acquire));
  auto* o = PyObject_GC_New(UnlessClosedObject, type);
  if (!o) return nullptr;
  o->inner = Py_NewRef(inner);
  o->closed = new ClosedFlag(closed);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
  return reinterpret_cast<PyObject*>(o);
}

}  // namespace quarlo::python
