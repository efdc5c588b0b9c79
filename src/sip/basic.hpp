// The call-control verbs sent in module "sip", and the small argument builders and reply reader of
// the basic verbs (answer, ring, reject, drop, headers, variables).
//
// The builders are pure and never fail; an absent option leaves its key out, never `null`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace quarlo::sip {

// Every verb a call handle sends in module "sip". "get_var" and "set_var" are not among them:
// they travel without a module.
enum class SipVerb : std::uint8_t {
  Originate,
  Answer,
  Ring,
  Progress,
  Reject,
  Hangup,
  Drop,
  Refer,
  AcceptRefer,
  RejectRefer,
  CompleteRefer,
  Bridge,
  Unbridge,
  ReplacePeer,
  Route,
  Dial,
  CancelDial,
  SetHeader,
  RemoveHeader,
  GetHeader,
  Play,
  Stop,
  Dtmf,
  Hold,
  Unhold,
  StreamStart,
  StreamStop,
  RecordStart,
  RecordStop,
};

inline constexpr std::size_t kSipVerbCount = static_cast<std::size_t>(SipVerb::RecordStop) + 1;

// The verb's wire name ("answer", "accept_refer", ...), its only text form.
std::string_view wire_name(SipVerb verb) noexcept;

// A final or provisional response: {"code": code} plus "reason", "body" and "content_type", each
// only when given and each independent of the others.
Json response_args(std::uint16_t code, const std::optional<std::string>& reason,
                   const std::optional<std::string>& body,
                   const std::optional<std::string>& content_type);

// "drop": "reason" when given, "ban": true only when `ban` is set; {} with neither.
Json drop_args(const std::optional<std::string>& reason, bool ban);

// The string member "value" of a reply's result; none when the result is not an object or the
// member is missing or not a string.
std::optional<std::string> string_value(const Json& reply);

}  // namespace quarlo::sip
