#include "python/convert/errors.hpp"

#include <atomic>
#include <string>
#include <string_view>

#include "python/module/lifecycle.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

constexpr const char kControlErrorDoc[] =
    "Raised when a control command is rejected (carrying a stable `.code`) or the connection "
    "fails.";

// Strong reference, never released: the class is shared by every use in the process.
std::atomic<PyObject*> control_error_class{nullptr};

constexpr const char* kSubclassNames[] = {
    nullptr,
    "quarlo_control.ReplyTimeoutError",
    "quarlo_control.ControlConnectionError",
    "quarlo_control.UpgradeRefusedError",
};
constexpr const char* kSubclassDocs[] = {
    nullptr,
    "No reply came within the reply time-out. Also a TimeoutError.",
    "The control connection is closed, or the WebSocket or transport layer failed. Also a "
    "ConnectionError.",
    "The server refused the WebSocket upgrade; `status` holds its HTTP status.",
};

// The built-in class a subclass also derives from, or nullptr.
PyObject* builtin_base(ErrorFamily family) {
  switch (family) {
    case ErrorFamily::ReplyTimeout: return PyExc_TimeoutError;
    case ErrorFamily::Connection: return PyExc_ConnectionError;
    default: return nullptr;
  }
}

std::atomic<PyObject*> subclasses[4] = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* control_error_type() {
  if (PyObject* cls = control_error_class.load(std::memory_order_acquire)) return cls;
  // Two threads may race to create it; the loser drops its own class and uses the winner's.
  // No lock of ours is held while the interpreter runs code.
  PyObject* created = PyErr_NewExceptionWithDoc("quarlo_control.ControlError", kControlErrorDoc,
                                                PyExc_Exception, nullptr);  // new reference
  if (!created) return nullptr;
  PyObject* expected = nullptr;
  if (control_error_class.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    return created;  // the static now owns it
  }
  Py_DECREF(created);
  return expected;
}

PyObject* control_error_type(ErrorFamily family) {
  if (family == ErrorFamily::Plain) return control_error_type();
  const auto index = static_cast<std::size_t>(family);
  if (PyObject* cls = subclasses[index].load(std::memory_order_acquire)) return cls;
  PyObject* base = control_error_type();
  if (!base) return nullptr;
  PyObject* extra = builtin_base(family);
  Ref bases(extra ? PyTuple_Pack(2, base, extra) : PyTuple_Pack(1, base));
  if (!bases) return nullptr;
  PyObject* created = PyErr_NewExceptionWithDoc(kSubclassNames[index], kSubclassDocs[index], bases.get(), nullptr);
  if (!created) return nullptr;
  PyObject* expected = nullptr;
  if (subclasses[index].compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  Py_DECREF(created);
  return expected;
}

PyObject* PendingControlError::materialise() const {
  PyObject* cls = control_error_type(family_);  // borrowed
  // Details such as a handshake's text come from the network and need not be UTF-8: undecodable
  // bytes become U+FFFD rather than turning the failure into a UnicodeDecodeError.
  Ref message(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()),
                                   "replace"));
  Ref instance(cls && message ? PyObject_CallOneArg(cls, message.get()) : nullptr);
  if (instance && code_attr_ != CodeAttr::Absent) {
    Ref code = code_attr_ == CodeAttr::Wire
                   ? Ref(PyUnicode_FromStringAndSize(wire_code_.data(),
                                                     static_cast<Py_ssize_t>(wire_code_.size())))
                   : Ref::borrow(Py_None);
    if (!code || PyObject_SetAttrString(instance.get(), "code", code.get()) < 0) instance = Ref();
  }
  if (instance && code_attr_ != CodeAttr::Absent) {
    Ref status = status_ ? Ref(PyLong_FromUnsignedLong(*status_)) : Ref::borrow(Py_None);
    if (!status || PyObject_SetAttrString(instance.get(), "status", status.get()) < 0) instance = Ref();
  }
  if (instance) return instance.release();
  // Could not build it: hand back what stopped us.
  if (PyObject* failure = PyErr_GetRaisedException()) return failure;  // new reference
  PyErr_NoMemory();
  return PyErr_GetRaisedException();
}

PyObject* PendingControlError::raise() const {
  PyErr_SetRaisedException(materialise());  // steals
  return nullptr;
}

namespace {

ErrorFamily family_of(quarlo::ControlErrorKind kind) {
  using Kind = quarlo::ControlErrorKind;
  switch (kind) {
    case Kind::Timeout: return ErrorFamily::ReplyTimeout;
    case Kind::Closed:
    case Kind::WebSocket: return ErrorFamily::Connection;
    case Kind::Unauthorized: return ErrorFamily::UpgradeRefused;
    default: return ErrorFamily::Plain;
  }
}

PendingControlError pending(const quarlo::ControlError& error) {
  using CodeAttr = PendingControlError::CodeAttr;
  if (!interpreter_running()) return {error.message(), CodeAttr::Absent};
  if (const auto code = error.code(); error.kind() == quarlo::ControlErrorKind::Rejected && code) {
    return {error.message(), CodeAttr::Wire, std::string(quarlo::wire_spelling(*code))};
  }
  if (error.kind() == quarlo::ControlErrorKind::Unauthorized) {
    return {error.message(), CodeAttr::None, {}, error.http_status()};
  }
  return {error.message(), CodeAttr::None};
}

}  // namespace

PendingControlError to_pyerr(const quarlo::ControlError& error) {
  return pending(error).of_family(family_of(error.kind()));
}

PendingControlError interpreter_gone() {
  return {"the Python interpreter shut down while this command was in flight",
          PendingControlError::CodeAttr::Absent};
}

int add_control_error(PyObject* module) {
  PyObject* cls = control_error_type();  // borrowed
  if (!cls || PyModule_AddObjectRef(module, "ControlError", cls) < 0) return -1;
  for (ErrorFamily family : {ErrorFamily::ReplyTimeout, ErrorFamily::Connection, ErrorFamily::UpgradeRefused}) {
    PyObject* sub = control_error_type(family);
    if (!sub) return -1;
    const std::string_view qualified = kSubclassNames[static_cast<std::size_t>(family)];
    const std::string name(qualified.substr(qualified.rfind('.') + 1));
    if (PyModule_AddObjectRef(module, name.c_str(), sub) < 0) return -1;
  }
  return 0;
}

}  // namespace quarlo::python
