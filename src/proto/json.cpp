#include "proto/json.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

  // With `names`, the top-level members of an object named there whose values are strings go to
  // `strings` instead of the value (see parse_json_split).
  void set_aside(std::span<const std::string_view> names, SplitJson::Strings* strings) {
    names_ = names;
    strings_ = strings;
  }
  Json take() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    open(place(Json::array()));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_object_begin(error_code&) {
    open(place(Json::object()));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_string_part(bjson::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bjson::string_view s, std::size_t, error_code&) {
    std::string text;
    if (part_.empty()) {
      text.assign(s.data(), s.size());
    } else {
      part_.append(s.data(), s.size());
      text = std::exchange(part_, std::string());
    }
    if (std::optional<std::string>* slot = top_level_slot()) {
      // Set aside; a value of the same key read before (a repeated key keeps its last value)
      // goes.
      root_.get_ref<Json::object_t&>().erase(key_);
      key_.clear();
      *slot = std::move(text);
    } else {
      place(Json(std::move(text)));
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
    if (depth_ == 0) {
      root_ = std::move(value);
      return &root_;
    }
    // A repeated key keeps its last value, also over a string set aside before.
    if (std::optional<std::string>* slot = top_level_slot()) slot->reset();
    Json& parent = *open_[depth_ - 1];
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    auto [at, inserted] = members.insert_or_assign(std::exchange(key_, std::string()), std::move(value));
    return &at->second;
  }

  // The slot of the member being read, when it is a top-level member set aside.
  std::optional<std::string>* top_level_slot() {
    if (strings_ == nullptr || depth_ != 1 || !root_.is_object()) return nullptr;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == key_) return &(*strings_)[i];
    }
    return nullptr;
  }

  void open(Json* container) { open_[depth_++] = container; }

  Json root_;
  // The arrays and objects being read, outermost first: never more than the depth limit, which
  // is checked before the reader starts.
  std::array<Json*, kMaxJsonDepth + 1> open_;
  std::size_t depth_ = 0;
  std::string key_;   // the key of the member being read
  std::string part_;  // a string read in parts
  // What parse_json_split sets aside, when it does.
  std::span<const std::string_view> names_;
  SplitJson::Strings* strings_ = nullptr;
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

// Reads `text` with `reader`; the error as parse_json words it.
std::expected<void, std::string> read_into(std::string_view text, bjson::basic_parser<ValueBuilder>& reader) {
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
  error_code ec;
  const std::size_t used = reader.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bjson::error::extra_data;
  if (ec) return std::unexpected(ec.message() + " at offset " + std::to_string(used));
  return {};
}

bjson::parse_options reader_options() {
  bjson::parse_options options;
  options.max_depth = kMaxJsonDepth;  // checked before reading already; the reader checks it again
  options.numbers = bjson::number_precision::precise;
  return options;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  bjson::basic_parser<ValueBuilder> reader(reader_options());
  if (auto read = read_into(text, reader); !read) return std::unexpected(std::move(read.error()));
  return reader.handler().take();
}

std::expected<SplitJson, std::string> parse_json_split(std::string_view text, std::span<const std::string_view> names) {
  SplitJson split;
  if (names.size() > split.strings.size()) return std::unexpected(std::string("too many members to set aside"));
  bjson::basic_parser<ValueBuilder> reader(reader_options());
  reader.handler().set_aside(names, &split.strings);
  if (auto read = read_into(text, reader); !read) return std::unexpected(std::move(read.error()));
  split.rest = reader.handler().take();
  return split;
}

std::expected<std::string, std::string> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quarlo
