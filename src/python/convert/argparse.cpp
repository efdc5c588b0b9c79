#include "python/convert/argparse.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include "python/module/ref.hpp"

namespace quarlo::python {

// ---- Keywords ----------------------------------------------------------------------------

// The keyword arguments of one call, in either calling convention.
struct ArgSpec::Keywords {
  PyObject* kwnames = nullptr;        // vectorcall: tuple of names (borrowed) ...
  PyObject* const* values = nullptr;  // ... and their values, in the same order
  PyObject* dict = nullptr;           // tuple/dict call: the keyword dict (borrowed)
  Py_ssize_t count = 0;

  // Sets `value` (borrowed) to the argument named `name`, nullptr if there is none.
  // Returns false with an exception set on failure.
  bool find(const char* name, PyObject*& value) const {
    value = nullptr;
    if (dict) {
      PyObject* found = nullptr;  // new reference; the dict keeps the value alive for the call
      if (PyDict_GetItemStringRef(dict, name, &found) < 0) return false;
      value = found;
      Py_XDECREF(found);
      return true;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);  // borrowed
      if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, name)) {
        value = values[i];
        return true;
      }
    }
    return true;
  }
};

// ---- Parsing -----------------------------------------------------------------------------
//
// The checks, their order and their messages are those of CPython's _PyArg_UnpackKeywords (the
// parser behind Argument Clinic's METH_FASTCALL | METH_KEYWORDS functions) for functions without
// positional-only parameters, so a method of this module fails exactly like a built-in one.

bool ArgSpec::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) const {
  Keywords keywords;
  nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
  if (kwnames) {
    keywords.kwnames = kwnames;
    keywords.values = args + nargs;
    keywords.count = PyTuple_GET_SIZE(kwnames);
  }
  return unpack(args, nargs, keywords, out);
}

bool ArgSpec::parse(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const {
  Keywords keywords;
  if (kwargs) {
    keywords.dict = kwargs;
    keywords.count = PyDict_GET_SIZE(kwargs);
  }
  // The tuple belongs to this call: its items stay put while we read them.
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  return unpack(nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, keywords, out);
}

bool ArgSpec::unpack(PyObject* const* args, Py_ssize_t nargs, const Keywords& keywords,
                     std::span<PyObject*> out) const {
  if (out.size() != names_.size()) {
    PyErr_Format(PyExc_SystemError, "%s(): %zu argument slots for %zu parameters", function_,
                 out.size(), names_.size());
    return false;
  }
  const int maxargs = static_cast<int>(names_.size());
  const int minpos = required_positional_;
  const int maxpos = positional_;
  const int reqlimit = required_keyword_only_ ? maxpos + required_keyword_only_ : minpos;
  Py_ssize_t nkwargs = keywords.count;

  std::ranges::fill(out, nullptr);
  if (nkwargs == 0 && required_keyword_only_ == 0 && minpos <= nargs && nargs <= maxpos) {
    std::copy(args, args + nargs, out.begin());
    return true;
  }
  if (nargs + nkwargs > maxargs) {
    // "keyword " when nothing was positional, as CPython does (bpo-31229).
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)", function_,
                 maxargs, nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s", nargs + nkwargs);
    return false;
  }
  if (nargs > maxpos) {
    if (maxpos == 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", function_);
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)",
                   function_, minpos < maxpos ? "at most" : "exactly", maxpos,
                   maxpos == 1 ? "" : "s", nargs);
    }
    return false;
  }
  std::copy(args, args + nargs, out.begin());

  for (int i = static_cast<int>(nargs); i < maxargs; ++i) {
    PyObject* current = nullptr;  // borrowed
    if (nkwargs) {
      if (!keywords.find(names_[i], current)) return false;
    } else if (i >= reqlimit) {
      break;
    }
    out[i] = current;
    if (current) {
      --nkwargs;
    } else if (i < minpos || (maxpos <= i && i < reqlimit)) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", function_,
                   names_[i], i + 1);
      return false;
    }
  }

  if (nkwargs > 0) {
    // Left over: a parameter given both by position and by name, or a name we do not know.
    for (int i = 0; i < nargs; ++i) {
      PyObject* current = nullptr;  // borrowed
      if (!keywords.find(names_[i], current)) return false;
      if (current) {
        PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%d)",
                     function_, names_[i], i + 1);
        return false;
      }
    }
    unexpected_keyword(keywords);
    return false;
  }
  return true;
}

void ArgSpec::unexpected_keyword(const Keywords& keywords) const {
  // Borrowed names: items of the call's own kwnames tuple, or keys of its keyword dict (which
  // nothing else can reach while the call runs).
  auto report = [&](PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return true;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (!utf8) return true;
    const std::string_view name(utf8, static_cast<std::size_t>(size));
    if (std::ranges::any_of(names_, [&](const char* known) { return name == known; })) {
      return false;
    }
    if (const auto suggestion = closest_name(name, names_)) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() got an unexpected keyword argument '%S'. Did you mean '%.*s'?",
                   function_, keyword, static_cast<int>(suggestion->size()), suggestion->data());
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", function_,
                   keyword);
    }
    return true;
  };

  bool reported = false;
  if (keywords.dict) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;  // borrowed
    while (!reported && PyDict_Next(keywords.dict, &pos, &key, nullptr)) reported = report(key);
  } else {
    for (Py_ssize_t i = 0; !reported && i < keywords.count; ++i) {
      reported = report(PyTuple_GET_ITEM(keywords.kwnames, i));
    }
  }
  if (!reported) {
    PyErr_Format(PyExc_TypeError, "invalid keyword argument for %.200s()", function_);
  }
}

// ---- Suggestions -------------------------------------------------------------------------
//
// The same measure and limits as CPython's own suggestions for mistyped names.

namespace {

constexpr std::size_t kMaxCandidateItems = 750;
constexpr std::size_t kMaxStringSize = 40;
constexpr std::size_t kMoveCost = 2;
constexpr std::size_t kCaseCost = 1;

std::size_t substitution_cost(char a, char b) {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? kCaseCost : kMoveCost;
}

// Edit distance between `a` and `b`, or anything above `max_cost` once it is clear the
// distance exceeds it.
std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t max_cost) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
  if (a.size() > kMaxStringSize || b.size() > kMaxStringSize) return max_cost + 1;
  if (b.size() < a.size()) std::swap(a, b);
  if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;

  // One row of the matrix, updated in place: row[i] is the cost from b[:j] to a[:i+1].
  std::array<std::size_t, kMaxStringSize> row{};
  for (std::size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
  std::size_t result = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    std::size_t distance = result = j * kMoveCost;
    std::size_t minimum = SIZE_MAX;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t substitute = distance + substitution_cost(b[j], a[i]);
      distance = row[i];
      const std::size_t insert_delete = std::min(result, distance) + kMoveCost;
      result = std::min(insert_delete, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

}  // namespace

std::optional<std::string_view> closest_name(std::string_view name,
                                             std::span<const char* const> candidates) {
  if (candidates.size() >= kMaxCandidateItems) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = SIZE_MAX;
  for (const char* candidate : candidates) {
    const std::string_view item(candidate);
    if (item == name) continue;
    // No more than a third of the characters involved may change, and only a better match
    // than the best so far counts.
    const std::size_t max_distance =
        std::min((name.size() + item.size() + 3) * kMoveCost / 6, best_distance - 1);
    const std::size_t distance = levenshtein(name, item, max_distance);
    if (distance > max_distance) continue;
    if (!best || distance < best_distance) {
      best = item;
      best_distance = distance;
    }
  }
  return best;
}

// ---- Converters --------------------------------------------------------------------------

void add_processing_note(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();  // new reference
  if (!exc) return;
  Ref note(PyUnicode_FromFormat("while processing '%s'", name));
  Ref added(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
  // A note that cannot be added must not replace the error it was meant to explain.
  if (!added) PyErr_Clear();
  PyErr_SetRaisedException(exc);  // steals
}

namespace {

// Fails the conversion of `name` with the exception already set.
bool failed(const char* name) {
  add_processing_note(name);
  return false;
}

bool not_an_instance(PyObject* obj, const char* expected, const char* name) {
  Ref type_name(PyType_GetName(Py_TYPE(obj)));
  if (type_name) {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(),
                 expected);
  }
  return failed(name);
}

bool too_small_or_large(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  return false;
}

bool out_of_range(const char* message, const char* name) {
  too_small_or_large(message);
  return failed(name);
}

constexpr const char kTooSmall[] = "number too small to fit in target type";
constexpr const char kTooLarge[] = "number too large to fit in target type";

// Raises the interpreter's own OverflowError for an int that does not fit a C long.
bool beyond_native(PyObject* index, const char* name) {
  (void)PyLong_AsLong(index);
  return failed(name);
}

bool has_name(PyObject* str, const char* text) {
  return str && PyUnicode_Check(str) && PyUnicode_EqualToUTF8(str, text);
}

// numpy's boolean scalar (numpy.bool_, named numpy.bool since numpy 2), recognised by name so
// that numpy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);  // borrowed
  Ref module(PyType_GetModuleName(type));
  if (!module || !has_name(module.get(), "numpy")) {
    PyErr_Clear();
    return false;
  }
  Ref type_name(PyType_GetName(type));
  if (!type_name) {
    PyErr_Clear();
    return false;
  }
  return has_name(type_name.get(), "bool_") || has_name(type_name.get(), "bool");
}

}  // namespace

bool convert(PyObject* obj, const char* name, std::string& out) {
  if (obj == nullptr) return true;
  if (!PyUnicode_Check(obj)) {
    if (obj != Py_None) return not_an_instance(obj, "str", name);
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    return failed(name);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);  // owned by `obj`
  if (!utf8) return failed(name);                          // e.g. a lone surrogate
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* obj, const char* name, bool& out) {
  if (obj == nullptr) return true;
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (!is_numpy_bool(obj)) return not_an_instance(obj, "bool", name);
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return failed(name);
  out = truth != 0;
  return true;
}

static_assert(sizeof(long) == sizeof(std::int64_t), "the native integer is a 64-bit C long");

bool convert_signed(PyObject* obj, const char* name, std::int64_t min, std::int64_t max,
                    std::int64_t& out) {
  if (obj == nullptr) return true;
  Ref index(PyNumber_Index(obj));
  if (!index) return failed(name);
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return failed(name);
  if (overflow != 0) return beyond_native(index.get(), name);
  if (v < min) return out_of_range(kTooSmall, name);
  if (v > max) return out_of_range(kTooLarge, name);
  out = v;
  return true;
}

bool unsigned_value(PyObject* obj, std::uint64_t max, std::uint64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    if (v < 0) return too_small_or_large(kTooSmall);
    if (static_cast<std::uint64_t>(v) > max) return too_small_or_large(kTooLarge);
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  // Above LONG_MAX: only a 64-bit unsigned target reaches further, up to ULONG_MAX.
  if (overflow < 0 || max <= static_cast<std::uint64_t>(LONG_MAX)) {
    (void)PyLong_AsLong(index.get());  // the interpreter's own OverflowError
    return false;
  }
  const unsigned long u = PyLong_AsUnsignedLong(index.get());
  if (u == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (u > max) return too_small_or_large(kTooLarge);
  out = u;
  return true;
}

bool convert_unsigned(PyObject* obj, const char* name, std::uint64_t max, std::uint64_t& out) {
  if (obj == nullptr) return true;
  return unsigned_value(obj, max, out) || failed(name);
}

bool convert_at_least_one(PyObject* obj, const char* name, std::uint64_t& out) {
  if (obj == nullptr) return true;
  if (!unsigned_value(obj, UINT64_MAX, out)) return failed(name);
  if (out != 0) return true;
  PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
  return failed(name);
}

}  // namespace quarlo::python
