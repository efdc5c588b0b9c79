// UnlessClosed: what a handler returned, awaited on the event loop unless its client or server was
// closed first (then the awaitable is let go unawaited). Not exported by the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "control/gate.hpp"

namespace quarlo::python {

// The gate of one run() or serve(): a dispatch calls a handler only from inside it, so once
// close() has shut it no handler call begins.
using ClosedFlag = std::shared_ptr<Gate>;

// Module initialisation step: makes the type. 0, or -1 with an exception set.
int init_unless_closed_type();

// A new UnlessClosed wrapping `inner` (new reference), or nullptr with an exception set.
// Attached; after init_unless_closed_type.
PyObject* make_unless_closed(PyObject* inner, const ClosedFlag& closed);

// Lets an awaitable go unawaited: a coroutine is closed without running a line of it, and
// without the "never awaited" warning; an awaitable without close() is simply dropped. 0, or -1
// with an exception set. Attached.
int discard_awaitable(PyObject* awaitable);

}  // namespace quarlo::python
