// Arguments of the verbs that ring, route and join legs ("dial", "cancel_dial", "route",
// "bridge", "unbridge") and the reader of a dial's reply. Also home of `DialStrategy` and
// `branches`, which the originate family shares.
//
// The builders are pure: they copy what they need from the records into the JSON object they
// return and never fail. The verbs themselves go out through the call handle's generic path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/frames.hpp"
#include "proto/json.hpp"
#include "sip/headers.hpp"
#include "sip/wire.hpp"

namespace quarlo::sip {

struct DialStrategyWords {
  enum Value : std::uint8_t { Parallel, Sequential };
  static constexpr std::array<std::string_view, 2> kNames{"parallel", "sequential"};
};
// Ring every branch at once, or one after the other.
using DialStrategy = WireWord<DialStrategyWords>;

// What a bridging dial's caller hears while the phones alert.
class Ringback {
 public:
  enum class Kind : std::uint8_t { Default, None, Tone };

  // The server's own ringback.
  static Ringback server_default() { return Ringback(Kind::Default, {}); }
  // Silence.
  static Ringback none() { return Ringback(Kind::None, {}); }
  // A preset name ("ringback_eu") or a cadence ("425/1000,0/4000*inf"), passed through unchecked.
  static Ringback tone(std::string text) { return Ringback(Kind::Tone, std::move(text)); }

  Kind kind() const noexcept { return kind_; }

  // true for the default, false for none, the tone text as a string.
  Json to_json() const;
  // The reverse of `to_json`; any other JSON value is no ringback at all.
  static std::optional<Ringback> from_json(const Json& value);

  bool operator==(const Ringback&) const = default;

 private:
  Ringback(Kind kind, std::string text) : kind_(kind), tone_(std::move(text)) {}

  Kind kind_;
  std::string tone_;
};

// What happens when a phone answers: Connect joins it to the still unanswered caller; Bridge
// bridges it to a caller that is already answered and anchored, optionally playing a ringback
// to that caller meanwhile.
class OnAnswer {
 public:
  static OnAnswer connect() { return OnAnswer(false, std::nullopt); }
  static OnAnswer bridge(std::optional<Ringback> ringback = std::nullopt) {
    return OnAnswer(true, std::move(ringback));
  }

  bool is_bridge() const noexcept { return bridge_; }
  // Always none for Connect.
  const std::optional<Ringback>& ringback() const noexcept { return ringback_; }
  // "connect" or "bridge".
  std::string_view wire_name() const noexcept { return bridge_ ? "bridge" : "connect"; }

 private:
  OnAnswer(bool bridge, std::optional<Ringback> ringback)
      : bridge_(bridge), ringback_(std::move(ringback)) {}

  bool bridge_;
  std::optional<Ringback> ringback_;
};

// What a bridged leg does when its partner leaves: tear down, or stay up held and owned.
enum class PeerHangup : std::uint8_t { Hangup, Hold };

// "hangup" or "hold".
std::string_view wire_name(PeerHangup peer_hangup) noexcept;

// One target of a dial. "to" is the branch's called party (its To URI); the target's URI stays
// the Request-URI. A target's headers apply to its own INVITEs only.
struct DialTarget {
  // Dialled as written and resolved by DNS; next_hop steers egress.
  struct Uri {
    std::string uri{};
    std::optional<std::string> next_hop{};
    HeaderList headers{};
    std::optional<std::string> to{};
  };
  // Forked to every contact registered at the address-of-record, each over its own flow.
  struct Aor {
    std::string aor{};
    HeaderList headers{};
    std::optional<std::string> to{};
  };

  DialTarget(Uri target) : form(std::move(target)) {}  // NOLINT: implicit on purpose
  DialTarget(Aor target) : form(std::move(target)) {}  // NOLINT: implicit on purpose

  // A URI target with nothing but its uri is the bare string; any other target is an object.
  Json to_json() const;

  std::variant<Uri, Aor> form;
};

// The options of one dial; an absent field adds nothing.
struct DialOptions {
  std::optional<DialStrategy> strategy{};
  std::optional<std::uint32_t> timeout{};  // ring timeout, seconds
  HeaderList headers{};                    // applied to every branch; empty = absent
  std::optional<std::string> profile{};    // media profile anchoring both legs
  std::optional<std::string> from{};
  std::optional<std::string> from_display{};
  std::optional<std::string> p_asserted_identity{};
  std::optional<Privacy> privacy{};
  std::optional<OnAnswer> on_answer{};

  void insert_into(Json& args) const;
};

// One carrier attempt of a route.
struct RouteTarget {
  std::string uri{};
  std::optional<std::string> next_hop{};
  HeaderList headers{};
  // Bounds the wait for this target to show progress (a 101-199), seconds.
  std::optional<std::uint32_t> timeout{};
  // A target that has shown progress may still be rerouted past its timeout.
  bool reroute_after_progress = false;

  // The bare uri string when nothing else is set; otherwise an object.
  Json to_json() const;
};

// "dial": {"targets": [...]} plus the options.
Json dial_args(const std::vector<DialTarget>& targets, const DialOptions& options);

// "cancel_dial": {"reason": reason} or {}.
Json cancel_dial_args(const std::optional<std::string>& reason);

// "route": {"targets": [...]}, plus "strategy" (the text as given) and "headers" when given.
Json route_args(const std::vector<RouteTarget>& targets, const std::optional<std::string>& strategy,
                const HeaderList& headers);

// "bridge": {"with": other channel id}, plus "on_peer_hangup" when given.
Json bridge_args(std::string_view with_channel, std::optional<PeerHangup> on_peer_hangup);

// "unbridge": {"reason": reason} or {}.
Json unbridge_args(const std::optional<std::string>& reason);

// The branches of a dial or originate reply: the "branches" array of `result`, each element read
// as a `DialBranchPayload` in order. Elements that do not read are skipped; a missing or
// non-array "branches" gives none.
std::vector<DialBranchPayload> branches(const Json& result);

// The reply of a dial. Each field is read on its own; a member of the wrong type is absent.
struct Dialing {
  std::string channel{};                   // the call's own channel id when not a string
  std::optional<std::uint64_t> targets{};  // branches the server resolved
  std::optional<std::string> strategy{};
  std::optional<std::uint32_t> timeout{};
  // Present on a bridging dial's reply, which also carries the fields below it.
  std::optional<std::string> on_answer{};
  std::optional<std::string> group_id{};
  std::optional<std::uint32_t> total_timeout{};
  std::optional<Ringback> ringback{};
  std::vector<DialBranchPayload> branches{};

  // Never fails: a result that is not an object gives `own_channel` and nothing else.
  static Dialing from_reply(const Json& result, std::string_view own_channel);

  bool operator==(const Dialing&) const = default;
};

}  // namespace quarlo::sip
