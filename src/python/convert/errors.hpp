// The Python face of a core failure: the exception class ControlError and the mapping from a
// core quarlo::ControlError to it.
//
// The mapping is split in two so that a runtime thread never has to attach just to describe a
// failure: `to_pyerr` runs on any thread and yields a PendingControlError (plain data), and
// `materialise` turns that into the exception object later, on a thread that is attached anyway
// (typically while the outcome is delivered to the awaiting future).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "proto/control_error.hpp"

namespace quarlo::python {

// The class ControlError, created once per process on first use. Borrowed: the class lives for
// the rest of the process. nullptr with an exception set if it cannot be created.
// Attached thread only.
PyObject* control_error_type();

// The classes of failures that can be caught by kind, each a subclass of ControlError:
//   ReplyTimeoutError       also a TimeoutError: no reply came within the reply time-out;
//   ControlConnectionError  also a ConnectionError: the connection is closed, or the WebSocket
//                           or transport layer failed;
//   UpgradeRefusedError     the server refused the WebSocket upgrade; `status` holds the HTTP
//                           status.
// Every other failure (a rejected command, a failed hello, ...) is a plain ControlError.
enum class ErrorFamily { Plain, ReplyTimeout, Connection, UpgradeRefused };

// The class of `family` (borrowed, kept for the process), or nullptr with an exception set.
// Attached thread only.
PyObject* control_error_type(ErrorFamily family);

// A ControlError exception that has not been created yet.
class PendingControlError {
 public:
  // What becomes the instance attribute `code`.
  enum class CodeAttr {
    Absent,  // not set at all (the interpreter was going away, or `interpreter_gone`)
    None,    // set to None: every failure other than a server rejection
    Wire,    // set to the wire code str, e.g. "not_found"
  };

  PendingControlError(std::string message, CodeAttr code_attr, std::string wire_code = {},
                      std::optional<std::uint16_t> status = std::nullopt)
      : message_(std::move(message)), wire_code_(std::move(wire_code)), status_(status), code_attr_(code_attr) {}

  const std::string& message() const noexcept { return message_; }
  // The class the exception is made of.
  ErrorFamily family() const noexcept { return family_; }
  PendingControlError&& of_family(ErrorFamily family) && {
    family_ = family;
    return std::move(*this);
  }
  CodeAttr code_attr() const noexcept { return code_attr_; }
  // The wire code; empty unless code_attr() is Wire.
  const std::string& wire_code() const noexcept { return wire_code_; }
  // What becomes the instance attribute `status`: the HTTP status of a refused upgrade, nullopt
  // (None) for every other failure. Set, or left out, together with `code`.
  std::optional<std::uint16_t> status() const noexcept { return status_; }

  // Creates the exception instance. Attached thread only. Returns a new reference and never
  // nullptr: if the instance itself cannot be made (no memory), the exception that prevented
  // it is returned instead, so the caller always has an outcome to deliver. Leaves no
  // exception set.
  PyObject* materialise() const;

  // Sets the exception as the raised one and returns nullptr, for `return e.raise();`.
  PyObject* raise() const;

 private:
  std::string message_;
  std::string wire_code_;
  std::optional<std::uint16_t> status_;
  CodeAttr code_attr_;
  ErrorFamily family_ = ErrorFamily::Plain;
};

// Maps a core error. Callable on any thread, attached or not: whether `code` will be set is
// decided here by the lifecycle check (no `code` once the interpreter is going away).
PendingControlError to_pyerr(const quarlo::ControlError& error);

// The outcome of a reply or event that arrives after the interpreter began to go away.
PendingControlError interpreter_gone();

// Module initialisation step: registers the class as `ControlError` on `module` (borrowed), and
// its subclasses under their names. 0, or -1 with an exception set.
int add_control_error(PyObject* module);

}  // namespace quarlo::python
