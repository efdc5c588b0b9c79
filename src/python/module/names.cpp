#include "python/module/names.hpp"

#include <atomic>

#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

std::atomic<const Names*> g_names{nullptr};

}  // namespace

const Names* names() {
  if (const Names* n = g_names.load(std::memory_order_acquire)) return n;
  auto* n = new Names();
  n->get_running_loop = PyImport_ImportModuleAttrString("asyncio", "get_running_loop");
  n->running_loop_or_none =
      n->get_running_loop ? PyImport_ImportModuleAttrString("asyncio", "_get_running_loop") : nullptr;
  n->ensure_future = n->running_loop_or_none ? PyImport_ImportModuleAttrString("asyncio", "ensure_future") : nullptr;
  n->cancelled_error = n->ensure_future ? PyImport_ImportModuleAttrString("asyncio", "CancelledError") : nullptr;
  n->is_coroutine_function =
      n->cancelled_error ? PyImport_ImportModuleAttrString("inspect", "iscoroutinefunction") : nullptr;
  PyObject** strings[] = {&n->str_create_future, &n->str_add_done_callback, &n->str_call_soon_threadsafe,
                          &n->str_cancelled,     &n->str_done,              &n->str_set_result,
                          &n->str_set_exception, &n->str_context,           &n->str_add_reader,
                          &n->str_remove_reader, &n->str_is_closed};
  const char* texts[] = {"create_future", "add_done_callback", "call_soon_threadsafe", "cancelled",
                         "done",          "set_result",        "set_exception",        "context",
                         "add_reader",    "remove_reader",     "is_closed"};
  bool ok = n->is_coroutine_function != nullptr;
  for (std::size_t i = 0; ok && i < sizeof strings / sizeof strings[0]; ++i) {
    *strings[i] = PyUnicode_InternFromString(texts[i]);
    ok = *strings[i] != nullptr;
  }
  n->context_kwnames = ok ? PyTuple_Pack(1, n->str_context) : nullptr;
  Ref loop(n->context_kwnames ? PyUnicode_InternFromString("loop") : nullptr);
  n->loop_kwnames = loop ? PyTuple_Pack(1, loop.get()) : nullptr;
  if (!n->loop_kwnames) return nullptr;  // the partial set is leaked; the caller is failing anyway
  const Names* expected = nullptr;
  if (!g_names.compare_exchange_strong(expected, n, std::memory_order_acq_rel)) {
    return expected;  // another thread won; ours is leaked (once, at most per racing thread)
  }
  return n;
}

const Names& made_names() noexcept { return *g_names.load(std::memory_order_acquire); }

bool is_true_method(PyObject* obj, PyObject* name) {
  Ref r(PyObject_CallMethodNoArgs(obj, name));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return r.get() == Py_True;
}

}  // namespace quarlo::python
