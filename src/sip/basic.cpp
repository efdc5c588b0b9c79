#include "sip/basic.hpp"

#include "sip/wire.hpp"

namespace quarlo::sip {

namespace {

constexpr std::array<std::string_view, kSipVerbCount> kVerbNames{
    "originate",      "answer",        "ring",         "progress",    "reject",
    "hangup",         "drop",          "refer",        "accept_refer", "reject_refer",
    "complete_refer", "bridge",        "unbridge",     "replace_peer", "route",
    "dial",           "cancel_dial",   "set_header",   "remove_header", "get_header",
    "play",           "stop",          "dtmf",         "hold",        "unhold",
    "stream_start",   "stream_stop",   "record_start", "record_stop",
};

}  // namespace

std::string_view wire_name(SipVerb verb) noexcept { return kVerbNames[static_cast<std::size_t>(verb)]; }

Json response_args(std::uint16_t code, const std::optional<std::string>& reason,
                   const std::optional<std::string>& body,
                   const std::optional<std::string>& content_type) {
  Json args = Json::object();
  args["code"] = code;
  put_optional(args, "reason", reason);
  put_optional(args, "body", body);
  put_optional(args, "content_type", content_type);
  return args;
}

Json drop_args(const std::optional<std::string>& reason, bool ban) {
  Json args = Json::object();
  put_optional(args, "reason", reason);
  if (ban) args["ban"] = true;
  return args;
}

std::optional<std::string> string_value(const Json& reply) { return string(reply, "value"); }

}  // namespace quarlo::sip
