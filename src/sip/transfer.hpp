// Arguments of the transfer verbs: "refer" (blind transfer), "accept_refer" (dialing modes and
// controller mode), "reject_refer", "complete_refer" and "replace_peer".
//
// Every builder starts from an empty object and adds only what is given; none fails. The rules
// that pick a form from what the application gave return the refusal's text on failure (the
// binding raises it as a ValueError).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "proto/json.hpp"
#include "sip/headers.hpp"

namespace quarlo::sip {

// Whom a transfer dials.
struct TransferTarget {
  struct Uri {
    std::string uri{};
  };
  // Every contact registered at the address-of-record, each over the flow its phone registered
  // on; the first to answer is kept and the rest are cancelled.
  struct Aor {
    std::string aor{};
  };

  TransferTarget(Uri target) : form(std::move(target)) {}  // NOLINT: implicit on purpose
  TransferTarget(Aor target) : form(std::move(target)) {}  // NOLINT: implicit on purpose

  // A URI is always the bare string; an AoR always the object {"aor": ...}.
  Json to_json() const;

  std::variant<Uri, Aor> form;
};

// The target of a transfer given as a URI or as aor=: neither gives none, one gives that form,
// both are refused with "<context> takes a target URI or aor=, not both".
std::expected<std::optional<TransferTarget>, std::string> transfer_target_of(
    std::string_view context, const std::optional<std::string>& uri, const std::optional<std::string>& aor);

// replace_peer's target: as transfer_target_of, and one of the two is required ("replace_peer
// requires a target URI or aor=").
std::expected<TransferTarget, std::string> replacement_target(const std::optional<std::string>& uri,
                                                              const std::optional<std::string>& aor);

// The calling identity and routing of the leg a transfer dials; an absent field adds nothing.
struct TransferDial {
  HeaderList headers{};  // empty = absent
  std::optional<std::string> next_hop{};
  std::optional<std::string> from{};
  std::optional<std::string> from_display{};
  std::optional<std::string> p_asserted_identity{};
  // A number policy configured on the server, or one number format ("e164", "plain", ...). The
  // server refuses the two together; both are sent when both are set.
  std::optional<std::string> number_policy{};
  std::optional<std::string> format{};
  std::optional<Privacy> privacy{};

  void insert_into(Json& args) const;
};

// "refer": {"to": to}.
Json refer_args(std::string_view to);

// "accept_refer" in a dialing mode: "target", "mode" (the text as given, unchecked) and
// "profile" when given, plus the keys of `dial`.
Json accept_refer_dialing_args(const std::optional<TransferTarget>& target,
                               const std::optional<std::string>& mode,
                               const std::optional<std::string>& profile,
                               const TransferDial& dial);

// What accept_refer was given, before its mode is decided.
struct AcceptReferArgs {
  std::optional<std::string> target{};
  std::optional<std::string> mode{};
  std::optional<std::string> profile{};
  std::optional<std::string> aor{};
  std::optional<std::uint32_t> timeout{};
  bool dial_given = false;  // any identity or routing argument (an empty headers dict included)
};

// Controller mode: the server dials nothing and waits for complete_refer within `timeout`.
struct AcceptReferController {
  std::optional<std::uint32_t> timeout{};
};
// A dialing mode: the mode text goes as given.
struct AcceptReferDialing {
  std::optional<TransferTarget> target{};
  std::optional<std::string> mode{};
  std::optional<std::string> profile{};
};

// Decides accept_refer's mode. Only the exact word "controller" (letter case significant) is
// controller mode, which takes timeout only: anything else given is refused with
// "accept_refer mode "controller" dials no leg: it takes timeout only". A dialing mode refuses a
// timeout ("accept_refer timeout applies to mode "controller"") and then both a target URI and
// aor= (transfer_target_of). The identity and routing arguments are the caller's to check next.
std::expected<std::variant<AcceptReferController, AcceptReferDialing>, std::string> accept_refer_mode(
    AcceptReferArgs args);

// "accept_refer" in controller mode: {"mode": "controller"} plus "timeout" (seconds to report in)
// when given.
Json accept_refer_controller_args(std::optional<std::uint32_t> timeout);

// "reject_refer": {"code": code} plus "reason" when given.
Json reject_refer_args(std::uint16_t code, const std::optional<std::string>& reason);

// "complete_refer": {"code": code} plus "reason" when given.
Json complete_refer_args(std::uint16_t code, const std::optional<std::string>& reason);

// "replace_peer": "target" always; "replace_a_leg" when given (false included), "profile" and
// "timeout" (ring bound in seconds, 0 for no ring policy) when given; plus the keys of `dial`.
Json replace_peer_args(const TransferTarget& target, std::optional<bool> replace_a_leg,
                       const std::optional<std::string>& profile,
                       std::optional<std::uint32_t> timeout, const TransferDial& dial);

}  // namespace quarlo::sip
