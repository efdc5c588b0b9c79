// The changes of a client's connection, handed to its on_connection_change handler: queued for
// the loop in the order the client tells them, and called there one at a time.
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "python/dispatch/dispatch.hpp"
#include "python/dispatch/dispatch_bridge.hpp"
#include "python/dispatch/unless_closed.hpp"
#include "python/module/fault.hpp"
#include "python/module/lifecycle.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

struct ConnectionBridge {
  SharedRef handler;
  LoopBindingPtr binding;
  ClosedFlag closed;
};

// {"event", "state", "reason", "attempt", "delay", "calls"}: a key that does not go with the
// change holds None. New reference, or nullptr with an exception set.
PyObject* change_to_dict(const ConnectionChange& change) {
  using Kind = ConnectionChange::Kind;
  const bool reconnecting = change.kind == Kind::Reconnecting;
  const std::string_view event = kind_name(change.kind);
  const std::string_view state = state_name(change.state);
  Ref reason(change.kind == Kind::Lost || reconnecting
                 ? PyUnicode_DecodeUTF8(change.reason.data(), static_cast<Py_ssize_t>(change.reason.size()), "replace")
                 : Py_NewRef(Py_None));
  Ref attempt(reconnecting || change.kind == Kind::Connected ? PyLong_FromUnsignedLongLong(change.attempt)
                                                              : Py_NewRef(Py_None));
  Ref delay(reconnecting ? PyFloat_FromDouble(std::chrono::duration<double>(change.delay).count())
                         : Py_NewRef(Py_None));
  Ref calls(change.kind == Kind::Resynced ? PyLong_FromSize_t(change.calls) : Py_NewRef(Py_None));
  if (!reason || !attempt || !delay || !calls) return nullptr;
  return Py_BuildValue("{s:s#,s:s#,s:O,s:O,s:O,s:O}", "event", event.data(), static_cast<Py_ssize_t>(event.size()),
                       "state", state.data(), static_cast<Py_ssize_t>(state.size()), "reason", reason.get(),
                       "attempt", attempt.get(), "delay", delay.get(), "calls", calls.get());
}

// On the loop's thread: calls the handler with the change, unless closed; an awaitable it
// returns runs as a task of its own.
void deliver_change(const ConnectionBridge& bridge, const ConnectionChange& change) {
  BindingScope scope(bridge.binding);
  Ref arg(change_to_dict(change));
  if (!arg) {
    print_raised_exception();
    return;
  }
  Gate::Pass pass(*bridge.closed);
  if (!pass) return;
  pass.leave();  // committed
  Ref result(PyObject_CallOneArg(bridge.handler.get(), arg.get()));
  const int awaitable = result ? PyObject_HasAttrStringWithError(result.get(), "__await__") : -1;
  if (awaitable == 0) return;
  Ref wrapper(awaitable > 0 ? make_unless_closed(result.get(), bridge.closed) : nullptr);
  Ref wrappers(wrapper ? PyList_New(0) : nullptr);
  if (!wrappers || PyList_Append(wrappers.get(), wrapper.get()) < 0) {
    Ref exc(PyErr_GetRaisedException());
    if (exc) report_failure(exc.get());
    return;
  }
  PyObject* context = bridge.binding->context.get();
  if (PyContext_Enter(context) < 0) {
    print_raised_exception();
    return;
  }
  start_handler_tasks(wrappers.get(), nullptr);
  if (PyContext_Exit(context) < 0) print_raised_exception();
}

}  // namespace

ConnectionHook connection_bridge(SharedRef handler, LoopBindingPtr binding, ClosedFlag closed) {
  if (!handler) return nullptr;
  auto bridge = std::make_shared<const ConnectionBridge>(
      ConnectionBridge{std::move(handler), std::move(binding), std::move(closed)});
  // Told under the client's callback lock: only queues the change for the loop, in order. The
  // hook itself holds the bridge meanwhile, so a job dropped here never releases the handler.
  return [bridge](const ConnectionChange& change) {
    if (!interpreter_running()) return;
    run_on_loop(*bridge->binding, [bridge, change] { deliver_change(*bridge, change); });
  };
}

}  // namespace quarlo::python
