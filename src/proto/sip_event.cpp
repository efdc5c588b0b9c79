#include "proto/sip_event.hpp"

#include <array>

namespace quarlo {

namespace {

constexpr std::array<std::string_view, SipEvent::kNamedKinds> kNames = {
    "StasisStart",      "StasisEnd",         "ChannelStateChange", "ChannelHangupRequest",
    "ChannelDtmfReceived", "PlayStarted",    "TransferRequested",  "TransferTimedOut",
    "TransferProgress", "TransferCompleted", "TransferFailed",     "ChannelBridged",
    "BridgeFailed",     "ChannelUnbridged",  "PeerReplaced",       "ReplaceFailed",
    "PlayFinished",     "WsTeeStarted",      "WsTeeEnded",         "WsBridgeStarted",
    "WsBridgeEnded",    "MediaSummary",      "MediaStarted",       "DialBranch",
    "DialBranchFailed", "DialAnswered",      "DialFailed",         "DialogStateChanged",
};

}  // namespace

SipEvent SipEvent::classify(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return SipEvent(static_cast<Kind>(i), {});
  }
  return SipEvent(Kind::Other, std::string(name));
}

std::string_view SipEvent::name() const {
  if (kind_ == Kind::Other) return other_;
  return kNames[static_cast<std::size_t>(kind_)];
}

}  // namespace quarlo
