// SIP header lists and the calling-identity privacy setting, shared by the dial, originate and
// transfer verb families.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json.hpp"

namespace quarlo::sip {

// Ordered (name, value) pairs. Names are kept exactly as supplied (no case folding).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers object: each name mapped to its value string, pairs taken in order, so a later
// pair with the same name replaces an earlier one. An empty list gives {}.
Json headers_to_json(const HeaderList& pairs);

// Writes `args[key]` = the headers object of `pairs`, only when the list is not empty: an empty
// list is never written.
void put_headers(Json& args, std::string_view key, const HeaderList& pairs);

// Restricted asks the server to anonymise the From identity (asserting "Privacy: id") while a
// P-Asserted-Identity keeps the real identity for the trusted next hop.
enum class Privacy : std::uint8_t { Allowed, Restricted };

// "allowed" or "restricted".
std::string_view wire_name(Privacy privacy) noexcept;

// The setting named by `text`, "allowed" or "restricted" with letter case significant; anything
// else is refused with "<context> privacy must be "allowed" or "restricted", not <quoted text>".
std::expected<Privacy, std::string> privacy_of(std::string_view context, std::string_view text);

}  // namespace quarlo::sip
