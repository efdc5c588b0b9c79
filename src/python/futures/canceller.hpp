// The done callback every awaitable operation's future carries: a cancelled future cancels the
// operation's body at its next suspension point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/futures/operation.hpp"

namespace quarlo::python {

// A new canceller for `op` (new reference), or nullptr with an exception set. It holds `op`
// weakly: a finished operation is not kept alive by its future. Attached.
PyObject* make_canceller(const std::shared_ptr<Operation>& op);

}  // namespace quarlo::python
