// Reading a call's events from Python: `next_event()`, `wait_event(timeout)` and the async
// iterator `events()`.
//
// Every way takes events through the call handle's readers, first come, first served. An event
// is taken from the queue only when its reader's future is completed with it: a reader given up
// before (cancelled, timed out) takes nothing and the event stays first for the next reader. One
// given up after (its task cancelled before it resumed) puts the event back: every reader's
// future is an event future (python/futures/event_future.hpp).
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "python/classes/call_object.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/convert.hpp"
#include "python/futures/blocking.hpp"
#include "python/futures/event_future.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

// What a reader gets once the call's events have ended: None (next_event, wait_event) or
// StopAsyncIteration (the iterator).
enum class AtEnd { None, StopIteration };

PyObject* end_value(AtEnd at_end) {
  if (at_end == AtEnd::None) return Py_NewRef(Py_None);
  PyErr_SetNone(PyExc_StopAsyncIteration);
  return nullptr;
}

// {"kind": <event name>, "payload": <payload>}, keys in that order. New reference, or nullptr
// with an exception set.
PyObject* event_dict(const sip::CallEvent& event) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  // The event names and both keys are the same few strings every time: all come from the key
  // cache.
  Ref kind_key(key_str("kind"));
  Ref kind(kind_key ? key_str(event.kind.name()) : nullptr);
  if (!kind || PyDict_SetItem(dict.get(), kind_key.get(), kind.get()) < 0) return nullptr;
  Ref payload_key(key_str("payload"));
  Ref payload(payload_key ? json_to_py(event.payload) : nullptr);
  if (!payload || PyDict_SetItem(dict.get(), payload_key.get(), payload.get()) < 0) return nullptr;
  return dict.release();
}

// What a reader's `future` is completed with, on the loop's thread: the event's dict (the event
// kept by the future until its awaiter has it) or the end value.
// A blocking reader has no future (nullptr): its caller has the dict as soon as this returns, so
// the event is handed on here.
PyObject* taken_result(sip::TakenEvent& taken, AtEnd at_end, PyObject* future) {
  if (!taken.event()) return end_value(at_end);
  PyObject* dict = event_dict(*taken.event());
  if (dict && future) {
    keep_event(future, std::move(taken));
  } else if (dict) {
    (void)taken.take();
  }
  return dict;
}

// The event stays held until the loop hands it to the future. A future given up meanwhile never
// runs the outcome: it is dropped, and the event goes back to the front of the queue.
Outcome event_outcome(sip::TakenEvent taken, AtEnd at_end, PyObject* future) {
  if (interpreter_going_away()) return outcome_error(interpreter_gone());
  if (!taken.event()) return [at_end] { return end_value(at_end); };
  return [taken = std::move(taken), at_end, future]() mutable { return taken_result(taken, at_end, future); };
}

// A next_event() waiting on its call with no reader ahead: made on the loop's thread, and
// handed back there with its event (in its future's outcome) to be freed where it was made. It
// holds only what the wait needs: a parked handler costs no room for an event it has not got.
class ParkedRead final : public sip::Call::ParkedReader {
 public:
  ParkedRead(std::shared_ptr<LoopQueue> queue, SharedRef future, AtEnd at_end)
      : queue_(std::move(queue)), future_(std::move(future)), at_end_(at_end) {}

  void on_event(std::unique_ptr<ParkedReader> self, sip::TakenEvent taken) override {
    std::shared_ptr<LoopQueue> queue = std::move(queue_);
    SharedRef future = std::move(future_);
    if (interpreter_going_away()) {
      deliver_to(queue, std::move(future), outcome_error(interpreter_gone()));
      return;
    }
    std::unique_ptr<ParkedRead> read(static_cast<ParkedRead*>(self.release()));  // this
    PyObject* completes = future.get();       // kept alive by the delivery while this runs
    deliver_to(queue, std::move(future), [read = std::move(read), taken = std::move(taken), completes]() mutable {
      return taken_result(taken, read->at_end_, completes);
    });
  }

 private:
  std::shared_ptr<LoopQueue> queue_;  // these two go with the outcome
  SharedRef future_;
  const AtEnd at_end_;
};

// An event future of `loop` already completed with `event`'s dict (keeping the event), or with
// the end value once the queue has ended.
PyObject* ready_event(PyObject* loop, const sip::Call& call, std::optional<sip::CallEvent>& event, AtEnd at_end) {
  PyTypeObject* type = event_future_type();
  if (!type) return nullptr;
  if (!event) return ready_awaitable(loop, end_value(at_end), type);
  sip::TakenEvent taken(call.inner(), {}, std::move(event));  // put back unless kept
  PyObject* dict = event_dict(*taken.event());
  const bool converted = dict != nullptr;
  PyObject* future = ready_awaitable(loop, dict, type);  // failed with the error when not converted
  if (future && converted) keep_event(future, std::move(taken));
  return future;
}

// A read that waits its turn among the call's readers.
Start queued_read(sip::Call call, AtEnd at_end) {
  return [call = std::move(call), at_end](asio::cancellation_slot slot, asio::any_io_executor strand, Finish finish,
                                          PyObject* future) {
    call.async_take_event(slot, std::move(strand),
                          [finish = std::move(finish), at_end, future](error_code ec, sip::TakenEvent taken) mutable {
                            if (ec) {
                              finish(outcome_none());  // given up: the future is cancelled already and drops this
                            } else {
                              finish(event_outcome(std::move(taken), at_end, future));
                            }
                          });
  };
}

Start timed_read(sip::Call call, Duration limit);

// A blocking read (no future, no loop): an event already queued is returned at once; otherwise
// the read queues among the call's readers, bounded by `limit` when there is one.
PyObject* read_event_blocking(const sip::Call& call, AtEnd at_end, std::optional<Duration> limit) {
  if (std::optional<std::optional<sip::CallEvent>> ready = call.poll_event()) {
    sip::TakenEvent taken(call.inner(), {}, std::move(*ready));  // put back unless handed on
    return taken_result(taken, at_end, nullptr);
  }
  return start_awaitable(limit ? timed_read(call, *limit) : queued_read(call, at_end));
}

PyObject* read_event(const sip::Call& handle, AtEnd at_end) {
  if (blocking_here()) return read_event_blocking(handle, at_end, std::nullopt);
  sip::Call call = handle;
  Ref loop(binding_loop());
  if (!loop) return nullptr;  // no running loop: nothing is taken from the queue
  // An event already queued is returned without a trip through the runtime.
  if (std::optional<std::optional<sip::CallEvent>> ready = call.poll_event()) {
    return ready_event(loop.get(), call, *ready, at_end);
  }
  PyTypeObject* type = event_future_type();
  if (!type) return nullptr;
  // No reader ahead (the usual case): the event is handed straight to the future from the
  // thread that queues it. A future given up meanwhile drops the event it gets, which puts the
  // event back for the next reader.
  auto [future, queue] = bare_future(type);
  if (!future) return nullptr;
  auto waiting =
      call.take_event_direct(std::make_unique<ParkedRead>(std::move(queue), SharedRef::borrow(future.get()), at_end));
  if (auto* now = std::get_if<std::optional<sip::CallEvent>>(&waiting)) {
    return ready_event(loop.get(), call, *now, at_end);  // it came meanwhile
  }
  if (std::get<sip::Call::Waiting>(waiting) == sip::Call::Waiting::Parked) return future.release();
  // Another reader is ahead: this one queues behind it.
  return start_awaitable(queued_read(std::move(call), at_end), type);
}

PyObject* next_event(PyObject* self, PyObject*) { return read_event(call_handle(self), AtEnd::None); }

// ---- wait_event ------------------------------------------------------------------------------

// A wait for one event bounded by a time-out, all on the operation's strand: the timer and the
// reader race, and exactly one of them decides. A time-out gives the reader up before it took
// anything, so the event that would have come stays queued; an event taken just as the timer
// fires is still delivered.
struct TimedRead {
  TimedRead(asio::any_io_executor strand, Finish done, PyObject* completes)
      : timer(strand), finish(std::move(done)), future(completes) {}
  asio::steady_timer timer;
  asio::cancellation_signal give_up;
  bool timed_out = false;
  Finish finish;
  PyObject* future;  // what the outcome completes (see start_awaitable)
};

Outcome timeout_outcome() {
  return [] -> PyObject* {
    PyErr_SetString(PyExc_TimeoutError, "no event of the call arrived within the time-out");
    return nullptr;
  };
}

// The time-out in seconds: None (no time-out), or a real number >= 0.
bool convert_timeout(PyObject* obj, std::optional<Duration>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (PyBool_Check(obj) || !(PyLong_Check(obj) || PyFloat_Check(obj))) {
    PyErr_Format(PyExc_TypeError, "'%T' object is not an instance of 'float'", obj);
    add_processing_note("timeout");
    return false;
  }
  const double seconds = PyFloat_AsDouble(obj);
  if (seconds == -1.0 && PyErr_Occurred()) {
    add_processing_note("timeout");
    return false;
  }
  if (std::isnan(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds >= 0, or None");
    return false;
  }
  // Past a year the wait is as good as unbounded (and never overflows the clock).
  const double capped = std::min(seconds, 365.0 * 24 * 3600);
  out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(capped));
  return true;
}

constexpr const char* kWaitEventNames[] = {"timeout"};
constexpr ArgSpec kWaitEvent{"wait_event", kWaitEventNames, 0, 1};

PyObject* wait_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<Duration> timeout;
  if (!kWaitEvent.parse(args, nargs, kwnames, argv) || !convert_timeout(argv[0], timeout)) return nullptr;
  if (!timeout) return read_event(call_handle(self), AtEnd::None);
  if (blocking_here()) return read_event_blocking(call_handle(self), AtEnd::None, timeout);
  if (Ref loop(binding_loop()); !loop) {
    return nullptr;
  } else if (std::optional<std::optional<sip::CallEvent>> ready = call_handle(self).poll_event()) {
    return ready_event(loop.get(), call_handle(self), *ready, AtEnd::None);
  }
  PyTypeObject* type = event_future_type();
  if (!type) return nullptr;
  return start_awaitable(timed_read(call_handle(self), *timeout), type);
}

Start timed_read(sip::Call call, Duration limit) {
  return [call = std::move(call), limit](asio::cancellation_slot slot, asio::any_io_executor strand, Finish finish,
                                         PyObject* future) {
    auto read = std::make_shared<TimedRead>(strand, std::move(finish), future);
    // The future cancelled: give the reader up (it takes nothing) and stop the timer.
    slot.assign([read](asio::cancellation_type type) {
      read->timer.cancel();
      read->give_up.emit(type);
    });
    call.async_take_event(read->give_up.slot(), strand, [read](error_code ec, sip::TakenEvent taken) {
      read->timer.cancel();
      if (!ec) {
        read->finish(event_outcome(std::move(taken), AtEnd::None, read->future));
      } else {
        // Timed out, or the future was cancelled (which then drops this outcome).
        read->finish(read->timed_out ? timeout_outcome() : outcome_none());
      }
    });
    read->timer.expires_after(limit);
    read->timer.async_wait(asio::bind_executor(strand, [read](error_code ec) {
      if (ec) return;  // the reader came first
      read->timed_out = true;
      read->give_up.emit(asio::cancellation_type::terminal);
    }));
  };
}

// call.sync.next_event(timeout=None): wait_event's read under next_event's name.
constexpr ArgSpec kSyncNextEventSpec{"next_event", kWaitEventNames, 0, 1};

PyObject* sync_next_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<Duration> timeout;
  if (!kSyncNextEventSpec.parse(args, nargs, kwnames, argv) || !convert_timeout(argv[0], timeout)) return nullptr;
  return read_event_blocking(call_handle(self), AtEnd::None, timeout);
}

// ---- events() ----------------------------------------------------------------------------------

// The async iterator over one call's events: each step reads the next event as next_event()
// does, and the iteration stops once the call has ended and its events are all read.
struct EventsObject {
  PyObject_HEAD
  PyObject* call;  // the Call (strong)
};

std::atomic<PyTypeObject*> g_events_type{nullptr};

int events_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<EventsObject*>(self)->call);
  return 0;
}

int events_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<EventsObject*>(self)->call);
  return 0;
}

void events_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  events_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* events_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* events_anext(PyObject* self) {
  PyObject* call = reinterpret_cast<EventsObject*>(self)->call;
  if (!call) {
    PyErr_SetString(PyExc_RuntimeError, "the event iterator was cleared");
    return nullptr;
  }
  return read_event(call_handle(call), AtEnd::StopIteration);
}

PyType_Slot events_slots[] = {
    {Py_tp_doc, const_cast<char*>("The events of one call, as an async iterator (see Call.events).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(events_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(events_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(events_clear)},
    {Py_am_aiter, reinterpret_cast<void*>(events_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(events_anext)},
    {0, nullptr},
};

PyType_Spec events_spec = {
    "quarlo_control.CallEvents",
    sizeof(EventsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    events_slots,
};

// The iterator of the blocking face: each step is a blocking read, and the end of the call's
// events ends the iteration.
PyObject* sync_events_next(PyObject* self) {
  PyObject* call = reinterpret_cast<EventsObject*>(self)->call;
  if (!call) {
    PyErr_SetString(PyExc_RuntimeError, "the event iterator was cleared");
    return nullptr;
  }
  PyObject* event = run_blocking("call", "events", call, [](PyObject* target, void*) {
    return read_event(call_handle(target), AtEnd::None);
  }, nullptr);
  if (event != Py_None) return event;
  Py_DECREF(event);
  return nullptr;  // StopIteration
}

PyType_Slot sync_events_slots[] = {
    {Py_tp_doc, const_cast<char*>("The events of one call, as an iterator (see CallSync.events).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(events_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(events_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(events_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(sync_events_next)},
    {0, nullptr},
};

PyType_Spec sync_events_spec = {
    "quarlo_control.CallSyncEvents",
    sizeof(EventsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    sync_events_slots,
};

std::atomic<PyTypeObject*> g_sync_events_type{nullptr};

// An iterator class, made once per process and kept (borrowed), or nullptr with an exception.
PyTypeObject* iterator_type(std::atomic<PyTypeObject*>& made, PyType_Spec& spec) {
  if (PyTypeObject* type = made.load(std::memory_order_acquire)) return type;
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  PyTypeObject* expected = nullptr;
  if (!made.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);
    return expected;
  }
  return type;
}

// An iterator of `spec`'s class over the events of `call`. New reference, or nullptr with an
// exception set.
PyObject* new_iterator(std::atomic<PyTypeObject*>& made, PyType_Spec& spec, PyObject* call) {
  PyTypeObject* type = iterator_type(made, spec);
  if (!type) return nullptr;
  auto* o = PyObject_GC_New(EventsObject, type);
  if (!o) return nullptr;
  o->call = Py_NewRef(call);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* events(PyObject* self, PyObject*) { return new_iterator(g_events_type, events_spec, self); }

const PyMethodDef kEventMethods[] = {
    {"next_event", next_event, METH_NOARGS,
     QUARLO_DOC("next_event($self)",
                "Awaits the next event of this call: a dict {\"kind\": name, \"payload\": ...},\n"
                "or None once the call has ended and its events are all read. A task cancelled\n"
                "after the future took its event loses nothing: the event goes back first in\n"
                "the queue for the next reader (the same for wait_event() and events()).")},
    {"wait_event", as_method<wait_event>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_METHOD_DOC(kWaitEvent,
                "Awaits the next event of this call like next_event(), for at most `timeout`\n"
                "seconds (None: no limit). Raises TimeoutError when none came in time; the\n"
                "event that comes later stays queued for the next reader, never lost.\n\n"
                "    event = await call.wait_event(5)   # TimeoutError after 5 s")},
    {"events", events, METH_NOARGS,
     QUARLO_DOC("events($self)",
                "An async iterator over this call's events, ending once the call has ended and\n"
                "its events are all read:\n\n"
                "    async for event in call.events():\n"
                "        ...")},
};

}  // namespace

std::span<const PyMethodDef> call_event_methods() { return kEventMethods; }

const PyMethodDef kSyncNextEvent = {
    "next_event", as_method<sync_next_event>(), METH_FASTCALL | METH_KEYWORDS,
    QUARLO_METHOD_DOC(kSyncNextEventSpec,
                      "Returns the next event of this call: a dict {\"kind\": name, \"payload\": ...},\n"
                      "or None once the call has ended and its events are all read. Waits for at\n"
                      "most `timeout` seconds (None: no limit) and raises TimeoutError when none\n"
                      "came in time; the event that comes later stays queued for the next reader.\n\n"
                      "    event = call.sync.next_event(timeout=5)")};

PyObject* sync_events(PyObject* self, PyObject*) { return new_iterator(g_sync_events_type, sync_events_spec, self); }

}  // namespace quarlo::python
