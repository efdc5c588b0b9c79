/*
 * Turns ordered header pairs into the JSON object the verbs carry, and maps the privacy setting to
 * and from its wire word.
 */
#include "sip/headers.hpp"

namespace quarlo::sip {

Json headers_to_json(const HeaderList& pairs) {
  Json object = Json::object();
  // Plain assignment, so for [("X-A","1"),("X-A","2")] the object ends as {"X-A":"2"}.
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

void put_headers(Json& args, std::string_view key, const HeaderList& pairs) {
  // The key stays absent rather than becoming {}, so an empty list cannot overwrite or clear
  // anything the server would otherwise use.
  if (!pairs.empty()) args[std::string(key)] = headers_to_json(pairs);
}

std::string_view wire_name(Privacy privacy) noexcept {
  return privacy == Privacy::Restricted ? "restricted" : "allowed";
}

std::expected<Privacy, std::string> privacy_of(std::string_view context, std::string_view text) {
  if (text == "allowed") return Privacy::Allowed;
  if (text == "restricted") return Privacy::Restricted;
  // Matching is exact, so "Allowed" is refused; `context` prefixes the message, giving for example
  // "originate privacy must be ...".
  return std::unexpected(std::string(context) + " privacy must be \"allowed\" or \"restricted\", not " +
                         quarlo::quoted(text));
}

}  // namespace quarlo::sip
