#include "python/dispatch.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/one_shot.hpp"
#include "control/runtime.hpp"
#include "python/argparse.hpp"
#include "python/call_object.hpp"
#include "python/convert.hpp"
#include "python/handler_pool.hpp"
#include "python/locks.hpp"
#include "python/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

// ---- UnlessClosed ---------------------------------------------------------------------------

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

// Lets an awaitable go unawaited: a coroutine is closed without running a line of it, and
// without the "never awaited" warning; an awaitable without close() is simply dropped. 0, or -1
// with an exception set.
int discard_awaitable(PyObject* awaitable) {
  int has_close = PyObject_HasAttrStringWithError(awaitable, "close");
  if (has_close <= 0) return has_close;
  Ref r(PyObject_CallMethod(awaitable, "close", nullptr));
  return r ? 0 : -1;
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

// Process-wide helpers made once at module initialisation and never released.
struct Statics {
  PyObject* ensure_future = nullptr;
  PyObject* cancelled_error = nullptr;
  PyObject* start_task = nullptr;  // _start_handler_task(wrapper, capsule)
  PyObject* is_coroutine_function = nullptr;  // inspect.iscoroutinefunction
  PyObject* str_is_closed = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_context = nullptr;
  PyObject* str_add_done_callback = nullptr;
};
std::atomic<const Statics*> g_statics{nullptr};

PyObject* make_unless_closed(PyObject* inner, const ClosedFlag& closed) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_unless_closed_type.load(std::memory_order_acquire));
  auto* o = PyObject_GC_New(UnlessClosedObject, type);
  if (!o) return nullptr;
  o->inner = Py_NewRef(inner);
  o->closed = new ClosedFlag(closed);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
  return reinterpret_cast<PyObject*>(o);
}

// ---- Reporting a handler task's completion back to the runtime ------------------------------

// The report: the task's exception (CancelledError for a cancelled task), or nothing.
using Report = OneShot<SharedRef>;

void report_capsule_destructor(PyObject* capsule) {
  // Dropping a sender that never sent wakes the dispatch with "no report".
  delete static_cast<Report::Sender*>(PyCapsule_GetPointer(capsule, "quarlo.report"));
}

// task done callback: the capsule (self) carries the sender.
PyObject* on_handler_task_done(PyObject* capsule, PyObject* task) {
  auto* sender = static_cast<Report::Sender*>(PyCapsule_GetPointer(capsule, "quarlo.report"));
  if (!sender) return nullptr;
  Ref cancelled(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    const Statics* s = g_statics.load(std::memory_order_acquire);
    sender->send(SharedRef(PyObject_CallNoArgs(s->cancelled_error)));
    Py_RETURN_NONE;
  }
  Ref exc(PyObject_CallMethod(task, "exception", nullptr));
  if (!exc) return nullptr;
  sender->send(exc.get() == Py_None ? SharedRef() : SharedRef(exc.release()));
  Py_RETURN_NONE;
}

PyMethodDef on_handler_task_done_def = {"_on_handler_task_done", on_handler_task_done, METH_O, nullptr};

// Turns `wrapper` into a task and reports its completion through `capsule`. Runs on the loop.
PyObject* start_one(PyObject* wrapper, PyObject* capsule) {
  const Statics* s = g_statics.load(std::memory_order_acquire);
  Ref task(PyObject_CallOneArg(s->ensure_future, wrapper));
  if (!task) {
    // Report the failure itself, so the dispatch prints it.
    auto* sender = static_cast<Report::Sender*>(PyCapsule_GetPointer(capsule, "quarlo.report"));
    if (sender) sender->send(SharedRef(PyErr_GetRaisedException()));
    Py_RETURN_NONE;
  }
  Ref callback(PyCFunction_New(&on_handler_task_done_def, capsule));
  if (!callback) return nullptr;
  return PyObject_CallMethodOneArg(task.get(), s->str_add_done_callback, callback.get());
}

// _start_handler_task(wrapper, capsule): one handler task.
PyObject* start_handler_task(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_start_handler_task() takes exactly 2 arguments");
    return nullptr;
  }
  return start_one(args[0], args[1]);
}

PyMethodDef start_handler_task_def = {"_start_handler_task", as_method<start_handler_task>(), METH_FASTCALL,
                                      nullptr};

void report_failure(PyObject* exc);

// Done callback of a batched handler's task: prints its failure right here on the loop.
PyObject* on_batched_task_done(PyObject*, PyObject* task) {
  Ref cancelled(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) Py_RETURN_NONE;
  Ref exc(PyObject_CallMethod(task, "exception", nullptr));
  if (!exc) return nullptr;
  if (exc.get() != Py_None) report_failure(exc.get());
  Py_RETURN_NONE;
}

PyMethodDef on_batched_task_done_def = {"_on_batched_task_done", on_batched_task_done, METH_O, nullptr};

// Starts a list of handler coroutines, in order, each as a task whose failure is printed when it
// ends. One failing start does not keep the others from starting. On the loop's thread; false
// with an exception set if none could start.
bool start_handler_tasks(PyObject* wrappers) {
  const Statics* s = g_statics.load(std::memory_order_acquire);
  Ref callback(PyCFunction_New(&on_batched_task_done_def, nullptr));
  if (!callback) return false;
  const Py_ssize_t n = PyList_GET_SIZE(wrappers);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref task(PyObject_CallOneArg(s->ensure_future, PyList_GET_ITEM(wrappers, i)));
    Ref added(task ? PyObject_CallMethodOneArg(task.get(), s->str_add_done_callback, callback.get()) : nullptr);
    if (!added) {
      Ref exc(PyErr_GetRaisedException());
      if (exc) report_failure(exc.get());
    }
  }
  return true;
}

bool loop_open(const LoopBinding& binding);

// What calling a handler gave.
struct Called {
  SharedRef error;                                 // the handler (or the check) raised this
  std::optional<Report::Receiver> task_report;     // it returned an awaitable, now a task
  bool loop_closed = false;                        // it returned an awaitable for a closed loop
};

// Calls `handler(*args)` unless closed. Attached; runs on a handler thread.
Called call_handler(PyObject* handler, PyObject* args, const ClosedFlag& closed, const LoopBinding& binding) {
  Called out;
  Gate::Pass pass(*closed);
  if (!pass) return out;
  pass.leave();  // committed: a close() from now on waits for nothing more of this call
  Ref result(PyObject_Call(handler, args, nullptr));
  if (!result) {
    out.error = SharedRef(PyErr_GetRaisedException());
    return out;
  }
  const int awaitable = PyObject_HasAttrStringWithError(result.get(), "__await__");
  if (awaitable < 0) {
    out.error = SharedRef(PyErr_GetRaisedException());
    return out;
  }
  if (!awaitable) return out;
  const Statics* s = g_statics.load(std::memory_order_acquire);
  Ref wrapper(make_unless_closed(result.get(), closed));
  auto [tx, rx] = Report::make();
  Ref capsule(wrapper ? PyCapsule_New(new Report::Sender(std::move(tx)), "quarlo.report", report_capsule_destructor)
                      : nullptr);
  Ref kwnames(capsule ? PyTuple_Pack(1, s->str_context) : nullptr);
  if (!kwnames) {
    out.error = SharedRef(PyErr_GetRaisedException());
    return out;
  }
  PyObject* call_args[] = {binding.loop.get(), s->start_task, wrapper.get(), capsule.get(), binding.context.get()};
  Ref handle(PyObject_VectorcallMethod(s->str_call_soon_threadsafe, call_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.get()));
  if (!handle) {
    out.error = SharedRef(PyErr_GetRaisedException());
    if (!loop_open(binding)) {
      // Closed while the handler ran: nothing will await what it returned.
      out.error = SharedRef();
      out.loop_closed = true;
      if (discard_awaitable(result.get()) < 0) out.error = SharedRef(PyErr_GetRaisedException());
    }
    return out;
  }
  out.task_report.emplace(std::move(rx));
  return out;
}

// Prints a handler's failure, unless it is a cancellation. Attached.
void report_failure(PyObject* exc) {
  const Statics* s = g_statics.load(std::memory_order_acquire);
  if (PyObject_IsInstance(exc, s->cancelled_error) == 1) return;
  PyErr_Clear();
  print_exception(exc);
}

// Whether the binding's loop is still open. Attached; closed or failing: false.
bool loop_open(const LoopBinding& binding) {
  const Statics* s = g_statics.load(std::memory_order_acquire);
  Ref closed(PyObject_CallMethodNoArgs(binding.loop.get(), s->str_is_closed));
  if (!closed) {
    PyErr_Clear();
    return false;
  }
  return closed.get() == Py_False;
}

// What run() or serve() installed: the handler taken at their start, their binding and the
// owner's closed flag. Dispatches share it rather than taking references of their own, so a
// dispatch touches Python only for the one call of the handler.
//
// A handler that is a coroutine function only makes a coroutine when called, so its new calls
// are made in batches on the loop itself: the first call of a batch queues one job for the
// loop, which calls the handler for every call queued by then and starts their tasks. A burst
// of calls then costs one wake-up of the loop and no other thread's entry into Python.
struct CallBatch {
  Mutex mutex;
  std::vector<sip::Call> pending QUARLO_GUARDED_BY(mutex);
  bool scheduled QUARLO_GUARDED_BY(mutex) = false;
};

struct Bridge {
  SharedRef handler;
  LoopBindingPtr binding;
  ClosedFlag closed;
  std::shared_ptr<HandlerPool> pool;  // where a plain function is called
  std::shared_ptr<CallBatch> batch;   // set for a coroutine-function handler
};
using BridgePtr = std::shared_ptr<const Bridge>;

// The common path of a call or app-event dispatch. `make_args` builds the argument tuple
// (attached; nullptr with an exception set on failure).
// The handler is called on a thread of the owner's handler pool: waiting there for the
// interpreter (which a busy loop may hold for a while) or in the handler never keeps the io
// threads from the network, nor one call's handler from another's.
template <typename MakeArgs>
asio::awaitable<void> dispatch(BridgePtr bridge, MakeArgs make_args) {
  std::optional<Report::Receiver> task_report;
  SharedRef failure;
  bool loop_closed = false;
  const bool ran = co_await bridge->pool->async_run(
      [&] {
        if (!loop_open(*bridge->binding)) {
          loop_closed = true;
          return;
        }
        // Coroutine methods called by a synchronous handler bind to the run()'s loop.
        BindingScope scope(bridge->binding);
        Ref args(make_args());
        if (!args) {
          failure = SharedRef(PyErr_GetRaisedException());
          return;
        }
        Called called = call_handler(bridge->handler.get(), args.get(), bridge->closed, *bridge->binding);
        failure = std::move(called.error);
        loop_closed = called.loop_closed;
        task_report = std::move(called.task_report);
      },
      asio::use_awaitable);
  if (!ran) co_return;
  if (loop_closed) log_loop_closed(1);
  if (task_report) {
    auto [ec, reported] = co_await task_report->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec && reported && *reported) failure = std::move(*reported);
  }
  if (failure) {
    attach_if_running([&] {
      report_failure(failure.get());
      failure = SharedRef();  // released while attached
    });
  }
}

}  // namespace

int init_dispatch(PyObject* /*module*/) {
  if (g_unless_closed_type.load(std::memory_order_acquire)) return 0;
  PyObject* type = PyType_FromSpec(&unless_closed_spec);  // new reference, kept for the process
  if (!type) return -1;
  PyObject* expected = nullptr;
  if (!g_unless_closed_type.compare_exchange_strong(expected, type)) Py_DECREF(type);
  return 0;
}

int prepare_dispatch() {
  // Made on first use rather than at import: importing asyncio at import time would register
  // asyncio's own exit hooks in every process that merely imports the module.
  if (g_statics.load(std::memory_order_acquire)) return 0;
  auto* s = new Statics();
  s->ensure_future = PyImport_ImportModuleAttrString("asyncio", "ensure_future");
  s->cancelled_error = PyImport_ImportModuleAttrString("asyncio", "CancelledError");
  s->start_task = PyCFunction_New(&start_handler_task_def, nullptr);
  s->is_coroutine_function = PyImport_ImportModuleAttrString("inspect", "iscoroutinefunction");
  s->str_is_closed = PyUnicode_InternFromString("is_closed");
  s->str_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  s->str_context = PyUnicode_InternFromString("context");
  s->str_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  if (!s->ensure_future || !s->cancelled_error || !s->start_task ||
      !s->is_coroutine_function || !s->str_is_closed ||
      !s->str_call_soon_threadsafe || !s->str_context || !s->str_add_done_callback) {
    return -1;  // the partial set is leaked
  }
  const Statics* expected = nullptr;
  if (!g_statics.compare_exchange_strong(expected, s)) delete s;  // the loser's objects leak once
  return 0;
}

namespace {

// Makes the coroutines of every queued call and starts them as tasks. Runs on the loop's thread:
// calling a coroutine function runs none of the handler's code, so nothing blocks the loop, and
// no other thread needs the interpreter for it. A handler's failure is printed where it happens:
// here for the call itself, on the loop for its task.
void run_batch(const BridgePtr& bridge) {
  std::vector<sip::Call> batch;
  {
    MutexLock lock(bridge->batch->mutex);
    batch.swap(bridge->batch->pending);
    bridge->batch->scheduled = false;
  }
  BindingScope scope(bridge->binding);
  Ref wrappers(PyList_New(0));
  if (!wrappers) {
    print_raised_exception();
    return;
  }
  for (const sip::Call& call : batch) {
    Ref py_call(make_call_object(call));
    Ref args(py_call ? PyTuple_Pack(1, py_call.get()) : nullptr);
    // The pass holds no Python code (a finaliser run there could call close() and wait on it).
    Gate::Pass pass(*bridge->closed);
    if (!pass) break;
    pass.leave();  // committed: a close() from now on waits for nothing more of this call
    Ref result(args ? PyObject_Call(bridge->handler.get(), args.get(), nullptr) : nullptr);
    const int awaitable = result ? PyObject_HasAttrStringWithError(result.get(), "__await__") : -1;
    if (awaitable == 0) continue;
    Ref wrapper(awaitable > 0 ? make_unless_closed(result.get(), bridge->closed) : nullptr);
    if (!wrapper || PyList_Append(wrappers.get(), wrapper.get()) < 0) {
      Ref exc(PyErr_GetRaisedException());
      if (exc) report_failure(exc.get());
    }
  }
  if (PyList_GET_SIZE(wrappers.get()) == 0) return;
  // The tasks start in run()'s context, each with a copy of its own. Only this module enters
  // that context, one callback at a time on the loop's thread.
  PyObject* context = bridge->binding->context.get();
  if (PyContext_Enter(context) < 0) {
    print_raised_exception();
    return;
  }
  if (!start_handler_tasks(wrappers.get())) print_raised_exception();
  if (PyContext_Exit(context) < 0) print_raised_exception();
}

void dispatch_batched(const BridgePtr& bridge, sip::Call call) {
  bool first = false;
  {
    MutexLock lock(bridge->batch->mutex);
    bridge->batch->pending.push_back(std::move(call));
    first = !std::exchange(bridge->batch->scheduled, true);
  }
  if (!first) return;
  if (!run_on_loop(*bridge->binding, [bridge] { run_batch(bridge); })) {
    // The loop is closed: nothing will run these calls. They are let go after the lock.
    std::vector<sip::Call> dropped;
    {
      MutexLock lock(bridge->batch->mutex);
      dropped.swap(bridge->batch->pending);
      bridge->batch->scheduled = false;
    }
    log_loop_closed(dropped.size());
  }
}

// The coroutines hold the bridge they started with: a bridge replaced while a dispatch is in
// flight does not take the dispatch's state with it.
asio::awaitable<sip::Outcome<>> dispatch_call(BridgePtr bridge, sip::Call call) {
  if (bridge->batch) {
    dispatch_batched(bridge, std::move(call));
    co_return sip::Outcome<>{};
  }
  co_await dispatch(std::move(bridge), [&call]() -> PyObject* {
    Ref py_call(make_call_object(call));
    if (!py_call) return nullptr;
    return PyTuple_Pack(1, py_call.get());
  });
  co_return sip::Outcome<>{};
}

asio::awaitable<void> dispatch_app_event(BridgePtr bridge, sip::AppEvent event) {
  co_await dispatch(std::move(bridge), [&event]() -> PyObject* {
    const std::string_view name = event.kind.name();
    Ref py_name(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!py_name) return nullptr;
    Ref payload(json_to_py(event.payload));
    if (!payload) return nullptr;
    return PyTuple_Pack(2, py_name.get(), payload.get());
  });
}

}  // namespace

CallHandler call_handler_of(SharedRef fn) {
  CallHandler out;
  if (fn) {
    const Statics* s = g_statics.load(std::memory_order_acquire);
    Ref r(PyObject_CallOneArg(s->is_coroutine_function, fn.get()));
    if (!r) PyErr_Clear();  // then it is called like any callable
    out.coroutine_function = r && r.get() == Py_True;
  }
  out.fn = std::move(fn);
  return out;
}

void install_handler_bridge(sip::SipFacade& facade, CallHandler handler, LoopBindingPtr binding, ClosedFlag closed,
                            std::shared_ptr<HandlerPool> pool) {
  if (!handler.fn) {
    facade.set_handler(nullptr);
    return;
  }
  auto bridge = std::make_shared<const Bridge>(
      Bridge{std::move(handler.fn), std::move(binding), std::move(closed), std::move(pool),
             handler.coroutine_function ? std::make_shared<CallBatch>() : nullptr});
  facade.set_handler([bridge](sip::Call call) { return dispatch_call(bridge, std::move(call)); });
}

void install_app_event_bridge(sip::SipFacade& facade, SharedRef handler, LoopBindingPtr binding, ClosedFlag closed,
                              std::shared_ptr<HandlerPool> pool) {
  if (!handler) {
    facade.set_app_handler(nullptr);
    return;
  }
  auto bridge = std::make_shared<const Bridge>(
      Bridge{std::move(handler), std::move(binding), std::move(closed), std::move(pool), nullptr});
  facade.set_app_handler([bridge](sip::AppEvent event) {
    if (!interpreter_running()) return;
    asio::co_spawn(asio::make_strand(Runtime::get().io()), dispatch_app_event(bridge, std::move(event)),
                   asio::detached);
  });
}

}  // namespace quarlo::python
