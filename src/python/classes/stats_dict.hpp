// The counters of a ControlClient or ControlServer as the dict stats() returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "control/stats.hpp"
#include "sip/facade.hpp"

namespace quarlo::python {

// Every key is present: zeros for a client or server that has no connection yet (null `stats`
// and `facade`). "reconnects" only for a client. New reference, or nullptr with an exception set.
// Attached.
PyObject* stats_dict(const ControlStats* stats, const sip::SipFacade* facade, bool client);

}  // namespace quarlo::python
