// The pool strategy of the handler dispatch: a plain-function handler is called on a thread of
// the owner's handler pool, attached. Waiting there for the interpreter (which a busy loop may
// hold for a while) or in the handler never keeps the io threads from the network, nor one call's
// handler from another's. An awaitable it returns runs as a task on the binding's loop, and the
// task's failure comes back here to be printed.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/one_shot.hpp"
#include "python/classes/call_object.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/convert.hpp"
#include "python/dispatch/dispatch_bridge.hpp"
#include "python/dispatch/handler_start.hpp"
#include "python/dispatch/unless_closed.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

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
    sender->send(SharedRef(PyObject_CallNoArgs(made_names().cancelled_error)));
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
  const Names& n = made_names();
  Ref task(PyObject_CallOneArg(n.ensure_future, wrapper));
  if (!task) {
    // Report the failure itself, so the dispatch prints it.
    auto* sender = static_cast<Report::Sender*>(PyCapsule_GetPointer(capsule, "quarlo.report"));
    if (sender) sender->send(SharedRef(PyErr_GetRaisedException()));
    Py_RETURN_NONE;
  }
  Ref callback(PyCFunction_New(&on_handler_task_done_def, capsule));
  if (!callback) return nullptr;
  return PyObject_CallMethodOneArg(task.get(), n.str_add_done_callback, callback.get());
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

std::atomic<PyObject*> g_start_task{nullptr};  // _start_handler_task, kept for the process

// What calling a handler gave.
struct Called {
  SharedRef error;                                 // the handler (or the check) raised this
  std::optional<Report::Receiver> task_report;     // it returned an awaitable, now a task
  bool loop_closed = false;                        // it returned an awaitable for a closed loop
};

// Calls `handler(*args)` unless closed. Attached; runs on a handler thread.
Called call_handler(PyObject* handler, bool start_watched, PyObject* args, const ClosedFlag& closed,
                    const LoopBinding& binding) {
  Called out;
  // Once the interpreter is going away no handler begins: the exit waits for the running ones.
  if (interpreter_going_away()) return out;
  Gate::Pass pass(*closed);
  if (!pass) return out;
  // Committed: a close() from the moment the pass is left waits for nothing more of this call.
  // For a watched handler that is the moment its body begins, so that no first line of a
  // handler runs after a close() has returned; otherwise the moment it is called.
  Ref result;
  if (start_watched) {
    HandlerStartWatch watch(pass);
    result = Ref(PyObject_Call(handler, args, nullptr));
  } else {
    pass.leave();
    result = Ref(PyObject_Call(handler, args, nullptr));
  }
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
  const Names& n = made_names();
  Ref wrapper(make_unless_closed(result.get(), closed));
  auto [tx, rx] = Report::make();
  Ref capsule(wrapper ? PyCapsule_New(new Report::Sender(std::move(tx)), "quarlo.report", report_capsule_destructor)
                      : nullptr);
  if (!capsule) {
    out.error = SharedRef(PyErr_GetRaisedException());
    return out;
  }
  PyObject* start_task = g_start_task.load(std::memory_order_acquire);
  PyObject* call_args[] = {binding.loop.get(), start_task, wrapper.get(), capsule.get(), binding.context.get()};
  Ref handle(PyObject_VectorcallMethod(n.str_call_soon_threadsafe, call_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       n.context_kwnames));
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

// The common path of a call or app-event dispatch. `make_args` builds the argument tuple
// (attached; nullptr with an exception set on failure).
// The handler is called on a thread of the owner's handler pool: waiting there for the
// interpreter (which a busy loop may hold for a while) or in the handler never keeps the io
// threads from the network, nor one call's handler from another's.
asio::awaitable<void> dispatch(BridgePtr bridge, std::move_only_function<PyObject*()> make_args,
                               std::optional<std::string> channel = std::nullopt) {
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
        Called called =
            call_handler(bridge->handler.get(), bridge->start_watched, args.get(), bridge->closed, *bridge->binding);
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
      Ref py_channel(channel ? PyUnicode_DecodeUTF8(channel->data(), static_cast<Py_ssize_t>(channel->size()),
                                                    "replace")
                             : nullptr);
      if (channel && !py_channel) PyErr_Clear();
      report_failure(failure.get(), py_channel.get());
      failure = SharedRef();  // released while attached
    });
  }
}

}  // namespace

int prepare_pool_dispatch() {
  if (g_start_task.load(std::memory_order_acquire)) return 0;
  PyObject* fn = PyCFunction_New(&start_handler_task_def, nullptr);
  if (!fn) return -1;
  PyObject* expected = nullptr;
  if (!g_start_task.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) Py_DECREF(fn);
  return 0;
}

asio::awaitable<void> call_on_pool(BridgePtr bridge, sip::Call call) {
  std::string channel = call.channel_id();
  co_await dispatch(
      std::move(bridge),
      [&call]() -> PyObject* {
        Ref py_call(make_call_object(call));
        if (!py_call) return nullptr;
        return PyTuple_Pack(1, py_call.get());
      },
      std::move(channel));
}

asio::awaitable<void> app_event_on_pool(BridgePtr bridge, sip::AppEvent event) {
  co_await dispatch(std::move(bridge), [&event]() -> PyObject* {
    const std::string_view name = event.kind.name();
    Ref py_name(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!py_name) return nullptr;
    Ref payload(json_to_py(event.payload));
    if (!payload) return nullptr;
    return PyTuple_Pack(2, py_name.get(), payload.get());
  });
}

}  // namespace quarlo::python
