// The test hooks: internal functions that expose the conversion, argument and bridge layers to
// the Python tests. They live in a private module of their own, `_quarlo_control_testing`, in
// the same shared object as quarlo_control (so they share its runtime and classes) and never in
// quarlo_control's namespace. Python's import system finds no file of that name: a test loads
// it from quarlo_control's file (tests/python/testhooks.py).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarlo::python {

inline constexpr const char* kHooksModuleName = "_quarlo_control_testing";

// The private module's definition; its init function is PyInit__quarlo_control_testing.
extern PyModuleDef hooks_module;

}  // namespace quarlo::python
