/*
 * Builds the "originate" command's arguments and checks them before building. `check_originate`
 * goes from the raw `OriginateArgs` to an `OriginateRequest`: first the destination, then the
 * media plan, then privacy, returning the first refusal it meets. `OriginateRequest::args` then
 * picks the URI or address-of-record builder. Both builders write the channel and destination
 * first, then the media plan, then the options, and the AoR builder adds the ring last. The reply
 * readers fall back to the requested channel id.
 */
#include "sip/originate.hpp"

#include <utility>

namespace quarlo::sip {

void OriginateMedia::insert_into(Json& args) const {
  // Tried in turn with get_if; the variant holds one plan, so one branch writes its keys.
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
  // With no part set this yields {}, which the option writer still sends.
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
  // An empty header or var list adds no key at all.
  put_headers(args, "headers", headers);
  put_headers(args, "vars", vars);
  // The test is on presence, not content, so an all-absent timer still goes out as
  // "session_timer": {}.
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

std::expected<SessionTimerKey, std::string> session_timer_key(std::string_view key) {
  if (key == "expires") return SessionTimerKey::Expires;
  if (key == "min_se") return SessionTimerKey::MinSe;
  if (key == "refresher") return SessionTimerKey::Refresher;
  return std::unexpected("session_timer takes expires, min_se and refresher, not " + quarlo::quoted(key));
}

std::expected<SessionRefresher, std::string> session_refresher_of(std::string_view text) {
  if (auto refresher = SessionRefresher::from_name(text)) return *refresher;
  return std::unexpected("session_timer refresher must be \"uac\", \"uas\" or \"b2bua\", not " + quarlo::quoted(text));
}

Json OriginateRequest::args() const {
  if (const auto* aor = std::get_if<Aor>(&destination)) {
    // The ring's strategy and total timeout travel only on this path.
    return originate_aor_args(channel, aor->aor, media, options, aor->ring);
  }
  // With only two alternatives, anything that is not Aor is To, so std::get cannot throw here.
  return originate_args(channel, std::get<To>(destination).uri, media, options);
}

std::expected<OriginateRequest, std::string> check_originate(OriginateArgs args) {
  using Refusal = std::unexpected<std::string>;
  OriginateRequest out;

  // 1. Destination.
  if (args.to.has_value() == args.aor.has_value()) return Refusal("originate needs exactly one of to= and aor=");
  // Checked before the branch below, so to= with a strategy is refused even when the strategy word
  // is invalid.
  if (args.to && (args.strategy || args.total_timeout)) {
    return Refusal("originate strategy and total_timeout go with aor=, not to");
  }
  if (args.to) {
    out.destination = OriginateRequest::To{std::move(*args.to)};
  } else {
    AorRing ring;
    if (args.strategy) {
      // An empty result means the word was not a strategy name; the refusal quotes the word as it
      // was given.
      ring.strategy = DialStrategy::from_name(*args.strategy);
      if (!ring.strategy) {
        return Refusal("originate strategy must be \"parallel\" or \"sequential\", not " + quarlo::quoted(*args.strategy));
      }
    }
    // Copied as given; 0 passes through to mean no bound.
    ring.total_timeout = args.total_timeout;
    out.destination = OriginateRequest::Aor{std::move(*args.aor), ring};
  }

  // 2. Media plan.
  static constexpr const char kOnePlan[] =
      "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)";
  if (args.media) {
    // With media=True, any of sdp, body or content_type is a conflict; content_type alone counts,
    // too.
    if (args.sdp || args.body || args.content_type) return Refusal(kOnePlan);
    out.media = OriginateMedia::Anchored{std::move(args.profile), std::move(args.ws_uri)};
  } else {
    // Neither media=True nor a plan was given.
    if (!args.sdp && !args.body) {
      return Refusal("originate needs a media plan: media=True (quarlo anchors the leg), sdp=... or body=...");
    }
    if (args.sdp) {
      // sdp= refuses both body= and content_type=, because content_type belongs only to body=.
      if (args.body || args.content_type) return Refusal(kOnePlan);
      out.media = OriginateMedia::Sdp{std::move(*args.sdp)};
    } else {
      // For example, body="v=0..." with no content_type goes out with "application/sdp".
      out.media = OriginateMedia::Body{std::move(*args.body), args.content_type.value_or("application/sdp")};
    }
    // This runs after the plan itself is chosen, so sdp= together with body= is reported as a plan
    // conflict before any profile or ws_uri complaint.
    if (args.profile || args.ws_uri) {
      return Refusal("originate profile and ws_uri go with media=True, where quarlo anchors the leg");
    }
  }

  // 3. Privacy.
  OriginateOptions& options = out.options;
  if (args.privacy) {
    // The refusal text comes from privacy_of, so it begins with "originate".
    auto privacy = privacy_of("originate", *args.privacy);
    if (!privacy) return Refusal(std::move(privacy.error()));
    options.privacy = *privacy;
  }
  options.from = std::move(args.from_uri);
  options.from_display = std::move(args.from_display);
  options.to_display = std::move(args.to_display);
  options.next_hop = std::move(args.next_hop);
  options.p_asserted_identity = std::move(args.p_asserted_identity);
  options.on_lost = std::move(args.on_lost);
  options.timeout = args.timeout;
  // The channel is taken last; it is never checked, and an empty id passes through.
  out.channel = std::move(args.channel);
  return out;
}

Originated Originated::from_reply(const Json& result, std::string_view requested_channel) {
  // Missing ids stay empty; only the channel falls back, to the requested id.
  return {
      .channel = string(result, "channel").value_or(std::string(requested_channel)),
      .call_id = string(result, "call_id"),
      .sip_call_id = string(result, "sip_call_id"),
  };
}

OriginatedGroup OriginatedGroup::from_reply(const Json& result,
                                            std::string_view requested_channel) {
  // The ring details are read back as the server reports them, not as they were requested.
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
