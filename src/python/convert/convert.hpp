// Conversion between the core's JSON values and Python objects.
//
// Python sees exactly what the standard-library `json` module would give it: `json_to_py`
// yields the objects `json.loads` makes of the value's compact text, and `optional_json`
// accepts exactly what `json.dumps` accepts with its default settings.
//
// Numbers: the core holds a JSON number as a signed or unsigned 64-bit integer or a double. An
// integer beyond 64 bits, whether it comes from the wire or from Python, is held as a double
// (precision lost) and so reaches Python as a float: the text "18446744073709551616" becomes
// 1.8446744073709552e+19, where `json.loads` of that same text would give an int.
//
// All functions here need the calling thread to be attached to the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "proto/json.hpp"

namespace quarlo::python {

// The value as a new Python object (new reference), or nullptr with an exception set.
//
// Builds the objects directly from the value. The result is identical to `json_to_py_via_text`
// (the tests compare the two over tricky values and generated ones) and it is faster: about 3
// times for large payloads, 4 to 5 times for an event, 10 times and more for small replies
// (bench/json_to_py.py). Where the text form cannot be written (a string that is not
// valid UTF-8, a value no JSON text can hold) it defers to `json_to_py_via_text`, so even the
// failures are the same.
PyObject* json_to_py(const quarlo::Json& value);

// The str of an object key (new reference), or nullptr with an exception set (UnicodeDecodeError
// when `key` is not valid UTF-8). Short keys come from a process-wide cache of interned strings,
// kept for the rest of the process: the same few keys arrive in every event, and a cached one
// also carries its hash. Attached.
PyObject* key_str(std::string_view key);

// The reference conversion: writes the value as compact text with sorted keys and passes it to
// `json.loads`. New reference, or nullptr with an exception set: ValueError with the writer's
// message if the text cannot be written, otherwise whatever the import or `loads` raised.
PyObject* json_to_py_via_text(const quarlo::Json& value);

// An optional argument (`obj` borrowed; nullptr when the argument was not given) as an optional
// JSON value: absent and None give no value. Otherwise `json.dumps(obj)` is read back with the
// core's reader. Returns false with an exception set: the TypeError (or other failure) of
// `dumps`, or ValueError with the reader's message.
[[nodiscard]] bool optional_json(PyObject* obj, std::optional<quarlo::Json>& out);

}  // namespace quarlo::python
