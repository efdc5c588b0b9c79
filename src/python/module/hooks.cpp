#include "python/module/hooks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "python/futures/bridge.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "proto/control_error.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/convert.hpp"
#include "python/convert/errors.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

PyObject* convert_json(const quarlo::Json& value, bool via_text) {
  return via_text ? json_to_py_via_text(value) : json_to_py(value);
}

constexpr const char* kJsonRoundtripNames[] = {"obj", "via_text"};
constexpr ArgSpec kJsonRoundtrip{"_json_roundtrip", kJsonRoundtripNames, 1, 1};

PyObject* json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  if (!kJsonRoundtrip.parse(args, nargs, kwnames, argv)) return nullptr;
  bool via_text = false;
  if (!convert(argv[1], "via_text", via_text)) return nullptr;
  std::optional<quarlo::Json> value;
  if (!optional_json(argv[0], value)) return nullptr;
  return value ? convert_json(*value, via_text) : Py_NewRef(Py_None);
}

constexpr const char* kJsonFromTextNames[] = {"text", "via_text", "repeat"};
constexpr ArgSpec kJsonFromText{"_json_from_text", kJsonFromTextNames, 1, 1};

PyObject* json_from_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[3];
  if (!kJsonFromText.parse(args, nargs, kwnames, argv)) return nullptr;
  std::string text;
  bool via_text = false;
  std::uint64_t repeat = 1;
  if (!convert(argv[0], "text", text) || !convert(argv[1], "via_text", via_text) ||
      !convert(argv[2], "repeat", repeat)) {
    return nullptr;
  }
  auto value = quarlo::parse_json(text);
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().c_str());
    return nullptr;
  }
  Ref result = Ref::borrow(Py_None);
  for (std::uint64_t i = 0; i < repeat; ++i) {
    result = Ref(convert_json(*value, via_text));
    if (!result) return nullptr;
  }
  return result.release();
}

constexpr const char* kToPyerrNames[] = {"kind", "text", "code", "status", "timeout_ms"};
constexpr ArgSpec kToPyerr{"_to_pyerr_demo", kToPyerrNames, 1, 2};

PyObject* to_pyerr_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[5];
  if (!kToPyerr.parse(args, nargs, kwnames, argv)) return nullptr;
  std::string kind;
  std::string text;
  std::optional<std::string> code;
  std::uint16_t status = 0;
  std::uint64_t timeout_ms = 0;
  if (!convert(argv[0], "kind", kind) || !convert(argv[1], "text", text) ||
      !convert(argv[2], "code", code) || !convert(argv[3], "status", status) ||
      !convert(argv[4], "timeout_ms", timeout_ms)) {
    return nullptr;
  }
  std::optional<quarlo::ControlError> error;
  if (kind == "rejected") {
    const auto wire = quarlo::code_from_wire(code.value_or(""));
    if (!wire) {
      PyErr_SetString(PyExc_ValueError, "unknown error code");
      return nullptr;
    }
    error = quarlo::ControlError::rejected(*wire, text);
  } else if (kind == "unauthorized") {
    error = quarlo::ControlError::unauthorized(status);
  } else if (kind == "handshake") {
    error = quarlo::ControlError::handshake(text);
  } else if (kind == "closed") {
    error = quarlo::ControlError::closed();
  } else if (kind == "timeout") {
    error = quarlo::ControlError::timeout(quarlo::saturating_millis(timeout_ms));
  } else if (kind == "websocket") {
    error = quarlo::ControlError::websocket(text);
  } else if (kind == "serialization") {
    error = quarlo::ControlError::serialization(text);
  } else if (kind == "configuration") {
    error = quarlo::ControlError::configuration(text);
  } else if (kind == "interpreter_gone") {
    return interpreter_gone().materialise();
  } else {
    PyErr_SetString(PyExc_ValueError, "unknown error kind");
    return nullptr;
  }
  return to_pyerr(*error).materialise();
}

constexpr const char* kParseDemoNames[] = {"verb", "code", "ban"};
constexpr ArgSpec kParseDemo{"_parse_demo", kParseDemoNames, 1, 2};

// The converted arguments of _parse_demo as a tuple (verb, code, ban). `argv` borrowed.
PyObject* parse_demo_result(PyObject* const* argv) {
  std::string verb;
  std::optional<std::uint16_t> code;
  bool ban = false;
  if (!convert(argv[0], "verb", verb) || !convert(argv[1], "code", code) ||
      !convert(argv[2], "ban", ban)) {
    return nullptr;
  }
  Ref code_obj(code ? PyLong_FromLong(*code) : Py_NewRef(Py_None));
  if (!code_obj) return nullptr;
  return Py_BuildValue("(s#OO)", verb.data(), static_cast<Py_ssize_t>(verb.size()), code_obj.get(),
                       ban ? Py_True : Py_False);
}

PyObject* parse_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[3];
  if (!kParseDemo.parse(args, nargs, kwnames, argv)) return nullptr;
  return parse_demo_result(argv);
}

// The same parameters, through the tuple/dict calling convention of constructors.
constexpr ArgSpec kParseDemoTuple{"_parse_demo_tuple", kParseDemoNames, 1, 2};

PyObject* parse_demo_tuple(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* argv[3];
  if (!kParseDemoTuple.parse(args, kwargs, argv)) return nullptr;
  return parse_demo_result(argv);
}

PyObject* to_python(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_python(bool b) { return PyBool_FromLong(b); }
PyObject* to_python(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_python(std::uint16_t v) { return PyLong_FromLong(v); }
template <typename T>
PyObject* to_python(const std::optional<T>& v) {
  return v ? to_python(*v) : Py_NewRef(Py_None);
}

// Converts `value` as a parameter named "value" of the given kind; returns the C++ result
// back as a Python object.
template <typename T>
PyObject* convert_as(PyObject* value) {
  T out{};
  if (!convert(value, "value", out)) return nullptr;
  return to_python(out);
}

constexpr const char* kConvertDemoNames[] = {"kind", "value"};
constexpr ArgSpec kConvertDemo{"_convert_demo", kConvertDemoNames, 2, 2};

PyObject* convert_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  if (!kConvertDemo.parse(args, nargs, kwnames, argv)) return nullptr;
  std::string kind;
  if (!convert(argv[0], "kind", kind)) return nullptr;
  PyObject* value = argv[1];  // borrowed
  if (kind == "str") return convert_as<std::string>(value);
  if (kind == "optional_str") return convert_as<std::optional<std::string>>(value);
  if (kind == "bool") return convert_as<bool>(value);
  if (kind == "u16") return convert_as<std::uint16_t>(value);
  if (kind == "optional_u16") return convert_as<std::optional<std::uint16_t>>(value);
  if (kind == "u32") return convert_as<std::uint32_t>(value);
  if (kind == "u64") return convert_as<std::uint64_t>(value);
  if (kind == "i64") return convert_as<std::int64_t>(value);
  PyErr_SetString(PyExc_ValueError, "unknown conversion kind");
  return nullptr;
}

// _sleep_demo(ms, value=None, fail=None): a future that completes on the runtime after `ms`
// milliseconds with `value` (through the JSON conversion), or with a ControlError of kind
// Closed when `fail` is "closed", or with the bridge's fault when `fail` is "fault".
constexpr const char* kSleepDemoNames[] = {"ms", "value", "fail"};
constexpr ArgSpec kSleepDemo{"_sleep_demo", kSleepDemoNames, 1, 3};

PyObject* sleep_demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[3];
  if (!kSleepDemo.parse(args, nargs, kwnames, argv)) return nullptr;
  std::uint32_t ms = 0;
  std::optional<std::string> fail;
  std::optional<quarlo::Json> value;
  if (!convert(argv[0], "ms", ms) || !optional_json(argv[1], value) || !convert(argv[2], "fail", fail)) {
    return nullptr;
  }
  auto body = [](std::uint32_t delay, std::optional<quarlo::Json> result,
                 std::optional<std::string> failure) -> boost::asio::awaitable<Outcome> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(delay));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (failure == "closed") co_return outcome_error(to_pyerr(quarlo::ControlError::closed()));
    if (failure == "fault") throw std::runtime_error("demo fault");
    co_return result ? outcome_json(std::move(*result)) : outcome_none();
  };
  return spawn_awaitable(body(ms, std::move(value), std::move(fail)));
}

// _dropped_reply(): a command future whose handler its transport lets go without calling it.
PyObject* dropped_reply(PyObject*, PyObject*) {
  return reply_awaitable([](ReplyHandler done) { auto dropped = std::move(done); });
}

PyMethodDef hook_defs[] = {
    {"_dropped_reply", dropped_reply, METH_NOARGS,
     QUARLO_DOC("_dropped_reply($module, /)",
                "A command's future whose reply handler is dropped uncalled.")},
    {"_sleep_demo", as_method<sleep_demo>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_sleep_demo($module, /, ms, value=None, fail=None)",
                "A future completed on the runtime after ms milliseconds with value (or a failure).")},
    {"_json_roundtrip", as_method<json_roundtrip>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_json_roundtrip($module, /, obj, *, via_text=False)",
                "optional_json(obj), then json_to_py (or its text path) of the value; None for\n"
                "no value.")},
    {"_json_from_text", as_method<json_from_text>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_json_from_text($module, /, text, *, via_text=False, repeat=1)",
                "Reads text with the core's JSON reader and converts the value `repeat` times\n"
                "with json_to_py (or its text path); returns the last result.")},
    {"_to_pyerr_demo", as_method<to_pyerr_demo>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_to_pyerr_demo($module, /, kind, text='', *, code=None, status=0, timeout_ms=0)",
                "The exception to_pyerr makes of a core error of the given kind.")},
    {"_parse_demo", as_method<parse_demo>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_parse_demo($module, /, verb, code=None, *, ban=False)",
                "Parses and converts its arguments as a method would; returns them as a tuple.")},
    {"_parse_demo_tuple", as_method<parse_demo_tuple>(),
     METH_VARARGS | METH_KEYWORDS,
     QUARLO_DOC("_parse_demo_tuple($module, /, verb, code=None, *, ban=False)",
                "_parse_demo through the tuple/dict calling convention.")},
    {"_convert_demo", as_method<convert_demo>(), METH_FASTCALL | METH_KEYWORDS,
     QUARLO_DOC("_convert_demo($module, /, kind, value)",
                "Converts value as a parameter named 'value' of the given kind.")},
    {nullptr, nullptr, 0, nullptr},
};

// The hooks use the runtime, the bridge and the exception classes of quarlo_control, which its
// initialisation sets up: importing it first makes them ready whoever loads this module.
int hooks_exec(PyObject* /*module*/) {
  Ref quarlo_control(PyImport_ImportModule("quarlo_control"));
  return quarlo_control ? 0 : -1;
}

PyModuleDef_Slot hook_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(hooks_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

PyModuleDef hooks_module = {
    PyModuleDef_HEAD_INIT,
    kHooksModuleName,  // m_name
    "Test hooks of quarlo_control: not part of its API.",
    0,          // m_size: no per-module state
    hook_defs,  // m_methods
    hook_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace quarlo::python

PyMODINIT_FUNC PyInit__quarlo_control_testing(void) {
  return PyModuleDef_Init(&quarlo::python::hooks_module);
}
