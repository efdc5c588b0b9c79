// The future every reader of a call's events returns (next_event(), wait_event(), each step of
// events()): an asyncio.Future that keeps the event it was completed with until its awaiter has
// it, so that a reader cancelled in between loses nothing.
//
// asyncio completes a future on one loop turn and resumes the task awaiting it on a later one. A
// task cancelled in between never sees the result; Task.cancel() only tells the future by calling
// its cancel(), which does nothing to a future that is done. This future's cancel() puts its event
// back at the front of the call's queue when the awaiter has not had it yet; the result is then
// gone (result() and awaiting raise CancelledError). The event is let go once its result is handed
// over: to the awaiter (the future's own iterator), to a caller of result(), or when the future
// goes away unread.
//
// The readers' turn: a future completed while a task awaits it keeps the turn until the task has
// the event or the event is back, so the event put back keeps its exact place even with several
// readers on one call. A future completed before anyone awaited it (the event was queued already,
// or the future is read through callbacks, as asyncio.gather does) gives the turn up at once,
// since nobody may ever come for its result: an event it puts back goes to the front of the
// queue, behind none of the events later readers have taken meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sip/call.hpp"

namespace quarlo::python {

// The class (a subclass of asyncio.Future), made once per process and kept (borrowed), or
// nullptr with an exception set. Attached.
PyTypeObject* event_future_type();

// On the loop's thread, attached, as `future` (an event future, still pending) is about to be
// completed with the dict of `taken`'s event: keeps the event until the awaiter has it. An event
// the future cannot keep is let go.
void keep_event(PyObject* future, sip::TakenEvent taken);

}  // namespace quarlo::python
