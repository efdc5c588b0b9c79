// The listener's decision on an upgrade request. Kept out of control/server.hpp: it brings in
// Boost.Beast's HTTP types, which nothing above the listener needs.
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quarlo {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using UpgradeResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Decides an upgrade: the response to send with the upgrade (accepted) or a 401 refusal.
struct UpgradeDecision {
  bool accepted = false;
  UpgradeResponse response;
};
UpgradeDecision authorize_upgrade(const UpgradeRequest& request, UpgradeResponse response, std::string_view token);

}  // namespace quarlo
