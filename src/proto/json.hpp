// JSON values of the control protocol.
//
// nlohmann::json keeps object keys in a std::map, so every object is written with its keys in
// ascending order and a key repeated in the text keeps its last value: both are rules of the wire.
#pragma once

#include <expected>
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

// Writes a value compactly: no whitespace, sorted keys, non-ASCII as itself, control characters
// escaped with lower-case hex digits. Fails only for strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_json(const Json& value);

}  // namespace quarlo
