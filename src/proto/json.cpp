#include "proto/json.hpp"

namespace quarlo {

namespace {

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
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quarlo
