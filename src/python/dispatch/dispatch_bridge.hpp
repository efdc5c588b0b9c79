// What the handler dispatch's parts share (internal to dispatch*.cpp): the bridge run() or
// serve() installed on the call router, and the two ways a new call reaches the handler:
//
// - a plain function is called on a thread of the owner's handler pool (dispatch_pool.cpp);
// - a coroutine function only makes a coroutine when called, so its calls are made in batches on
//   the loop itself (dispatch_batch.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "python/dispatch/dispatch.hpp"
#include "python/dispatch/handler_pool.hpp"
#include "python/futures/bridge.hpp"
#include "python/module/locks.hpp"
#include "sip/call.hpp"
#include "sip/facade.hpp"

namespace quarlo::python {

// The calls of a coroutine-function handler waiting for their batch's turn on the loop.
struct CallBatch {
  Mutex mutex;
  std::vector<sip::Call> pending QUARLO_GUARDED_BY(mutex);
  bool scheduled QUARLO_GUARDED_BY(mutex) = false;
};

// What run() or serve() installed: the handler taken at their start, their binding and the
// owner's closed flag. Dispatches share it rather than taking references of their own, so a
// dispatch touches Python only for the one call of the handler.
struct Bridge {
  SharedRef handler;
  LoopBindingPtr binding;
  ClosedFlag closed;
  std::shared_ptr<HandlerPool> pool;  // where a plain function is called
  std::shared_ptr<CallBatch> batch;   // set for a coroutine-function handler
  bool start_watched = false;         // a plain function whose calls report their body's start
};
using BridgePtr = std::shared_ptr<const Bridge>;

// Prints a handler's failure, unless it is a cancellation; one that handled a call carries a note
// naming its `channel` (a str, or null). Attached; after prepare_dispatch.
void report_failure(PyObject* exc, PyObject* channel = nullptr);

// Starts a list of handler coroutines, in order, each as a task whose failure is printed when it
// ends, naming the channel at the same place of `channels` (a list of str, or null for none). One
// failing start does not keep the others from starting. On the loop's thread, in the context the
// tasks are to copy.
void start_handler_tasks(PyObject* wrappers, PyObject* channels);

// Whether the binding's loop is still open. Attached; closed or failing: false.
bool loop_open(const LoopBinding& binding);

// A plain-function handler: calls it for `call` / `event` on a thread of the bridge's pool, and
// prints its failure (or that of the task it returned).
boost::asio::awaitable<void> call_on_pool(BridgePtr bridge, sip::Call call);
boost::asio::awaitable<void> app_event_on_pool(BridgePtr bridge, sip::AppEvent event);

// A coroutine-function handler: queues `call` for the bridge's next batch on the loop.
void call_in_batch(const BridgePtr& bridge, sip::Call call);

// Makes what the pool strategy needs from Python. 0, or -1 with an exception set. Attached.
int prepare_pool_dispatch();

}  // namespace quarlo::python
