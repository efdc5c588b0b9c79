// The kinds of event names. A name outside the known set is kept verbatim as `Other`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo {

class SipEvent {
 public:
  enum class Kind : std::uint8_t {
    StasisStart,
    StasisEnd,
    ChannelStateChange,
    ChannelHangupRequest,
    ChannelDtmfReceived,
    PlayStarted,
    TransferRequested,
    TransferTimedOut,
    TransferProgress,
    TransferCompleted,
    TransferFailed,
    ChannelBridged,
    BridgeFailed,
    ChannelUnbridged,
    PeerReplaced,
    ReplaceFailed,
    PlayFinished,
    WsTeeStarted,
    WsTeeEnded,
    WsBridgeStarted,
    WsBridgeEnded,
    MediaSummary,
    MediaStarted,
    DialBranch,
    DialBranchFailed,
    DialAnswered,
    DialFailed,
    DialogStateChanged,
    Other,
  };
  static constexpr int kNamedKinds = static_cast<int>(Kind::Other);

  // Whole-name, case-sensitive match against the known names; anything else is `Other`.
  static SipEvent classify(std::string_view name);
  static SipEvent named(Kind kind) { return SipEvent(kind, {}); }

  Kind kind() const { return kind_; }
  // The event name: the table's name, or the text an `Other` carries.
  std::string_view name() const;
  bool is_transfer() const { return kind_ >= Kind::TransferRequested && kind_ <= Kind::TransferFailed; }

  bool operator==(const SipEvent&) const = default;

 private:
  SipEvent(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
  Kind kind_;
  std::string other_;
};

}  // namespace quarlo
