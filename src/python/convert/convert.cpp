#include "python/convert/convert.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <string_view>

#include "python/module/locks.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// The cached key strings: at most kMaxKeys keys of at most kMaxKeyLength bytes, each kept with a
// reference of the cache's own that is never released. Leaked on purpose, like module/names.hpp's
// objects: runtime threads may still convert while the process exits.
//
// Looked up for every key of every payload, on whichever thread converts, so a look-up takes no
// lock: the keys sit in an open-addressed table of twice as many slots as keys (a probe always
// meets an empty slot), and an entry, once published in its slot, never changes or goes.
// Additions are serialised by a mutex.
class KeyCache {
 public:
  static constexpr std::size_t kMaxKeys = 1024;
  static constexpr std::size_t kMaxKeyLength = 32;

  // The kept str for `key` (borrowed: it lives as long as the process), or nullptr.
  PyObject* find(std::string_view key) const noexcept {
    for (std::size_t i = slot_of(key);; i = (i + 1) & kMask) {
      const Entry* entry = slots_[i].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (entry->key == key) return entry->str;
    }
  }

  // Offers `str` for `key`: taken (the cache keeps the caller's reference) unless the cache is
  // full or keeps one already. Returns the kept str (borrowed; nullptr when the cache is full)
  // and whether `str`'s reference was taken.
  std::pair<PyObject*, bool> offer(std::string_view key, PyObject* str) QUARLO_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (std::size_t i = slot_of(key);; i = (i + 1) & kMask) {
      const Entry* entry = slots_[i].load(std::memory_order_relaxed);  // only this lock's holder stores
      if (entry != nullptr) {
        if (entry->key == key) return {entry->str, false};
        continue;
      }
      if (count_ >= kMaxKeys) return {nullptr, false};
      slots_[i].store(new Entry{std::string(key), str}, std::memory_order_release);
      ++count_;
      return {str, true};
    }
  }

 private:
  struct Entry {
    const std::string key;
    PyObject* const str;
  };
  static constexpr std::size_t kSlots = 2 * kMaxKeys;
  static constexpr std::size_t kMask = kSlots - 1;
  static_assert((kSlots & kMask) == 0, "the slot count is a power of two");

  static std::size_t slot_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key) & kMask; }

  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  Mutex mutex_;
  std::size_t count_ QUARLO_GUARDED_BY(mutex_) = 0;
};

KeyCache& key_cache() {
  static KeyCache* const cache = new KeyCache();
  return *cache;
}

// Builds the Python objects for one value. The text path writes every number held as a double
// in a form `json.loads` reads back as the same float, writes a non-finite double as null, and
// refuses a string that is not valid UTF-8; the builder follows the first two rules and, on the
// third (or on a value no JSON text holds), reports that only the text path can say what
// happens.
class DirectBuilder {
 public:
  // New reference, or nullptr: either with an exception set, or with `defer_to_text()` true
  // and no exception set.
  PyObject* build(const quarlo::Json& value) {
    using Type = quarlo::Json::value_t;
    switch (value.type()) {
      case Type::null:
        return Py_NewRef(Py_None);
      case Type::boolean:
        return PyBool_FromLong(value.get<bool>());
      case Type::number_integer:
        return PyLong_FromLongLong(value.get<std::int64_t>());
      case Type::number_unsigned:
        return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
      case Type::number_float: {
        const double d = value.get<double>();
        return std::isfinite(d) ? PyFloat_FromDouble(d) : Py_NewRef(Py_None);
      }
      case Type::string:
        return text(value.get_ref<const std::string&>());
      case Type::array:
        return array(value.get_ref<const quarlo::Json::array_t&>());
      case Type::object:
        return object(value.get_ref<const quarlo::Json::object_t&>());
      case Type::binary:
      case Type::discarded:
        break;
    }
    defer_ = true;
    return nullptr;
  }

  bool defer_to_text() const noexcept { return defer_; }

 private:
  PyObject* text(std::string_view s) {
    PyObject* str = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!str && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      defer_ = true;
    }
    return str;
  }

  PyObject* key_text(std::string_view s) {
    PyObject* str = key_str(s);
    if (!str && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      defer_ = true;
    }
    return str;
  }

  PyObject* array(const quarlo::Json::array_t& items) {
    if (Py_EnterRecursiveCall(" while converting a JSON array")) return nullptr;
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (list) {
      Py_ssize_t i = 0;
      for (const auto& item : items) {
        PyObject* converted = build(item);  // new reference
        if (!converted) {
          list = Ref();
          break;
        }
        PyList_SET_ITEM(list.get(), i++, converted);  // steals `converted`; the list is ours alone
      }
    }
    Py_LeaveRecursiveCall();
    return list.release();
  }

  PyObject* object(const quarlo::Json::object_t& members) {
    if (Py_EnterRecursiveCall(" while converting a JSON object")) return nullptr;
    // The members come in ascending key order, the order in which `loads` would insert them.
    Ref dict(PyDict_New());
    if (dict) {
      for (const auto& [key, member] : members) {
        Ref k(key_text(key));
        Ref v(k ? build(member) : nullptr);
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) {
          dict = Ref();
          break;
        }
      }
    }
    Py_LeaveRecursiveCall();
    return dict.release();
  }

  bool defer_ = false;
};

}  // namespace

PyObject* key_str(std::string_view key) {
  const bool cacheable = key.size() <= KeyCache::kMaxKeyLength;
  if (cacheable) {
    if (PyObject* kept = key_cache().find(key)) return Py_NewRef(kept);
  }
  PyObject* str = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
  if (!str || !cacheable) return str;
  PyUnicode_InternInPlace(&str);
  PyObject* offered = Py_NewRef(str);
  auto [kept, taken] = key_cache().offer(key, offered);
  if (taken) return str;
  Py_DECREF(offered);  // released outside the cache's lock
  if (kept == nullptr || kept == str) return str;
  Py_DECREF(str);
  return Py_NewRef(kept);
}

PyObject* json_to_py(const quarlo::Json& value) {
  DirectBuilder builder;
  if (PyObject* result = builder.build(value)) return result;
  return builder.defer_to_text() ? json_to_py_via_text(value) : nullptr;
}

PyObject* json_to_py_via_text(const quarlo::Json& value) {
  const auto text = quarlo::dump_json(value);
  if (!text) {
    PyErr_SetString(PyExc_ValueError, text.error().c_str());
    return nullptr;
  }
  Ref loads(PyImport_ImportModuleAttrString("json", "loads"));
  if (!loads) return nullptr;
  Ref str(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict"));
  if (!str) return nullptr;
  return PyObject_CallOneArg(loads.get(), str.get());
}

bool optional_json(PyObject* obj, std::optional<quarlo::Json>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  Ref dumps(PyImport_ImportModuleAttrString("json", "dumps"));
  if (!dumps) return false;
  Ref text(PyObject_CallOneArg(dumps.get(), obj));
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);  // owned by `text`
  if (!utf8) return false;
  auto parsed = quarlo::parse_json(std::string_view(utf8, static_cast<std::size_t>(size)));
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace quarlo::python
