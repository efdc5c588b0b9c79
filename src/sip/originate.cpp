#include "sip/originate.hpp"

#include <utility>

namespace quarlo::sip {

void OriginateMedia::insert_into(Json& args) const {
  if (const auto* anchored = std::get_if<Anchored>(&plan)) {
    args["media"] = true;
    put_optional(args, "profile", anchored->profile);
    put_optional(args, "ws_uri", anchored->ws_uri);
  } else if (const auto* sdp = std::get_if<Sdp>(&plan)) {
    args["sdp"] = sdp->offer;
  } else if (const auto* body = std::get_if<Body>(&plan)) {
    args["body"] = body->body;
    args["content_type"] = body->content_type;
  }
}

Json SessionTimer::to_json() const {
  Json object = Json::object();
  put_optional(object, "expires", expires);
  put_optional(object, "min_se", min_se);
  if (refresher) object["refresher"] = refresher->wire_name();
  return object;
}

void OriginateOptions::insert_into(Json& args) const {
  put_optional(args, "from", from);
  put_optional(args, "from_display", from_display);
  put_optional(args, "to_display", to_display);
  put_optional(args, "next_hop", next_hop);
  put_optional(args, "p_asserted_identity", p_asserted_identity);
  put_optional(args, "on_lost", on_lost);
  if (privacy) args["privacy"] = wire_name(*privacy);
  put_optional(args, "timeout", timeout);
  put_headers(args, "headers", headers);
  put_headers(args, "vars", vars);
  if (session_timer) args["session_timer"] = session_timer->to_json();
}

void AorRing::insert_into(Json& args) const {
  if (strategy) args["strategy"] = strategy->wire_name();
  put_optional(args, "total_timeout", total_timeout);
}

Json originate_args(std::string_view channel, std::string_view to, const OriginateMedia& media,
                    const OriginateOptions& options) {
  Json args = {{"channel", channel}, {"to", to}};
  media.insert_into(args);
  options.insert_into(args);
  return args;
}

Json originate_aor_args(std::string_view channel, std::string_view aor,
                        const OriginateMedia& media, const OriginateOptions& options,
                        const AorRing& ring) {
  Json args = {{"channel", channel}, {"aor", aor}};
  media.insert_into(args);
  options.insert_into(args);
  ring.insert_into(args);
  return args;
}

Originated Originated::from_reply(const Json& result, std::string_view requested_channel) {
  return {
      .channel = string(result, "channel").value_or(std::string(requested_channel)),
      .call_id = string(result, "call_id"),
      .sip_call_id = string(result, "sip_call_id"),
  };
}

OriginatedGroup OriginatedGroup::from_reply(const Json& result,
                                            std::string_view requested_channel) {
  return {
      .channel = string(result, "channel").value_or(std::string(requested_channel)),
      .group_id = string(result, "group_id"),
      .aor = string(result, "aor"),
      .strategy = string(result, "strategy"),
      .total_timeout = unsigned_member<std::uint64_t>(result, "total_timeout"),
      .branches = sip::branches(result),
  };
}

}  // namespace quarlo::sip
