// The blocking face: `call.sync` and `client.sync`, objects whose methods have the names,
// arguments and results of the coroutine methods and return them (or raise) instead of an
// awaitable, for straight-line call flows in plain handlers and plain threads.
//
// There is one source for both faces. A blocking method runs the coroutine method's own body
// (argument checks, conversions and texts included) with a `BlockingWait` installed for the
// calling thread; the bridge's entry points (bridge.hpp) see it and, instead of making a future,
// start the operation exactly as they would and hand its outcome to that wait. The calling
// thread then waits detached from the interpreter on the operation's own completion (no event
// loop, no future) and runs the outcome itself, attached: the result is returned, the failure
// raised. A method that has its result at once (an event already queued) returns it without
// taking the wait.
//
// Every operation completes by itself within its own bounds (the reply time-out; the end of the
// call, of the connection or of the client). While it waits the thread also gives the
// interpreter a chance to run signal handlers (Ctrl-C raises KeyboardInterrupt in the main
// thread) and notices the interpreter's exit: either gives the operation up (a cancellable one is
// cancelled, a command already written is not withdrawn) and raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "python/futures/bridge.hpp"

namespace quarlo::python {

// What the waiting thread and the operation's completion share: the outcome, handed over through
// one atomic word the waiting thread sleeps on (a futex), so that a completion costs one wake-up
// and no lock.
class BlockingWait {
 public:
  // The operation's outcome. Once only; any thread; takes no Python.
  void complete(Outcome outcome);
  // How to give the operation up (called at most once, on the waiting thread, attached), for
  // an operation that can be cancelled. Set before the method body returns.
  void on_give_up(std::move_only_function<void()> give_up) { give_up_ = std::move(give_up); }

  // Waits for the outcome, detached, and runs it: its new reference, or nullptr with the
  // exception set. Attached thread; once.
  PyObject* finish();

 private:
  enum State : std::uint32_t { kWaiting, kDone, kAbandoned };
  // True once the outcome is in; false after `patience` without it. Detached.
  bool sleep_until_done(std::chrono::milliseconds patience);
  // Gives the operation up: its outcome, if it still comes, is dropped where it completes.
  void give_up();

  std::atomic<std::uint32_t> state_{kWaiting};  // kAbandoned is set by the waiting thread only
  std::atomic<bool> claimed_{false};            // the first complete() counts
  Outcome outcome_;                             // written before kDone, read after it
  std::move_only_function<void()> give_up_;     // the waiting thread's alone
};

// The wait of the blocking method running its body on this thread, taken by the bridge entry
// point that starts its operation (the thread has none afterwards); nullptr for the async face,
// also for a method that Python code run by the body calls (a conversion calling back into the
// application): that one is on its own. Attached.
std::shared_ptr<BlockingWait> take_blocking_wait() noexcept;
// Whether a blocking method is running its body here (as take_blocking_wait would find it) and
// has not started an operation. Attached.
bool blocking_here() noexcept;

// Runs `body(target, context)` (a coroutine method's body, which returns what its awaitable
// would be) as the blocking face's method `face`.sync.`name` (`face` is "call" or "client", for
// the message that refuses a thread running an event loop) and returns the method's result, or
// nullptr with an exception set. Attached thread only.
using BlockingBody = PyObject* (*)(PyObject* target, void* context);
PyObject* run_blocking(const char* face, const char* name, PyObject* target, BlockingBody body, void* context);

// Module initialisation step: registers the classes `CallSync` and `ClientSync` on `module`
// (borrowed). 0, or -1 with an exception set.
int add_sync_types(PyObject* module);

// A new blocking face of `target` (a Call or a ControlClient): what `target.sync` returns. New
// reference, or nullptr with an exception set.
PyObject* make_call_sync(PyObject* call);
PyObject* make_client_sync(PyObject* client);

// The blocking readers of a call's events (classes/call_events.cpp): next_event(timeout=None) and
// the iterator events().
extern const PyMethodDef kSyncNextEvent;
PyObject* sync_events(PyObject* call, PyObject* unused);

}  // namespace quarlo::python
