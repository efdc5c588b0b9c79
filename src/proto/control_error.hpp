// ControlError: the one error type of the core. Eight kinds, each with its own payload; the
// display text of each kind is part of the protocol's contract with applications.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/frames.hpp"

namespace quarlo {

enum class ControlErrorKind {
  Rejected,
  Unauthorized,
  Handshake,
  Closed,
  Timeout,
  WebSocket,
  Serialization,
  Configuration,
};

// Durations are kept in nanoseconds; time-outs come from milliseconds and saturate.
using Duration = std::chrono::nanoseconds;

// The short form of a duration: "10s", "1.5s", "250ms", "1.5µs", "0ns".
std::string format_duration(Duration d);

// Milliseconds as a duration, saturating at the largest representable value.
Duration saturating_millis(std::uint64_t ms);

// What stands in for a secret in text that came from the peer.
inline constexpr std::string_view kRedacted = "<redacted>";

// `text` with every occurrence of `secret` replaced by kRedacted; unchanged for an empty
// secret. For text from the peer (an echoed header, a rejection's message, a decoder's
// complaint quoting a value) before it becomes an error's text or a log field.
std::string redact(std::string text, std::string_view secret);

class ControlError {
 public:
  static ControlError rejected(ControlErrorCode code, std::string message) {
    return ControlError(ControlErrorKind::Rejected, std::move(message), code);
  }
  static ControlError unauthorized(std::uint16_t status) {
    ControlError e(ControlErrorKind::Unauthorized, {});
    e.status_ = status;
    return e;
  }
  static ControlError handshake(std::string text) {
    return ControlError(ControlErrorKind::Handshake, std::move(text));
  }
  static ControlError closed() { return ControlError(ControlErrorKind::Closed, {}); }
  static ControlError timeout(Duration after) {
    ControlError e(ControlErrorKind::Timeout, {});
    e.duration_ = after;
    return e;
  }
  static ControlError websocket(std::string text) {
    return ControlError(ControlErrorKind::WebSocket, std::move(text));
  }
  static ControlError serialization(std::string text) {
    return ControlError(ControlErrorKind::Serialization, std::move(text));
  }
  static ControlError configuration(std::string text) {
    return ControlError(ControlErrorKind::Configuration, std::move(text));
  }

  ControlErrorKind kind() const { return kind_; }
  // Only a rejection carries a code.
  std::optional<ControlErrorCode> code() const { return code_; }
  // The rejection's message, or the text of Handshake/WebSocket/Serialization/Configuration.
  const std::string& text() const { return text_; }
  // The HTTP status of a refused upgrade (Unauthorized); 0 for every other kind.
  std::uint16_t http_status() const { return status_; }

  // The display text.
  std::string message() const;

  // The same error with `secret` redacted from its text (the only part that can carry what the
  // peer sent).
  ControlError redacted(std::string_view secret) && {
    text_ = redact(std::move(text_), secret);
    return std::move(*this);
  }

  bool operator==(const ControlError&) const = default;

 private:
  ControlError(ControlErrorKind kind, std::string text,
               std::optional<ControlErrorCode> code = std::nullopt)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  ControlErrorKind kind_;
  std::string text_;
  std::optional<ControlErrorCode> code_;
  std::uint16_t status_ = 0;
  Duration duration_{0};
};

}  // namespace quarlo
