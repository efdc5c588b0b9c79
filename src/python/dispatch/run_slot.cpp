#include "python/dispatch/run_slot.hpp"

#include <utility>

#include "python/dispatch/handler_start.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// Whether `future` is done: 1, 0, or -1 with an exception set. Attached.
int future_done(PyObject* future) {
  Ref done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return -1;
  return PyObject_IsTrue(done.get());
}

}  // namespace

PyObject* RunSlot::set_handler(Handler which, PyObject* handler) {
  SharedRef next = SharedRef::borrow(handler);
  {
    MutexLock lock(mutex_);
    SharedRef& slot = which == Handler::Call       ? on_call_
                      : which == Handler::AppEvent ? on_app_event_
                                                   : on_connection_change_;
    std::swap(slot, next);
  }
  return Py_NewRef(handler);  // `next` (the previous handler) is released after the lock
}

std::optional<RunSlot::Start> RunSlot::begin(const char* refusal) {
  std::uint64_t serial;
  std::optional<Event> ended;
  SharedRef future;
  {
    MutexLock lock(mutex_);
    serial = serial_;
    ended = ended_;
    future = SharedRef::borrow(future_.get());
  }
  // A run whose body has ended, or whose future the caller has seen cancelled or done, no longer
  // counts: the new run waits for the old body to finish before it starts its own work. The
  // future is asked outside the lock (a call into Python).
  bool in_progress = ended && !ended->is_set();
  if (in_progress && future) {
    const int done = future_done(future.get());
    if (done < 0) return std::nullopt;
    in_progress = done == 0;
  }
  Start start;
  {
    MutexLock lock(mutex_);
    // A run that began meanwhile on another thread is in progress, whatever was seen above.
    if (!in_progress && serial_ == serial) {
      start.serial = ++serial_;
      start.on_call = SharedRef::borrow(on_call_.get());
      start.on_app_event = SharedRef::borrow(on_app_event_.get());
      start.on_connection_change = SharedRef::borrow(on_connection_change_.get());
      start.gate = gate_ = std::make_shared<Gate>();
      start.previous_ended = std::exchange(ended_, start.ended);
      std::swap(future_, future);  // none until started(); the old one is released after the lock
    } else {
      in_progress = true;
    }
  }
  if (in_progress) {
    PyErr_SetString(PyExc_RuntimeError, refusal);
    return std::nullopt;
  }
  return start;
}

void RunSlot::started(const Start& start, PyObject* future) {
  SharedRef next = SharedRef::borrow(future);  // declared before the lock: released after it
  MutexLock lock(mutex_);
  if (serial_ == start.serial) std::swap(future_, next);
}

void RunSlot::close() {
  ClosedFlag gate;
  SharedRef on_call;
  SharedRef on_app_event;
  SharedRef on_connection_change;
  {
    MutexLock lock(mutex_);
    gate = gate_;
    on_call = std::move(on_call_);
    on_app_event = std::move(on_app_event_);
    on_connection_change = std::move(on_connection_change_);
  }
  // Called by a handler before its start was reported (its body calls close() first thing): it
  // must not wait for its own pass.
  leave_pending_start();
  if (!gate->is_closed()) {
    // A dispatch inside the gate holds the interpreter only for a few C steps, but it may need
    // it to get there: wait detached.
    Py_BEGIN_ALLOW_THREADS
    gate->close();
    Py_END_ALLOW_THREADS
  }
  // Released here, after the lock: the on_call handler first, then the app-event handler.
  on_call = SharedRef();
  on_app_event = SharedRef();
  on_connection_change = SharedRef();
}

}  // namespace quarlo::python
