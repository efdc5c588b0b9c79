// JSON values of the control protocol.
//
// nlohmann::json keeps object keys in a std::map, so every object is written with its keys in
// ascending order and a key repeated in the text keeps its last value: both are rules of the wire.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/quote.hpp"  // quoted(): most users of this header quote a value in a message

namespace quarlo {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from the network. Anything deeper is refused
// before the parser sees it, so hostile input cannot make any later recursive walk overflow.
inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON text. The error is the parser's own message (or the depth or NUL refusal).
std::expected<Json, std::string> parse_json(std::string_view text);

// The value of a JSON text with some top-level members set aside as plain strings.
struct SplitJson {
  using Strings = std::array<std::optional<std::string>, 8>;
  Strings strings;  // strings[i]: the string value of the i-th name, if the text has one
  Json rest;        // the value without those members
};

// parse_json, with the members of a top-level object named in `names` (at most 8) whose values
// are strings set aside in `strings` instead of built into the value: for a reader that wants
// them as strings anyway. A member of those names whose value is not a string stays in `rest`
// (a repeated key keeps its last value, wherever it goes). Same errors as parse_json.
std::expected<SplitJson, std::string> parse_json_split(std::string_view text, std::span<const std::string_view> names);

// Writes a value compactly: no whitespace, sorted keys, non-ASCII as itself, control characters
// escaped with lower-case hex digits. Fails only for strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_json(const Json& value);

}  // namespace quarlo
