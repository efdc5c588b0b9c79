// The records of the control protocol: frames, error codes and the results of the session-level
// commands. Commands are written; replies, events and results are read. Reading is strict about
// types and enumerations and ignores keys it does not know.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json.hpp"
#include "proto/sip_event.hpp"

namespace quarlo {

inline constexpr std::string_view kSubprotocol = "quarlo-control.v1";

// A decode failure: the text names the problem ("missing field `event`", ...).
using DecodeError = std::string;
template <typename T>
using Decoded = std::expected<T, DecodeError>;

enum class FrameType { Command, Reply, Event };
enum class ReplyStatus { Ok, Error };

enum class ControlErrorCode {
  Unauthorized,
  Forbidden,
  NotFound,
  BadRequest,
  Conflict,
  InvalidState,
  RateLimited,
  OriginateDenied,
  UnsupportedVerb,
  UnsupportedVersion,
  ProtocolError,
  Unavailable,
};

// "not_found" and friends.
std::string_view wire_spelling(ControlErrorCode code);
// "NotFound" and friends: the form used inside error texts.
std::string_view name_of(ControlErrorCode code);
std::optional<ControlErrorCode> code_from_wire(std::string_view spelling);

std::string_view wire_spelling(FrameType type);
std::optional<FrameType> frame_type_from_wire(std::string_view spelling);

struct CommandFrame {
  std::string id;
  std::optional<std::string> module;
  std::string verb;
  Json target;  // null when missing
  Json args;    // null when missing

  // Compact text with the keys in wire order: id, type, module (when present), verb, target, args.
  std::expected<std::string, std::string> encode() const;
};

struct ReplyError {
  ControlErrorCode code;
  std::string message;

  bool operator==(const ReplyError&) const = default;
};

struct ReplyFrame {
  std::string id;
  FrameType type = FrameType::Reply;
  ReplyStatus status = ReplyStatus::Ok;
  std::optional<Json> result;
  std::optional<ReplyError> error;

  static Decoded<ReplyFrame> decode(const Json& value);
  // The same, moving `result` out of `value` rather than copying it.
  static Decoded<ReplyFrame> decode(Json&& value);
  bool operator==(const ReplyFrame&) const = default;
};

struct EventFrame {
  FrameType type = FrameType::Event;
  std::string event;
  std::optional<std::string> channel;
  std::optional<std::string> app;
  std::optional<std::string> call_id;
  std::optional<std::string> sip_call_id;
  Json payload;  // null when absent

  static Decoded<EventFrame> decode(const Json& value);
  // The same, moving `payload` out of `value` rather than copying it.
  static Decoded<EventFrame> decode(Json&& value);
  SipEvent sip_kind() const { return SipEvent::classify(event); }
  bool operator==(const EventFrame&) const = default;
};

// An inbound frame that is neither an event nor a reply the session can use, and why.
struct UnusableFrame {
  enum class Why {
    BadReply,     // "type" is "reply", and ReplyFrame::decode refuses the frame
    BadEvent,     // "type" is "event", and EventFrame::decode refuses the frame
    UnknownType,  // any other "type", or none (not an object, no "type", or one not a string)
  };
  Why why;
  // The decoding's error (BadReply, BadEvent); the frame's "type" (UnknownType, when a string).
  std::optional<std::string> detail;
  bool operator==(const UnusableFrame&) const = default;
};

// An inbound frame's text, read and classified once: the event or reply it is, exactly as
// EventFrame::decode or ReplyFrame::decode would make it from parse_json's value, or why it is of
// no use. Fails as parse_json. The usual frames go the short way: their top-level strings go
// straight into the frame and only the payload or result is built as a value; the others (a
// reply's error, members that are not strings, ...) are put back together and decoded.
using InboundFrame = std::variant<EventFrame, ReplyFrame, UnusableFrame>;
std::expected<InboundFrame, std::string> read_inbound(std::string_view text);

struct HelloResult {
  std::string app;
  std::uint32_t protocol = 0;
  std::string subprotocol;

  static Decoded<HelloResult> decode(const Json& value);
};

struct ChannelSnapshot {
  std::string channel;
  std::string call_id;
  std::string sip_call_id;
  std::string state;
  std::map<std::string, std::string> vars;

  static Decoded<ChannelSnapshot> decode(const Json& value);
  // All five keys, always.
  Json to_json() const;
  bool operator==(const ChannelSnapshot&) const = default;
};

struct ResyncResult {
  std::vector<ChannelSnapshot> channels;

  static Decoded<ResyncResult> decode(const Json& value);
};

struct DialBranchPayload {
  std::string leg_id;
  std::string leg_sip_call_id;
  std::string target;
  std::optional<std::string> aor;

  static Decoded<DialBranchPayload> decode(const Json& value);
  // "aor" only when present.
  Json to_json() const;
  bool operator==(const DialBranchPayload&) const = default;
};

}  // namespace quarlo
