#include "python/errors.hpp"

#include <atomic>

#include "python/lifecycle.hpp"
#include "python/ref.hpp"

namespace quarlo::python {

namespace {

constexpr const char kControlErrorDoc[] =
    "Raised when a control command is rejected (carrying a stable `.code`) or the connection "
    "fails.";

// Strong reference, never released: the class is shared by every use in the process.
std::atomic<PyObject*> control_error_class{nullptr};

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

PyObject* PendingControlError::materialise() const {
  PyObject* cls = control_error_type();  // borrowed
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

PendingControlError to_pyerr(const quarlo::ControlError& error) {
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

PendingControlError interpreter_gone() {
  return {"the Python interpreter shut down while this command was in flight",
          PendingControlError::CodeAttr::Absent};
}

int add_control_error(PyObject* module) {
  PyObject* cls = control_error_type();  // borrowed
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "ControlError", cls);
}

}  // namespace quarlo::python
