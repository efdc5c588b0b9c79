// Handler dispatch: how a new call and an application event reach the Python handlers the
// application registered.
//
// `run()` / `serve()` install a bridge on the call router holding the handler taken at their
// start, their loop binding and the gate of that run. Each new call (and app event) is
// dispatched in a runtime task of its own: a plain-function handler is called on a thread of the
// owner's handler pool, attached (a coroutine function is called on the loop itself); an
// awaitable it returns is wrapped in `UnlessClosed` and run as an asyncio task on the binding's
// loop. A handler's failure is printed through sys.excepthook (`asyncio.CancelledError` and
// `SystemExit` stay silent, as on a thread of `threading`): no exception leaving a handler ends
// the process or changes its exit status.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>

#include "control/client_event.hpp"
#include "python/dispatch/handler_pool.hpp"
#include "python/dispatch/unless_closed.hpp"
#include "python/futures/bridge.hpp"
#include "sip/facade.hpp"

namespace quarlo::python {

// The call handler run() or serve() took at their start, and whether it is a coroutine
// function (its calls are then made in batches).
struct CallHandler {
  SharedRef fn;
  bool coroutine_function = false;
  bool start_watched = false;  // its calls report when their body begins (handler_start.hpp)
};

// Classifies `fn` (possibly null), and arranges for a plain function's body to report when it
// begins. Attached; after prepare_dispatch.
CallHandler call_handler_of(SharedRef fn);

// Installs the call bridge on `facade`, replacing any earlier one. A null handler removes the
// bridge: new calls then reach no Python code. A plain-function handler is called on `pool`.
void install_handler_bridge(sip::SipFacade& facade, CallHandler handler, LoopBindingPtr binding, ClosedFlag closed,
                            std::shared_ptr<HandlerPool> pool);

// Installs the app-event bridge on `facade`, replacing any earlier one (null: removed).
void install_app_event_bridge(sip::SipFacade& facade, CallHandler handler, LoopBindingPtr binding, ClosedFlag closed,
                              std::shared_ptr<HandlerPool> pool);

// The hook that hands each change of a client's connection to `handler(change)` on the binding's
// loop, in order, unless `closed` is shut by then: a plain function is called right there (it
// must not block), a coroutine function's coroutine runs as a task. Null for a null handler.
ConnectionHook connection_bridge(SharedRef handler, LoopBindingPtr binding, ClosedFlag closed);

// Module initialisation step: makes the (unexported) UnlessClosed type
// (python/dispatch/unless_closed.hpp). 0, or -1 with an exception set.
int init_dispatch(PyObject* module);

// Makes what dispatching needs from asyncio; called (attached) by run() and serve() before they
// install a bridge. 0, or -1 with an exception set.
int prepare_dispatch();

}  // namespace quarlo::python
