#include "proto/json.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace quarlo {

namespace {

namespace bjson = boost::json;
using boost::system::error_code;

// Builds the value straight from the events of Boost.JSON's reader, in about half the time
// nlohmann's own parser takes for the same tree; the value is the one that parser would make: a
// repeated key keeps its last value, a non-negative integer is unsigned, a negative one signed,
// an integer too large for 64 bits is a double, a number too large for a double is refused.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Json take() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(error_code&) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_string_part(bjson::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bjson::string_view s, std::size_t, error_code&) {
    if (part_.empty()) {
      place(Json(std::string(s.data(), s.size())));
    } else {
      part_.append(s.data(), s.size());
      place(Json(std::exchange(part_, std::string())));
    }
    return true;
  }
  bool on_key_part(bjson::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bjson::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(bjson::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bjson::string_view text, error_code&) {
    // "-0" is signed too.
    if (i < 0 || (!text.empty() && text.front() == '-')) {
      place(Json(static_cast<Json::number_integer_t>(i)));
    } else {
      place(Json(static_cast<Json::number_unsigned_t>(i)));
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bjson::string_view, error_code&) {
    place(Json(static_cast<Json::number_unsigned_t>(u)));
    return true;
  }
  bool on_double(double d, bjson::string_view, error_code& ec) {
    if (!std::isfinite(d)) {
      ec = bjson::error::exponent_overflow;
      return false;
    }
    place(Json(d));
    return true;
  }
  bool on_bool(bool b, error_code&) {
    place(Json(b));
    return true;
  }
  bool on_null(error_code&) {
    place(Json(nullptr));
    return true;
  }
  bool on_comment_part(bjson::string_view, error_code&) { return true; }
  bool on_comment(bjson::string_view, error_code&) { return true; }

 private:
  // Puts `value` where the text has it: the whole document, the next element of the array
  // being read, or the member of the object being read under the key just read.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    auto [at, inserted] = members.insert_or_assign(std::exchange(key_, std::string()), std::move(value));
    return &at->second;
  }

  Json root_;
  std::vector<Json*> open_;  // the arrays and objects being read, outermost first
  std::string key_;          // the key of the member being read
  std::string part_;         // a string read in parts
};

// Depth of the deepest array/object nesting in `text`, stopping early once `limit` is passed.
// Brackets inside strings do not count. The text need not be valid JSON: the parser judges that.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would accept "[1]\0anything" as [1].
  // JSON has no place for a raw NUL (inside a string it must be escaped), so any text holding one
  // is refused here.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  }
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // A byte order mark is skipped, as JSON readers may.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bjson::parse_options options;
  options.max_depth = kMaxJsonDepth;  // checked above already; the reader checks it again
  options.numbers = bjson::number_precision::precise;
  bjson::basic_parser<ValueBuilder> reader(options);
  error_code ec;
  const std::size_t used = reader.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bjson::error::extra_data;
  if (ec) return std::unexpected(ec.message() + " at offset " + std::to_string(used));
  return reader.handler().take();
}

std::expected<std::string, std::string> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quarlo
