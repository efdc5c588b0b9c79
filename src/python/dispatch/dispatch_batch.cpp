// The batch strategy of the handler dispatch: a handler that is a coroutine function only makes
// a coroutine when called, so its new calls are made in batches on the loop itself. The first
// call of a batch queues one job for the loop, which calls the handler for every call queued by
// then and starts their tasks. A burst of calls then costs one wake-up of the loop and no other
// thread's entry into Python.
#include <string>
#include <utility>
#include <vector>

#include "python/classes/call_object.hpp"
#include "python/dispatch/dispatch_bridge.hpp"
#include "python/dispatch/unless_closed.hpp"
#include "python/module/fault.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// Done callback of a batched handler's task: prints its failure right here on the loop. `self`
// is the channel of the call the task handled (or null).
PyObject* on_batched_task_done(PyObject* channel, PyObject* task) {
  Ref cancelled(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) Py_RETURN_NONE;
  Ref exc(PyObject_CallMethod(task, "exception", nullptr));
  if (!exc) return nullptr;
  if (exc.get() != Py_None) report_failure(exc.get(), channel);
  Py_RETURN_NONE;
}

PyMethodDef on_batched_task_done_def = {"_on_batched_task_done", on_batched_task_done, METH_O, nullptr};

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
  Ref channels(PyList_New(0));
  if (!wrappers || !channels) {
    print_raised_exception();
    return;
  }
  for (const sip::Call& call : batch) {
    const std::string& channel_id = call.channel_id();
    Ref channel(PyUnicode_DecodeUTF8(channel_id.data(), static_cast<Py_ssize_t>(channel_id.size()), "replace"));
    if (!channel) {
      print_raised_exception();
      continue;
    }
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
    if (!wrapper || PyList_Append(wrappers.get(), wrapper.get()) < 0 ||
        PyList_Append(channels.get(), channel.get()) < 0) {
      Ref exc(PyErr_GetRaisedException());
      if (exc) report_failure(exc.get(), channel.get());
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
  start_handler_tasks(wrappers.get(), channels.get());
  if (PyContext_Exit(context) < 0) print_raised_exception();
}

}  // namespace

void start_handler_tasks(PyObject* wrappers, PyObject* channels) {
  const Names& names = made_names();
  const Py_ssize_t n = PyList_GET_SIZE(wrappers);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* channel = channels != nullptr && i < PyList_GET_SIZE(channels) ? PyList_GET_ITEM(channels, i) : nullptr;
    Ref callback(PyCFunction_New(&on_batched_task_done_def, channel));
    Ref task(callback ? PyObject_CallOneArg(names.ensure_future, PyList_GET_ITEM(wrappers, i)) : nullptr);
    Ref added(task ? PyObject_CallMethodOneArg(task.get(), names.str_add_done_callback, callback.get()) : nullptr);
    if (!added) {
      Ref exc(PyErr_GetRaisedException());
      if (exc) report_failure(exc.get(), channel);
    }
  }
}

void call_in_batch(const BridgePtr& bridge, sip::Call call) {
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

}  // namespace quarlo::python
