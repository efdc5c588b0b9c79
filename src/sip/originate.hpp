// Arguments of "originate", the one verb that creates a channel rather than addressing one, and
// the readers of its reply: `Originated` for a call to a URI, `OriginatedGroup` for a call that
// rings every phone registered at an address-of-record.
//
// The command goes out in module "sip" with verb "originate", no target, and the object built
// here as its arguments. The builders check nothing: `check_originate` and the session timer's
// readers hold the rules, and return the refusal's text on failure (the binding raises it as a
// ValueError).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/frames.hpp"
#include "proto/json.hpp"
#include "sip/dial.hpp"
#include "sip/headers.hpp"
#include "sip/wire.hpp"

namespace quarlo::sip {

// The media plan of the new leg: exactly one of three.
struct OriginateMedia {
  // The server anchors the leg on its media engine.
  struct Anchored {
    std::optional<std::string> profile{};
    std::optional<std::string> ws_uri{};
  };
  // The application's own SDP offer.
  struct Sdp {
    std::string offer{};
  };
  // An arbitrary INVITE body.
  struct Body {
    std::string body{};
    std::string content_type{};
  };

  OriginateMedia(Anchored p) : plan(std::move(p)) {}  // NOLINT: implicit on purpose
  OriginateMedia(Sdp p) : plan(std::move(p)) {}       // NOLINT: implicit on purpose
  OriginateMedia(Body p) : plan(std::move(p)) {}      // NOLINT: implicit on purpose

  // Anchored: "media": true, plus "profile" and "ws_uri" when present. Sdp: "sdp". Body: "body"
  // and "content_type", both always.
  void insert_into(Json& args) const;

  std::variant<Anchored, Sdp, Body> plan;
};

struct SessionRefresherWords {
  enum Value : std::uint8_t { Uac, Uas, B2bua };
  static constexpr std::array<std::string_view, 3> kNames{"uac", "uas", "b2bua"};
};
// Which side refreshes the session timer.
using SessionRefresher = WireWord<SessionRefresherWords>;

// A session timer's parts, by the key that names each.
enum class SessionTimerKey : std::uint8_t { Expires, MinSe, Refresher };
// "expires", "min_se" or "refresher"; any other key is refused with
// "session_timer takes expires, min_se and refresher, not <quoted key>".
std::expected<SessionTimerKey, std::string> session_timer_key(std::string_view key);
// "uac", "uas" or "b2bua" in any letter case; anything else is refused with
// "session_timer refresher must be "uac", "uas" or "b2bua", not <quoted text>".
std::expected<SessionRefresher, std::string> session_refresher_of(std::string_view text);

// Present with every part absent, it still goes on the wire, as {}: the server's configuration
// then decides every part.
struct SessionTimer {
  std::optional<std::uint32_t> expires{};
  std::optional<std::uint32_t> min_se{};
  std::optional<SessionRefresher> refresher{};

  Json to_json() const;
};

// Every field optional; an absent field (or an empty list) adds nothing.
struct OriginateOptions {
  std::optional<std::string> from{};
  std::optional<std::string> from_display{};
  std::optional<std::string> to_display{};
  std::optional<std::string> next_hop{};
  std::optional<std::string> p_asserted_identity{};
  std::optional<std::string> on_lost{};
  std::optional<Privacy> privacy{};
  std::optional<std::uint64_t> timeout{};
  HeaderList headers{};
  HeaderList vars{};
  std::optional<SessionTimer> session_timer{};

  void insert_into(Json& args) const;
};

// How an address-of-record's phones ring.
struct AorRing {
  std::optional<DialStrategy> strategy{};
  std::optional<std::uint64_t> total_timeout{};  // the group's bound in seconds, 0 for none

  void insert_into(Json& args) const;
};

// "originate" to a URI: "channel", "to", then the media plan and the options.
Json originate_args(std::string_view channel, std::string_view to, const OriginateMedia& media,
                    const OriginateOptions& options);

// "originate" to an address-of-record: "channel", "aor", the media plan, the options, the ring.
Json originate_aor_args(std::string_view channel, std::string_view aor,
                        const OriginateMedia& media, const OriginateOptions& options,
                        const AorRing& ring);

// The arguments of an originate as the application gave them, before any check. The headers,
// vars and session timer are not here: the caller reads them after these checks passed.
struct OriginateArgs {
  std::string channel{};
  std::optional<std::string> to{};
  std::optional<std::string> aor{};
  std::optional<std::string> strategy{};
  std::optional<std::uint64_t> total_timeout{};
  bool media = false;
  std::optional<std::string> profile{};
  std::optional<std::string> ws_uri{};
  std::optional<std::string> sdp{};
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};
  std::optional<std::string> from_uri{};
  std::optional<std::string> from_display{};
  std::optional<std::string> to_display{};
  std::optional<std::string> next_hop{};
  std::optional<std::string> p_asserted_identity{};
  std::optional<std::string> privacy{};
  std::optional<std::uint64_t> timeout{};
  std::optional<std::string> on_lost{};
};

// A checked originate: where the call goes (a URI, or every phone registered at an
// address-of-record), its media plan and its options.
struct OriginateRequest {
  struct To {
    std::string uri{};
  };
  struct Aor {
    std::string aor{};
    AorRing ring{};
  };

  std::string channel{};
  std::variant<To, Aor> destination{To{}};
  OriginateMedia media{OriginateMedia::Anchored{}};
  OriginateOptions options{};

  bool to_aor() const noexcept { return std::holds_alternative<Aor>(destination); }
  // The command's arguments: originate_args or originate_aor_args.
  Json args() const;
};

// Checks an originate, in this order, each refusal with its own text:
//   1. the destination: exactly one of to= and aor= ("originate needs exactly one of to= and
//      aor="); strategy and total_timeout only with aor= ("originate strategy and total_timeout
//      go with aor=, not to"); the strategy "parallel" or "sequential" in any letter case;
//   2. the media plan: exactly one of media=True, sdp= and body= (content_type only with body=),
//      profile and ws_uri only with media=True; body= without content_type is application/sdp;
//   3. the privacy setting (privacy_of).
std::expected<OriginateRequest, std::string> check_originate(OriginateArgs args);

// The reply to a call to a URI.
struct Originated {
  std::string channel{};  // the requested channel id unless the result names one
  std::optional<std::string> call_id{};
  std::optional<std::string> sip_call_id{};

  // Never fails: a result that is not an object gives the requested channel and nothing else.
  static Originated from_reply(const Json& result, std::string_view requested_channel);

  bool operator==(const Originated&) const = default;
};

// The reply to a call to an address-of-record.
struct OriginatedGroup {
  std::string channel{};  // the requested channel id unless the result names one
  std::optional<std::string> group_id{};
  std::optional<std::string> aor{};
  std::optional<std::string> strategy{};
  std::optional<std::uint64_t> total_timeout{};
  std::vector<DialBranchPayload> branches{};

  // Never fails: a result that is not an object gives the requested channel and nothing else.
  static OriginatedGroup from_reply(const Json& result, std::string_view requested_channel);

  bool operator==(const OriginatedGroup&) const = default;
};

}  // namespace quarlo::sip
