#include "python/module/fault.hpp"

#include <string>

#include "python/module/ref.hpp"

namespace quarlo::python {

PyObject* fault_exception(const std::exception_ptr& e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string text = "internal fault in a quarlo_control task: " + what;
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return PyErr_GetRaisedException();
  Ref exc(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  return exc ? exc.release() : PyErr_GetRaisedException();
}

void print_exception(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) return;
  Ref hook(PyImport_ImportModuleAttrString("sys", "excepthook"));
  if (hook && hook.get() != Py_None) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Ref traceback(PyException_GetTraceback(exc));
    PyObject* args[] = {type.get(), exc, traceback ? traceback.get() : Py_None};
    Ref printed(PyObject_Vectorcall(hook.get(), args, 3, nullptr));
    if (printed) return;
    Ref failure(PyErr_GetRaisedException());  // the hook itself failed: shown below, then exc
    if (failure && !PyErr_GivenExceptionMatches(failure.get(), PyExc_SystemExit)) {
      PyErr_DisplayException(failure.get());
    }
  } else {
    PyErr_Clear();
  }
  PyErr_DisplayException(exc);
}

void print_raised_exception() {
  Ref exc(PyErr_GetRaisedException());
  if (exc) print_exception(exc.get());
}

}  // namespace quarlo::python
