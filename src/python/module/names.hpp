// The Python objects the binding looks up by name, made once and kept for the rest of the
// process (never released): asyncio's functions and exception, inspect.iscoroutinefunction and
// the interned method and keyword names the bridge and the handler dispatch call with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarlo::python {

struct Names {
  PyObject* get_running_loop = nullptr;       // asyncio.get_running_loop
  PyObject* running_loop_or_none = nullptr;   // asyncio._get_running_loop
  PyObject* ensure_future = nullptr;          // asyncio.ensure_future
  PyObject* cancelled_error = nullptr;        // asyncio.CancelledError
  PyObject* is_coroutine_function = nullptr;  // inspect.iscoroutinefunction
  PyObject* str_create_future = nullptr;
  PyObject* str_add_done_callback = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_cancelled = nullptr;
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  PyObject* str_context = nullptr;
  PyObject* str_add_reader = nullptr;
  PyObject* str_remove_reader = nullptr;
  PyObject* str_is_closed = nullptr;
  PyObject* context_kwnames = nullptr;  // ("context",)
  PyObject* loop_kwnames = nullptr;     // ("loop",)
};

// The names, made on first use (not at import: importing asyncio then would register asyncio's
// own exit hooks in every process that merely imports the module). nullptr with an exception
// set if they cannot be made. Attached.
const Names* names();

// The names, once a call of names() has made them. Any thread.
const Names& made_names() noexcept;

// Whether `obj.<name>()` returns True; a call that raises counts as false (the error is
// cleared). Attached.
bool is_true_method(PyObject* obj, PyObject* name);

}  // namespace quarlo::python
