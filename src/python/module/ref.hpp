// Ref: one owned (strong) reference to a Python object, released when the Ref goes away.
//
// Only for code that runs attached to the interpreter: the destructor calls Py_XDECREF.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quarlo::python {

class Ref {
 public:
  Ref() = default;
  // Steals `owned`: a new reference (or nullptr) handed over by the caller.
  explicit Ref(PyObject* owned) noexcept : obj_(owned) {}
  // Takes a new reference to the borrowed `obj`.
  static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  // Borrowed: valid while this Ref holds it.
  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Gives the reference up: the caller now owns it (a new reference).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace quarlo::python
