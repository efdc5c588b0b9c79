#include <gtest/gtest.h>

#include <thread>

#include "proto/control_error.hpp"
#include "proto/log.hpp"
#include "proto/sip_event.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(ControlError, DisplaysEveryKind) {
  const std::pair<ControlError, std::string_view> table[] = {
      {ControlError::rejected(ControlErrorCode::InvalidState, "not answered"),
       "control command rejected (InvalidState): not answered"},
      {ControlError::rejected(ControlErrorCode::ProtocolError, "error reply without an error body"),
       "control command rejected (ProtocolError): error reply without an error body"},
      {ControlError::unauthorized(401), "unauthorized: the control token was rejected (HTTP 401)"},
      {ControlError::unauthorized(403), "unauthorized: the control token was rejected (HTTP 403)"},
      {ControlError::unauthorized(503), "unauthorized: the server refused the upgrade (HTTP 503)"},
      {ControlError::unauthorized(404), "unauthorized: the server refused the upgrade (HTTP 404)"},
      {ControlError::unauthorized(302), "unauthorized: the server refused the upgrade (HTTP 302)"},
      {ControlError::handshake("bad hello reply: x"), "handshake failed: bad hello reply: x"},
      {ControlError::closed(), "control connection is closed"},
      {ControlError::timeout(10000ms), "timed out awaiting a reply after 10s"},
      {ControlError::timeout(1500ms), "timed out awaiting a reply after 1.5s"},
      {ControlError::timeout(250ms), "timed out awaiting a reply after 250ms"},
      {ControlError::websocket("boom"), "websocket error: boom"},
      {ControlError::serialization("bad"), "serialization error: bad"},
      {ControlError::configuration("bind 0.0.0.0:1: x"), "configuration error: bind 0.0.0.0:1: x"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(ControlError::rejected(ControlErrorCode::NotFound, "m").code(), ControlErrorCode::NotFound);
  EXPECT_FALSE(ControlError::closed().code());
  EXPECT_EQ(ControlError::unauthorized(403).http_status(), 403);
}

TEST(Duration, ShortForm) {
  const std::pair<Duration, std::string_view> table[] = {
      {10s, "10s"},          {1500ms, "1.5s"},     {2250ms, "2.25s"},  {1s, "1s"},
      {250ms, "250ms"},      {1ms, "1ms"},         {1500us, "1.5ms"},  {999us, "999µs"},
      {1500ns, "1.5µs"},     {999ns, "999ns"},     {0ns, "0ns"},       {1000000001ns, "1.000000001s"},
      {Duration(std::chrono::hours(1)), "3600s"},
  };
  for (const auto& [d, text] : table) EXPECT_EQ(format_duration(d), text);
}

TEST(Duration, MillisecondsSaturate) {
  EXPECT_EQ(saturating_millis(10), 10ms);
  EXPECT_EQ(saturating_millis(UINT64_MAX), Duration::max());
  EXPECT_GT(saturating_millis(UINT64_MAX / 1000), Duration::zero());
}

TEST(SipEvent, ClassifiesWholeNamesOnly) {
  const char* names[] = {
      "StasisStart", "StasisEnd", "ChannelStateChange", "ChannelHangupRequest", "ChannelDtmfReceived",
      "PlayStarted", "TransferRequested", "TransferTimedOut", "TransferProgress", "TransferCompleted",
      "TransferFailed", "ChannelBridged", "BridgeFailed", "ChannelUnbridged", "PeerReplaced",
      "ReplaceFailed", "PlayFinished", "WsTeeStarted", "WsTeeEnded", "WsBridgeStarted",
      "WsBridgeEnded", "MediaSummary", "MediaStarted", "DialBranch", "DialBranchFailed",
      "DialAnswered", "DialFailed", "DialogStateChanged"};
  static_assert(std::size(names) == SipEvent::kNamedKinds);
  for (int i = 0; i < SipEvent::kNamedKinds; ++i) {
    const SipEvent e = SipEvent::classify(names[i]);
    EXPECT_EQ(e.kind(), static_cast<SipEvent::Kind>(i)) << names[i];
    EXPECT_EQ(e.name(), names[i]);
  }
  for (std::string_view other : {"stasisstart", "StasisStart ", "Stasis", "", "RegistrationChanged"}) {
    const SipEvent e = SipEvent::classify(other);
    EXPECT_EQ(e.kind(), SipEvent::Kind::Other);
    EXPECT_EQ(e.name(), other);
  }
  EXPECT_NE(SipEvent::classify("DialBranch"), SipEvent::classify("DialBranchFailed"));
  EXPECT_TRUE(SipEvent::classify("TransferFailed").is_transfer());
  EXPECT_FALSE(SipEvent::classify("ChannelBridged").is_transfer());
  EXPECT_TRUE(SipEvent::classify("TransferRequested").is_transfer());
}

TEST(Log, NoSinkNoEvaluation) {
  int evaluated = 0;
  auto field = [&] {
    ++evaluated;
    return std::string("x");
  };
  QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: m", {"error", field()});
  EXPECT_EQ(evaluated, 0);
  {
    log::Capture capture;
    QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: m", {"error", field()});
    EXPECT_EQ(evaluated, 1);
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].target, "quarlo_control_client::session");
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    ASSERT_NE(entries[0].field("error"), nullptr);
    EXPECT_EQ(*entries[0].field("error"), "x");
  }
  QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: m", {"error", field()});
  EXPECT_EQ(evaluated, 1);
}

TEST(Log, SinkReplacedWhileThreadsEmit) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) QUARLO_LOG(log::Level::Debug, log::kClientTarget, "control: x", {"id", "1"});
    });
  }
  for (int i = 0; i < 200; ++i) {
    log::Capture capture;
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  SUCCEED();
}

}  // namespace
}  // namespace quarlo
