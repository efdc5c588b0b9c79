// The bridge from the core's log facade (proto/log.hpp) into Python's `logging`, off by default.
//
//   quarlo_control.enable_logging(level=logging.DEBUG)
//   quarlo_control.disable_logging()
//
// A record goes to the logger named after its target with "::" written as "."
// ("quarlo_control_client::session" -> "quarlo_control_client.session"), at WARNING, INFO,
// DEBUG or TRACE (5, named "TRACE" unless the application already named level 5). Its message
// is the fixed text followed by the fields as name=value (a value with spaces, quotes, '=' or
// control characters is quoted and escaped); the extra attributes `quarlo_message` (the fixed
// text) and `quarlo_fields` (a dict of str) carry them apart.
//
// Threads: the facade's sink runs on network threads and only copies the record into a bounded
// queue under a short lock of ours (a full queue drops the record and counts it). One drainer
// thread, started by the first enable_logging() and never joined, takes the queue, attaches to
// the interpreter and calls `logging`; no lock of ours is held while it does. Dropped records
// are reported as one WARNING on the logger "quarlo_control_client.bridge". Once the
// interpreter is going away (lifecycle.hpp) records are dropped without attaching.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace quarlo::python {

// The target of the binding's own records: what the hand-over to Python drops (outcomes meant for
// a closed event loop, log records the handlers fell behind on). Under the same parent as the
// core's targets, so that one logger, "quarlo_control_client", sees every record of the module.
inline constexpr std::string_view kBridgeTarget = "quarlo_control_client::bridge";

// Module initialisation step: adds the functions enable_logging and disable_logging to `module`
// (borrowed); module.cpp lists both in `__all__`. 0, or -1 with an exception set.
int add_logging(PyObject* module);

}  // namespace quarlo::python
