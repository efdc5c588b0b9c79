#include "sip/dial.hpp"

#include <utility>

namespace quarlo::sip {

Json Ringback::to_json() const {
  switch (kind_) {
    case Kind::Default: return true;
    case Kind::None: return false;
    case Kind::Tone: return tone_;
  }
  return nullptr;  // unreachable: every kind is handled above
}

std::optional<Ringback> Ringback::from_json(const Json& value) {
  if (value.is_string()) return tone(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? server_default() : none();
  return std::nullopt;
}

std::string_view wire_name(PeerHangup peer_hangup) noexcept {
  return peer_hangup == PeerHangup::Hold ? "hold" : "hangup";
}

Json DialTarget::to_json() const {
  return std::visit(
      Overloaded{
          [](const Uri& t) -> Json {
            if (!t.next_hop && t.headers.empty() && !t.to) return t.uri;
            Json object = {{"uri", t.uri}};
            put_optional(object, "next_hop", t.next_hop);
            put_optional(object, "to", t.to);
            put_headers(object, "headers", t.headers);
            return object;
          },
          // Never a next_hop: each branch routes over its own contact's flow.
          [](const Aor& t) -> Json {
            Json object = {{"aor", t.aor}};
            put_optional(object, "to", t.to);
            put_headers(object, "headers", t.headers);
            return object;
          },
      },
      form);
}

void DialOptions::insert_into(Json& args) const {
  if (strategy) args["strategy"] = strategy->wire_name();
  put_optional(args, "timeout", timeout);
  put_headers(args, "headers", headers);
  put_optional(args, "profile", profile);
  put_optional(args, "from", from);
  put_optional(args, "from_display", from_display);
  put_optional(args, "p_asserted_identity", p_asserted_identity);
  if (privacy) args["privacy"] = wire_name(*privacy);
  if (on_answer) {
    args["on_answer"] = on_answer->wire_name();
    // A connecting dial's caller hears the phones' own ringing: only a bridge carries a ringback.
    if (on_answer->is_bridge() && on_answer->ringback()) {
      args["ringback"] = on_answer->ringback()->to_json();
    }
  }
}

Json RouteTarget::to_json() const {
  if (!next_hop && headers.empty() && !timeout && !reroute_after_progress) return uri;
  Json object = {{"uri", uri}};
  put_optional(object, "next_hop", next_hop);
  put_headers(object, "headers", headers);
  put_optional(object, "timeout", timeout);
  if (reroute_after_progress) object["reroute_after_progress"] = true;
  return object;
}

Json dial_args(const std::vector<DialTarget>& targets, const DialOptions& options) {
  Json list = Json::array();
  for (const auto& target : targets) list.push_back(target.to_json());
  Json args = {{"targets", std::move(list)}};
  options.insert_into(args);
  return args;
}

Json cancel_dial_args(const std::optional<std::string>& reason) {
  Json args = Json::object();
  put_optional(args, "reason", reason);
  return args;
}

Json route_args(const std::vector<RouteTarget>& targets, const std::optional<std::string>& strategy,
                const HeaderList& headers) {
  Json list = Json::array();
  for (const auto& target : targets) list.push_back(target.to_json());
  Json args = {{"targets", std::move(list)}};
  put_optional(args, "strategy", strategy);
  put_headers(args, "headers", headers);
  return args;
}

Json bridge_args(std::string_view with_channel, std::optional<PeerHangup> on_peer_hangup) {
  Json args = {{"with", with_channel}};
  if (on_peer_hangup) args["on_peer_hangup"] = wire_name(*on_peer_hangup);
  return args;
}

Json unbridge_args(const std::optional<std::string>& reason) {
  Json args = Json::object();
  put_optional(args, "reason", reason);
  return args;
}

std::vector<DialBranchPayload> branches(const Json& result) {
  std::vector<DialBranchPayload> out;
  if (!result.is_object()) return out;
  auto it = result.find("branches");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (auto branch = DialBranchPayload::decode(element)) out.push_back(std::move(*branch));
  }
  return out;
}

Dialing Dialing::from_reply(const Json& result, std::string_view own_channel) {
  Dialing d;
  d.channel = string(result, "channel").value_or(std::string(own_channel));
  d.targets = unsigned_member<std::uint64_t>(result, "targets");
  d.strategy = string(result, "strategy");
  d.timeout = unsigned_member<std::uint32_t>(result, "timeout");
  d.on_answer = string(result, "on_answer");
  d.group_id = string(result, "group_id");
  d.total_timeout = unsigned_member<std::uint32_t>(result, "total_timeout");
  if (result.is_object()) {
    auto it = result.find("ringback");
    if (it != result.end()) d.ringback = Ringback::from_json(*it);
  }
  d.branches = sip::branches(result);
  return d;
}

}  // namespace quarlo::sip
