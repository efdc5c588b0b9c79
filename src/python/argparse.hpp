// The argument layer of the Python methods: a parser for vectorcall (METH_FASTCALL |
// METH_KEYWORDS) and tuple/dict calls that raises CPython's own TypeErrors, and converters that
// turn one argument into a C++ value with the binding's fixed error texts.
//
// A method is a thin wrapper: parse, convert each argument, then hand the values to the code
// that does the work.
//
//   constexpr const char* kRejectNames[] = {"code", "reason"};
//   constexpr ArgSpec kReject{"reject", kRejectNames, /*required_positional=*/1,
//                             /*positional=*/2};
//
//   PyObject* reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     PyObject* argv[2];
//     if (!kReject.parse(args, nargs, kwnames, argv)) return nullptr;
//     std::uint16_t code = 0;
//     std::optional<std::string> reason;
//     if (!convert(argv[0], "code", code) || !convert(argv[1], "reason", reason)) return nullptr;
//     ...
//   }
//
// A method without parameters is METH_NOARGS, which gives CPython's own message for surplus
// arguments; ArgSpec is for methods that take at least one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A docstring that opens with the method's text signature, so that `inspect.signature` and
// `help()` can read it: QUARLO_DOC("reject($self, code, reason=None)", "Rejects the call.").
#define QUARLO_DOC(signature, text) signature "\n--\n\n" text

namespace quarlo::python {

// A function of any calling convention (METH_FASTCALL | METH_KEYWORDS, METH_VARARGS |
// METH_KEYWORDS, ...) as the PyCFunction a PyMethodDef stores.
template <auto F>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The parameters of one function, in signature order: the positional-or-keyword parameters,
// then the keyword-only ones. In each group the required parameters come first.
class ArgSpec {
 public:
  // `function` names the function in messages ("reject" gives "reject() missing ...").
  // A malformed parameter list does not compile.
  consteval ArgSpec(const char* function, std::span<const char* const> names,
                    int required_positional, int positional, int required_keyword_only = 0)
      : function_(function),
        names_(names),
        required_positional_(required_positional),
        positional_(positional),
        required_keyword_only_(required_keyword_only) {
    const int count = static_cast<int>(names.size());
    if (count == 0 || required_positional < 0 || required_positional > positional ||
        positional > count || required_keyword_only < 0 ||
        required_keyword_only > count - positional) {
      throw "malformed ArgSpec";
    }
  }

  // Vectorcall form: `args[0 .. nargs)` are the positional arguments and `kwnames` (a tuple or
  // nullptr) names the keyword arguments that follow them in `args`. Fills `out` (one slot per
  // parameter) with borrowed references in signature order, nullptr for a parameter not given.
  // Returns false with a TypeError set, worded as CPython's Argument Clinic words it.
  [[nodiscard]] bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           std::span<PyObject*> out) const;
  // Tuple/dict form (tp_new, tp_init): `args` a tuple, `kwargs` a dict or nullptr.
  [[nodiscard]] bool parse(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const;

  std::size_t size() const noexcept { return names_.size(); }
  const char* name(std::size_t i) const noexcept { return names_[i]; }

 private:
  struct Keywords;
  bool unpack(PyObject* const* args, Py_ssize_t nargs, const Keywords& keywords,
              std::span<PyObject*> out) const;
  void unexpected_keyword(const Keywords& keywords) const;

  const char* function_;
  std::span<const char* const> names_;
  int required_positional_;
  int positional_;
  int required_keyword_only_;
};

// The closest of `candidates` to the mistyped `name`, as CPython picks its "Did you mean ...?"
// suggestions (edit distance over UTF-8 bytes, case changes costing half), or nullopt.
std::optional<std::string_view> closest_name(std::string_view name,
                                             std::span<const char* const> candidates);

// Adds the note "while processing '<name>'" to the exception being raised (if there is one).
void add_processing_note(const char* name);

// ---- Converters --------------------------------------------------------------------------
// Each takes the argument (borrowed; nullptr when it was not given, which leaves `out` at its
// default and succeeds) and the parameter's name. On failure it returns false with the
// exception set and the note "while processing '<name>'" added to it.

// Text: a str or a subclass, as UTF-8. TypeError "'<type>' object is not an instance of 'str'",
// or "'None' is not an instance of 'str'" for None.
[[nodiscard]] bool convert(PyObject* obj, const char* name, std::string& out);

// Boolean: True, False or a numpy boolean scalar; anything else, int included, is a TypeError
// "'<type>' object is not an instance of 'bool'".
[[nodiscard]] bool convert(PyObject* obj, const char* name, bool& out);

// Integers: an int or an object with __index__. A non-integer is the interpreter's own
// TypeError; a value beyond the native integer (C long, unsigned long for 64-bit unsigned
// targets) is the interpreter's own OverflowError; a value that fits the native integer but
// not the target is OverflowError "number too small to fit in target type" or "number too
// large to fit in target type".
[[nodiscard]] bool convert_signed(PyObject* obj, const char* name, std::int64_t min,
                                  std::int64_t max, std::int64_t& out);
[[nodiscard]] bool convert_unsigned(PyObject* obj, const char* name, std::uint64_t max,
                                    std::uint64_t& out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] bool convert(PyObject* obj, const char* name, T& out) {
  if (obj == nullptr) return true;
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (!convert_signed(obj, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        v)) {
      return false;
    }
    out = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    if (!convert_unsigned(obj, name, std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
  }
  return true;
}

// Optional parameter of any kind: None (or not given) means "not given" and leaves `out` empty.
template <typename T>
[[nodiscard]] bool convert(PyObject* obj, const char* name, std::optional<T>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  T value{};
  if (!convert(obj, name, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace quarlo::python
