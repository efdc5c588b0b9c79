// The upgrade request of the outbound client, made from the control URL and the bearer token.
// Kept out of control/client.hpp: it brings in Boost.Beast's HTTP types, which nothing above the
// client needs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "proto/control_error.hpp"

namespace quarlo {

// A parsed control URL and the upgrade request to send.
struct ClientRequest {
  std::string scheme;  // as written, lower-cased
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default ("" for an unknown scheme)
  std::string target;  // path and query, "/" at least
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

// Turns the URL and the token into the upgrade request, or a Configuration error.
std::expected<ClientRequest, ControlError> build_client_request(std::string_view url, std::string_view token);

}  // namespace quarlo
