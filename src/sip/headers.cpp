#include "sip/headers.hpp"

namespace quarlo::sip {

Json headers_to_json(const HeaderList& pairs) {
  Json object = Json::object();
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

void put_headers(Json& args, std::string_view key, const HeaderList& pairs) {
  if (!pairs.empty()) args[std::string(key)] = headers_to_json(pairs);
}

std::string_view wire_name(Privacy privacy) noexcept {
  return privacy == Privacy::Restricted ? "restricted" : "allowed";
}

}  // namespace quarlo::sip
