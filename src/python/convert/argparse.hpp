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

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A docstring that opens with a hand-written text signature, so that `inspect.signature` and
// `help()` can read it: QUARLO_DOC("answer($self)", "Answers the call."). For a function parsed
// by an ArgSpec, write QUARLO_METHOD_DOC and its kin below instead: the signature then comes
// from the names the parser accepts.
#define QUARLO_DOC(signature, text) signature "\n--\n\n" text

// A docstring whose text signature is made from `spec` (an ArgSpec constant):
// QUARLO_METHOD_DOC(kReject, "Rejects the call.") opens with "reject($self, code, reason=None)".
// METHOD: a method (the receiver $self); FUNCTION: a module function; TYPE: a class, whose
// signature is its constructor's.
#define QUARLO_METHOD_DOC(spec, text) \
  (::quarlo::python::kSignedDoc<spec, ::quarlo::python::Receiver::Method, text>.data())
#define QUARLO_FUNCTION_DOC(spec, text) \
  (::quarlo::python::kSignedDoc<spec, ::quarlo::python::Receiver::None, text>.data())
#define QUARLO_TYPE_DOC(spec, text) \
  (::quarlo::python::kSignedDoc<spec, ::quarlo::python::Receiver::None, text>.data())

namespace quarlo::python {

// A function of any calling convention (METH_FASTCALL | METH_KEYWORDS, METH_VARARGS |
// METH_KEYWORDS, ...) as the PyCFunction a PyMethodDef stores.
template <auto F>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// A default other than None, as the text signature writes it: {"strategy", "'sequential'"}.
struct ArgDefault {
  const char* name;
  const char* text;
};

// Whether a text signature names a receiver first.
enum class Receiver { None, Method };

// The parameters of one function, in signature order: the positional-or-keyword parameters,
// then the keyword-only ones. In each group the required parameters come first. An optional
// parameter's default is None unless `defaults` says otherwise. The parser and the text
// signature (QUARLO_METHOD_DOC, ...) both read these names.
class ArgSpec {
 public:
  // `function` names the function in messages ("reject" gives "reject() missing ...").
  // A malformed parameter list does not compile.
  consteval ArgSpec(const char* function, std::span<const char* const> names,
                    int required_positional, int positional, int required_keyword_only = 0,
                    std::span<const ArgDefault> defaults = {})
      : function_(function),
        names_(names),
        required_positional_(required_positional),
        positional_(positional),
        required_keyword_only_(required_keyword_only),
        defaults_(defaults) {
    const int count = static_cast<int>(names.size());
    if (count == 0 || required_positional < 0 || required_positional > positional ||
        positional > count || required_keyword_only < 0 ||
        required_keyword_only > count - positional) {
      throw "malformed ArgSpec";
    }
    for (const ArgDefault& d : defaults) {
      const auto at = std::ranges::find_if(names, [&](const char* n) { return same(n, d.name); });
      if (at == names.end() || is_required(static_cast<std::size_t>(at - names.begin()))) {
        throw "ArgSpec default for a parameter that is not an optional one";
      }
    }
  }

  // The text signature "<function>(<receiver>, <params>)" as `inspect` reads it: positional
  // parameters, then "*" and the keyword-only ones, each optional one with its default.
  // (Defined after the class: clang evaluates them only once write_signature is complete.)
  constexpr std::size_t signature_size(Receiver receiver) const;
  template <std::size_t N>
  constexpr void signature(Receiver receiver, std::array<char, N>& out, std::size_t& at) const;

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

  static constexpr bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
  }
  constexpr bool is_required(std::size_t i) const {
    const auto pos = static_cast<std::size_t>(positional_);
    return i < static_cast<std::size_t>(required_positional_) ||
           (i >= pos && i < pos + static_cast<std::size_t>(required_keyword_only_));
  }
  template <typename Emit>
  constexpr void write_signature(Receiver receiver, Emit emit) const {
    emit(function_);
    emit("(");
    bool first = true;
    const auto separate = [&] {
      if (!first) emit(", ");
      first = false;
    };
    if (receiver == Receiver::Method) separate(), emit("$self");
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (i == static_cast<std::size_t>(positional_)) separate(), emit("*");
      separate();
      emit(names_[i]);
      if (is_required(i)) continue;
      const char* value = "None";
      for (const ArgDefault& d : defaults_) {
        if (same(d.name, names_[i])) value = d.text;
      }
      emit("=");
      emit(value);
    }
    emit(")");
  }

  const char* function_;
  std::span<const char* const> names_;
  int required_positional_;
  int positional_;
  int required_keyword_only_;
  std::span<const ArgDefault> defaults_;
};

constexpr std::size_t ArgSpec::signature_size(Receiver receiver) const {
  struct Counter {
    std::size_t* size;
    constexpr void operator()(const char* text) const {
      while (*text++) ++*size;
    }
  };
  std::size_t size = 0;
  write_signature(receiver, Counter{&size});
  return size;
}

template <std::size_t N>
constexpr void ArgSpec::signature(Receiver receiver, std::array<char, N>& out, std::size_t& at) const {
  struct Writer {
    std::array<char, N>* out;
    std::size_t* at;
    constexpr void operator()(const char* text) const {
      while (*text) (*out)[(*at)++] = *text++;
    }
  };
  write_signature(receiver, Writer{&out, &at});
}

// A string literal as a template argument (the text of a docstring).
template <std::size_t N>
struct DocText {
  consteval DocText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  char text[N];
};

// The docstring "<text signature>\n--\n\n<text>" of a function parsed by `Spec`, as static
// constant storage (see QUARLO_METHOD_DOC).
template <const ArgSpec& Spec, Receiver R, DocText Text>
inline constexpr auto kSignedDoc = [] {
  constexpr char kSeparator[] = "\n--\n\n";
  std::array<char, Spec.signature_size(R) + sizeof(kSeparator) - 1 + sizeof(Text.text)> out{};
  std::size_t at = 0;
  Spec.signature(R, out, at);
  for (const char c : std::string_view(kSeparator)) out[at++] = c;
  for (const char c : Text.text) out[at++] = c;  // with its NUL
  return out;
}();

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

// A 64-bit unsigned integer of at least 1: as above, and ValueError "<name> must be at least 1"
// for 0.
[[nodiscard]] bool convert_at_least_one(PyObject* obj, const char* name, std::uint64_t& out);

// The unsigned conversion without the note: for a value found inside a dict or a list.
[[nodiscard]] bool unsigned_value(PyObject* obj, std::uint64_t max, std::uint64_t& out);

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
