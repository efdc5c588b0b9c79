#include "proto/control_error.hpp"

#include <limits>

namespace quarlo {

namespace {

// `whole` followed by the fraction `frac` / `scale` without trailing zeros, then `unit`.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits;
    for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
      digits.push_back(static_cast<char>('0' + (frac / s) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

Duration saturating_millis(std::uint64_t ms) {
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
  if (ms > kMaxMs) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

std::string ControlError::message() const {
  switch (kind_) {
    case ControlErrorKind::Rejected: {
      std::string out = "control command rejected (";
      out += name_of(*code_);
      out += "): ";
      out += text_;
      return out;
    }
    case ControlErrorKind::Unauthorized:
      // Only 401 and 403 say something about the token; any other status (a 404, a 503, a
      // redirect) is the server refusing the upgrade for a reason of its own.
      if (status_ == 401 || status_ == 403) {
        return "unauthorized: the control token was rejected (HTTP " + std::to_string(status_) + ")";
      }
      return "unauthorized: the server refused the upgrade (HTTP " + std::to_string(status_) + ")";
    case ControlErrorKind::Handshake:
      return "handshake failed: " + text_;
    case ControlErrorKind::Closed:
      return "control connection is closed";
    case ControlErrorKind::Timeout:
      return "timed out awaiting a reply after " + format_duration(duration_);
    case ControlErrorKind::WebSocket:
      return "websocket error: " + text_;
    case ControlErrorKind::Serialization:
      return "serialization error: " + text_;
    case ControlErrorKind::Configuration:
      return "configuration error: " + text_;
  }
  return {};
}

}  // namespace quarlo
