#include "python/futures/event_future.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "python/futures/retire.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// What an event future holds beyond asyncio.Future's own fields. The instance's memory comes
// zeroed: nothing held, nothing awaited. Guarded by the future's critical section (only ever
// held to move a value in or out); asyncio drives a future from its loop's thread, but nothing
// here may break when a caller does otherwise.
struct Kept {
  alignas(sip::TakenEvent) std::byte storage[sizeof(sip::TakenEvent)];
  bool holding;          // `storage` holds the event, not yet handed to whoever awaits it
  bool awaited;          // a task waits on the future (its iterator has handed the future out)
  bool given_back;       // the event went back to the call's queue: the result is gone
  PyObject* cancel_msg;  // once given back: what cancel() was given, for the CancelledError
};

// The objects the class works with, made once per process and kept.
struct Classes {
  PyTypeObject* future = nullptr;  // the event future's class
  PyTypeObject* iter = nullptr;    // its iterator's class
  PyTypeObject* base = nullptr;    // asyncio.Future
  PyObject* base_cancel = nullptr;  // asyncio.Future.cancel and .result, unbound
  PyObject* base_result = nullptr;
  PyObject* str_blocking = nullptr;  // "_asyncio_future_blocking"
};

std::atomic<const Classes*> g_classes{nullptr};

// Once an instance exists.
const Classes& classes() noexcept { return *g_classes.load(std::memory_order_acquire); }

Kept& kept_of(PyObject* future) {
  return *static_cast<Kept*>(PyObject_GetTypeData(future, classes().future));
}

sip::TakenEvent* held(Kept& k) noexcept { return std::launder(reinterpret_cast<sip::TakenEvent*>(k.storage)); }

// Moves the held event out into `out` (empty), if there is one. Under the future's critical
// section (or with the last reference).
void take_held(Kept& k, std::optional<sip::TakenEvent>& out) {
  if (!k.holding) return;
  k.holding = false;
  out.emplace(std::move(*held(k)));
  held(k)->~TakenEvent();
}

// The event was handed over: it is not put back, and its memory goes back to the runtime.
void let_go(std::optional<sip::TakenEvent>& taken) {
  if (!taken) return;
  if (std::optional<sip::CallEvent> event = taken->take()) retire(std::move(*event));
}

bool is_done(PyObject* future) {
  Ref done(PyObject_CallMethodNoArgs(future, made_names().str_done));
  return done && done.get() == Py_True;  // a failure reads as pending: awaiting then raises it
}

// ---- the future ---------------------------------------------------------------------------

// result(): the dict, which hands the event over; CancelledError once the event was given back.
PyObject* future_result(PyObject* self, PyObject* = nullptr) {
  Kept& k = kept_of(self);
  std::optional<sip::TakenEvent> taken;
  PyObject* gone = nullptr;  // the cancel's message, once given back
  Py_BEGIN_CRITICAL_SECTION(self);
  if (k.given_back) {
    gone = Py_NewRef(k.cancel_msg ? k.cancel_msg : Py_None);  // none once cleared by the collector
  } else {
    take_held(k, taken);
  }
  Py_END_CRITICAL_SECTION();
  if (gone) {
    Ref msg(gone);
    PyObject* cancelled = made_names().cancelled_error;
    Ref error(msg.get() == Py_None ? PyObject_CallNoArgs(cancelled) : PyObject_CallOneArg(cancelled, msg.get()));
    if (error) PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  PyObject* value = PyObject_CallOneArg(classes().base_result, self);
  let_go(taken);
  return value;
}

// cancel(msg=None): asyncio.Future.cancel, and an event the awaiter has not had yet goes back to
// the front of its call's queue (a task cancelled after its future was done: it will never see
// the result).
PyObject* future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t count = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (count > 1) {
    PyErr_Format(PyExc_TypeError, "cancel() takes at most 1 argument (%zd given)", count);
    return nullptr;
  }
  PyObject* stack[2] = {self, count ? args[0] : nullptr};
  Ref cancelled(PyObject_Vectorcall(classes().base_cancel, stack, nargs + 1, kwnames));
  if (!cancelled) return nullptr;  // a bad argument: nothing changed
  std::optional<sip::TakenEvent> taken;
  Kept& k = kept_of(self);
  Py_BEGIN_CRITICAL_SECTION(self);
  take_held(k, taken);
  if (taken) {
    k.given_back = true;
    k.cancel_msg = Py_NewRef(count ? args[0] : Py_None);
  }
  Py_END_CRITICAL_SECTION();
  taken.reset();  // back in its place, first for the next reader
  return cancelled.release();
}

PyObject* future_await(PyObject* self);

int future_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int r = classes().base->tp_traverse(self, visit, arg)) return r;
  Py_VISIT(kept_of(self).cancel_msg);
  return 0;
}

int future_clear(PyObject* self) {
  Py_CLEAR(kept_of(self).cancel_msg);
  return classes().base->tp_clear(self);
}

// A future that goes away unread lets its event go (nobody awaits it: it was handed over as far
// as the call is concerned). Any thread.
void future_dealloc(PyObject* self) {
  Kept& k = kept_of(self);
  std::optional<sip::TakenEvent> taken;
  take_held(k, taken);
  PyObject* msg = std::exchange(k.cancel_msg, nullptr);
  classes().base->tp_dealloc(self);
  Py_XDECREF(msg);
  if (taken) (void)taken->take();  // freed here: this may be any thread, not a loop's
}

PyMethodDef future_methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(future_cancel)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("asyncio.Future.cancel(); an event the awaiter has not had yet goes back to the\n"
               "front of the call's queue, and this future then raises CancelledError.")},
    {"result", future_result, METH_NOARGS, PyDoc_STR("asyncio.Future.result().")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot future_slots[] = {
    {Py_tp_doc, const_cast<char*>("The future of a read of a call's events (see Call.next_event).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(future_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(future_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(future_await)},
    {Py_am_await, reinterpret_cast<void*>(future_await)},
    {Py_tp_methods, future_methods},
    {0, nullptr},
};

PyType_Spec future_spec = {
    "quarlo_control.EventFuture",
    -static_cast<int>(sizeof(Kept)),  // after asyncio.Future's own fields, wherever they end
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    future_slots,
};

// ---- the iterator -------------------------------------------------------------------------

// `await future`: as asyncio's own future iterator, it hands the pending future out once (a
// task then waits for it) and returns the result once the future is done; the result handed
// over lets the event go.
struct AwaitObject {
  PyObject_HEAD
  PyObject* future;  // cleared once the result is out
  bool yielded;
};

PyObject* future_await(PyObject* self) {
  auto* it = PyObject_GC_New(AwaitObject, classes().iter);
  if (!it) return nullptr;
  it->future = Py_NewRef(self);
  it->yielded = false;
  PyObject_GC_Track(it);
  return reinterpret_cast<PyObject*>(it);
}

PyObject* await_next(PyObject* self) {
  auto* it = reinterpret_cast<AwaitObject*>(self);
  Ref future;
  bool first = false;
  Py_BEGIN_CRITICAL_SECTION(self);
  future = Ref::borrow(it->future);
  first = !std::exchange(it->yielded, true);
  Py_END_CRITICAL_SECTION();
  if (!future) return nullptr;  // exhausted
  if (!is_done(future.get())) {
    if (PyErr_Occurred()) return nullptr;
    if (!first) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      return nullptr;
    }
    Py_BEGIN_CRITICAL_SECTION(future.get());
    kept_of(future.get()).awaited = true;
    Py_END_CRITICAL_SECTION();
    // What asyncio's Task looks for in what a coroutine yields: a future to wait for.
    if (PyObject_SetAttr(future.get(), classes().str_blocking, Py_True) < 0) return nullptr;
    return future.release();
  }
  Ref done_with;  // the iterator's reference, dropped outside the section
  Py_BEGIN_CRITICAL_SECTION(self);
  done_with = Ref(std::exchange(it->future, nullptr));
  Py_END_CRITICAL_SECTION();
  Ref value(future_result(future.get()));
  if (!value) return nullptr;
  Ref stop(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
  if (stop) PyErr_SetRaisedException(stop.release());
  return nullptr;
}

// send(value): the value is ignored, as asyncio's future iterator ignores it.
PyObject* await_send(PyObject* self, PyObject*) { return await_next(self); }

int await_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<AwaitObject*>(self)->future);
  return 0;
}

int await_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<AwaitObject*>(self)->future);
  return 0;
}

void await_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  await_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(await_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_next)},
    {Py_tp_methods, await_methods},
    {0, nullptr},
};

PyType_Spec await_spec = {
    "quarlo_control.EventFutureIter",
    sizeof(AwaitObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    await_slots,
};

// Both classes and what they call, or nullptr with an exception set (the partial set is
// released).
const Classes* make_classes() {
  auto made = std::make_unique<Classes>();
  Ref base(PyImport_ImportModuleAttrString("asyncio", "Future"));
  if (!base) return nullptr;
  if (!PyType_Check(base.get())) {
    PyErr_SetString(PyExc_TypeError, "asyncio.Future is not a class");
    return nullptr;
  }
  Ref cancel(PyObject_GetAttrString(base.get(), "cancel"));
  Ref result(cancel ? PyObject_GetAttrString(base.get(), "result") : nullptr);
  Ref blocking(result ? PyUnicode_InternFromString("_asyncio_future_blocking") : nullptr);
  Ref iter(blocking ? PyType_FromSpec(&await_spec) : nullptr);
  Ref future(iter ? PyType_FromMetaclass(nullptr, nullptr, &future_spec, base.get()) : nullptr);
  if (!future) return nullptr;
  made->base = reinterpret_cast<PyTypeObject*>(base.release());
  made->base_cancel = cancel.release();
  made->base_result = result.release();
  made->str_blocking = blocking.release();
  made->iter = reinterpret_cast<PyTypeObject*>(iter.release());
  made->future = reinterpret_cast<PyTypeObject*>(future.release());
  return made.release();
}

}  // namespace

PyTypeObject* event_future_type() {
  if (const Classes* c = g_classes.load(std::memory_order_acquire)) return c->future;
  const Classes* made = make_classes();
  if (!made) return nullptr;
  const Classes* expected = nullptr;
  if (!g_classes.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    return expected->future;  // another thread won; ours is kept unused (once, at most per racing thread)
  }
  return made->future;
}

void keep_event(PyObject* future, sip::TakenEvent taken) {
  std::optional<sip::TakenEvent> left;  // what could not be kept
  if (!Py_IS_TYPE(future, classes().future)) {
    left.emplace(std::move(taken));
  } else {
    Py_BEGIN_CRITICAL_SECTION(future);
    Kept& k = kept_of(future);
    if (k.holding || k.given_back) {
      left.emplace(std::move(taken));
    } else {
      // Nobody waits on the future yet: nobody may ever come for it, so the next reader need
      // not wait for it.
      if (!k.awaited) taken.pass_turn();
      new (k.storage) sip::TakenEvent(std::move(taken));
      k.holding = true;
    }
    Py_END_CRITICAL_SECTION();
  }
  let_go(left);
}

}  // namespace quarlo::python
