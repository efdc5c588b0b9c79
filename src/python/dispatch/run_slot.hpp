// What a ControlClient or ControlServer keeps of its handlers and of its run() / serve(): the
// registered handlers, the gate of the latest run and whether that run is still in progress.
//
// Every change happens under one lock, so a run() and a close() that overlap (on two threads,
// without a GIL) behave like one of their two sequential orders: either the run took the
// handlers and its gate before close() shut that gate and dropped them, or it found them dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "control/event.hpp"
#include "python/dispatch/dispatch.hpp"
#include "python/futures/bridge.hpp"
#include "python/module/locks.hpp"

namespace quarlo::python {

class RunSlot {
 public:
  enum class Handler { Call, AppEvent, ConnectionChange };

  // What a run starts with.
  struct Start {
    std::uint64_t serial = 0;
    SharedRef on_call;
    SharedRef on_app_event;
    SharedRef on_connection_change;
    ClosedFlag gate;                      // this run's own; close() shuts it
    Event ended;                          // set by the run's body when it ends
    std::optional<Event> previous_ended;  // the earlier run's, which may still be ending
  };

  // Replaces a handler; returns `handler` (a new reference). Attached.
  PyObject* set_handler(Handler which, PyObject* handler) QUARLO_EXCLUDES(mutex_);

  // Begins a run: takes the handlers and a fresh gate. A run whose body is still going and
  // whose future has not been cancelled or completed refuses the new one: nullopt with
  // RuntimeError(`refusal`) set. Attached.
  std::optional<Start> begin(const char* refusal) QUARLO_EXCLUDES(mutex_);
  // Records the future of the run `start` began (until then a second begin() is refused).
  void started(const Start& start, PyObject* future) QUARLO_EXCLUDES(mutex_);

  // Shuts the latest run's gate and drops the handlers. Returns once no dispatch is between its
  // check of the gate and its call of a handler: after close() no handler call begins. Waits
  // detached from the interpreter. Attached.
  void close() QUARLO_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  SharedRef on_call_ QUARLO_GUARDED_BY(mutex_);
  SharedRef on_app_event_ QUARLO_GUARDED_BY(mutex_);
  SharedRef on_connection_change_ QUARLO_GUARDED_BY(mutex_);
  ClosedFlag gate_ QUARLO_GUARDED_BY(mutex_) = std::make_shared<Gate>();
  std::uint64_t serial_ QUARLO_GUARDED_BY(mutex_) = 0;
  std::optional<Event> ended_ QUARLO_GUARDED_BY(mutex_);  // the latest run's; none before the first
  SharedRef future_ QUARLO_GUARDED_BY(mutex_);            // null until started() records it
};

}  // namespace quarlo::python
