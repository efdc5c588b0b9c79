// The Python class `Call`: one parked call as the application drives it.
//
// An instance holds exactly one core call handle (quarlo::sip::Call) and nothing else; the
// handle is written once when the object is made and only read afterwards, so every method may
// read it from any thread without a lock. Python cannot create instances: they come from the
// handler dispatch, through `make_call_object`.
//
// Every method is a thin wrapper: parse and convert the arguments, run the method's own checks
// (a failure raises at once and nothing is sent), then start the verb. A verb of one command
// builds it (sip::commands) and queues it at once through `send_verb`; the few verbs whose
// outcome takes more (dial, record_start, ...) hand the core's awaitable to `spawn_awaitable`
// inside a `finish_*` body, which turns the verb's outcome into the awaitable's result. The
// blocking face (call.sync, python/futures/blocking.hpp) runs these same methods.
//
// The methods live in five files: identity and basic verbs in call_object.cpp, then
// call_events.cpp, call_dial.cpp, call_transfer.cpp and call_media.cpp, each exposing its method
// table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "control/transport.hpp"
#include "python/convert/errors.hpp"
#include "python/futures/bridge.hpp"
#include "sip/call.hpp"

namespace quarlo::python {

// Module initialisation step: registers the class as `Call` on `module` (borrowed). The class
// is made once per process. 0, or -1 with an exception set.
int add_call_type(PyObject* module);

// Module initialisation steps: register the functions `is_transfer_final` and
// `transfer_outcome` on `module` (borrowed). 0, or -1 with an exception set.
int add_is_transfer_final(PyObject* module);
int add_transfer_outcome(PyObject* module);

// A new `Call` object around `call` (new reference), or nullptr with an exception set.
// Attached thread only; the class must have been registered.
PyObject* make_call_object(sip::Call call);

// ---- For the method families ---------------------------------------------------------------

// The call handle of `self` (borrowed; a `Call` instance).
const sip::Call& call_handle(PyObject* self);

// Every method of the class, without the terminating sentinel.
std::span<const PyMethodDef> call_methods();

// The methods of each family, without the terminating sentinel.
std::span<const PyMethodDef> call_event_methods();
std::span<const PyMethodDef> call_dial_methods();
std::span<const PyMethodDef> call_transfer_methods();
std::span<const PyMethodDef> call_media_methods();

// A single-command verb: `command` sent to the call of `self`, its future completed as `read`
// makes it (outcome_discard: None, for a verb with nothing to return). New reference, or nullptr
// with an exception set.
PyObject* send_verb(PyObject* self, sip::VerbCommand command, ReadReply read = outcome_discard);
// The reply's "value" as a str, or None.
Outcome outcome_text(CommandResult result);

// The operation body of a verb whose reply is read into a record: resolves to
// `to_json(record)`, converted by json_to_py.
template <typename T, typename ToJson>
boost::asio::awaitable<Outcome> finish_json(boost::asio::awaitable<sip::Outcome<T>> op,
                                            ToJson to_json) {
  auto outcome = co_await std::move(op);
  if (!outcome) co_return outcome_error(to_pyerr(outcome.error()));
  co_return outcome_json(to_json(*outcome));
}

}  // namespace quarlo::python
