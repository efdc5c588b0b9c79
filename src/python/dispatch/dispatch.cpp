// The handler dispatch's entry points: the bridges run() and serve() install on the call router,
// and the choice of strategy for each handler (dispatch_pool.cpp, dispatch_batch.cpp).
#include "python/dispatch/dispatch.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "control/runtime.hpp"
#include "python/dispatch/dispatch_bridge.hpp"
#include "python/dispatch/handler_start.hpp"
#include "python/dispatch/unless_closed.hpp"
#include "python/module/fault.hpp"
#include "python/module/names.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

void report_failure(PyObject* exc, PyObject* channel) {
  if (PyObject_IsInstance(exc, made_names().cancelled_error) == 1) return;
  PyErr_Clear();
  if (channel != nullptr && PyExceptionInstance_Check(exc)) {
    Ref note(PyUnicode_FromFormat("while handling the call on channel %R", channel));
    Ref added(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    if (!added) PyErr_Clear();  // printed without the note
  }
  print_exception(exc);
}

bool loop_open(const LoopBinding& binding) {
  Ref closed(PyObject_CallMethodNoArgs(binding.loop.get(), made_names().str_is_closed));
  if (!closed) {
    PyErr_Clear();
    return false;
  }
  return closed.get() == Py_False;
}

namespace {

// The coroutines hold the bridge they started with: a bridge replaced while a dispatch is in
// flight does not take the dispatch's state with it.
asio::awaitable<sip::Outcome<>> dispatch_call(BridgePtr bridge, sip::Call call) {
  if (bridge->batch) {
    call_in_batch(bridge, std::move(call));
    co_return sip::Outcome<>{};
  }
  co_await call_on_pool(std::move(bridge), std::move(call));
  co_return sip::Outcome<>{};
}

}  // namespace

int init_dispatch(PyObject* /*module*/) { return init_unless_closed_type(); }

int prepare_dispatch() {
  // Made on first use rather than at import: importing asyncio at import time would register
  // asyncio's own exit hooks in every process that merely imports the module.
  if (!names()) return -1;
  return prepare_pool_dispatch();
}

CallHandler call_handler_of(SharedRef fn) {
  CallHandler out;
  if (fn) {
    Ref r(PyObject_CallOneArg(made_names().is_coroutine_function, fn.get()));
    if (!r) PyErr_Clear();  // then it is called like any callable
    out.coroutine_function = r && r.get() == Py_True;
    out.start_watched = !out.coroutine_function && watch_handler_start(fn.get());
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
             handler.coroutine_function ? std::make_shared<CallBatch>() : nullptr, handler.start_watched});
  facade.set_handler([bridge](sip::Call call) { return dispatch_call(bridge, std::move(call)); });
}

void install_app_event_bridge(sip::SipFacade& facade, CallHandler handler, LoopBindingPtr binding, ClosedFlag closed,
                              std::shared_ptr<HandlerPool> pool) {
  if (!handler.fn) {
    facade.set_app_handler(nullptr);
    return;
  }
  auto bridge = std::make_shared<const Bridge>(Bridge{std::move(handler.fn), std::move(binding), std::move(closed),
                                                      std::move(pool), nullptr, handler.start_watched});
  facade.set_app_handler([bridge](sip::AppEvent event) {
    if (!interpreter_running()) return;
    asio::co_spawn(asio::make_strand(Runtime::get().io()), app_event_on_pool(bridge, std::move(event)),
                   asio::detached);
  });
}

}  // namespace quarlo::python
