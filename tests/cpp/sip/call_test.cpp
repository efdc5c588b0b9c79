#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "../control/test_util.hpp"
#include "fake_transport.hpp"
#include "sip/call.hpp"

namespace quarlo::sip {
namespace {

using testing::FakeTransport;
using testing::run;
using testing::SentCommand;

Call make_call(std::shared_ptr<CommandTransport> transport) {
  auto [events, receiver] = AsyncQueue<CallEvent>::make();
  return Call(std::make_shared<CallInner>(CallInner{.channel_id = "ch-1",
                                                    .call_id = "call-1",
                                                    .sip_call_id = std::nullopt,
                                                    .app = std::nullopt,
                                                    .payload = Json(nullptr),
                                                    .transport = std::move(transport),
                                                    .events = std::move(receiver),
                                                    .events_lock = AsyncMutex(),
                                                    .reattached = false,
                                                    .end_reason = {}}));
}

struct VerbCase {
  std::function<VerbCommand()> build;
  std::string_view verb;
  std::optional<std::string_view> module;
  std::string_view args;  // exact JSON text
};

// What each verb's command builder sends through Call::start, the way the binding sends it.
TEST(Call, EachVerbSendsItsExactCommand) {
  using None = std::nullopt_t;
  constexpr None none = std::nullopt;
  const std::string_view sip = "sip";
  const VerbCase cases[] = {
      {[] { return commands::answer(); }, "answer", sip, "{}"},
      {[] { return commands::answer_with(183, none, none, none); }, "answer", sip, R"({"code":183})"},
      {[] { return commands::answer_with(200, none, "v=0", "application/sdp"); }, "answer", sip,
       R"({"body":"v=0","code":200,"content_type":"application/sdp"})"},
      {[] { return commands::answer_with(200, "OK", none, "text/plain"); }, "answer", sip,
       R"({"code":200,"content_type":"text/plain","reason":"OK"})"},
      {[] { return commands::answer_anchored(none, none); }, "answer", sip, R"({"anchor":true})"},
      {[] { return commands::answer_anchored(none, "wss://m/{call_id}"); }, "answer", sip,
       R"({"anchor":true,"ws_uri":"wss://m/{call_id}"})"},
      {[] { return commands::answer_anchored("hd", "wss://m"); }, "answer", sip,
       R"({"anchor":true,"profile":"hd","ws_uri":"wss://m"})"},
      {[] { return commands::ring(none); }, "ring", sip, "{}"},
      {[] { return commands::ring("queued"); }, "ring", sip, R"({"reason":"queued"})"},
      {[] { return commands::progress(); }, "progress", sip, "{}"},
      {[] { return commands::reject(486, none); }, "reject", sip, R"({"code":486})"},
      {[] { return commands::reject(603, "Decline"); }, "reject", sip, R"({"code":603,"reason":"Decline"})"},
      {[] { return commands::hangup(none); }, "hangup", sip, "{}"},
      {[] { return commands::hangup("done"); }, "hangup", sip, R"({"reason":"done"})"},
      {[] { return commands::drop(none, false); }, "drop", sip, "{}"},
      {[] { return commands::drop("spam", true); }, "drop", sip, R"({"ban":true,"reason":"spam"})"},
      {[] { return commands::drop(none, true); }, "drop", sip, R"({"ban":true})"},
      {[] { return commands::hold(); }, "hold", sip, "{}"},
      {[] { return commands::unhold(); }, "unhold", sip, "{}"},
      {[] { return commands::get_header("X-Trace"); }, "get_header", sip, R"({"name":"X-Trace"})"},
      {[] { return commands::set_header("X-Trace", "7"); }, "set_header", sip,
       R"({"name":"X-Trace","value":"7"})"},
      {[] { return commands::remove_header("X-Trace"); }, "remove_header", sip, R"({"name":"X-Trace"})"},
      // Variables travel without a module.
      {[] { return commands::get_var("lang"); }, "get_var", std::nullopt, R"({"key":"lang"})"},
      {[] { return commands::set_var("lang", "de"); }, "set_var", std::nullopt,
       R"({"key":"lang","value":"de"})"},
      {[] { return commands::any("answer", nullptr); }, "answer", sip, "null"},
      {[] { return commands::any("x_custom", Json{{"n", 1}}); }, "x_custom", sip, R"({"n":1})"},
      // The verb families on the same path.
      {[] { return commands::cancel_dial(none); }, "cancel_dial", sip, "{}"},
      {[] { return commands::route({RouteTarget{.uri = "sip:c@x"}}, "sequential", {}); }, "route",
       sip, R"({"strategy":"sequential","targets":["sip:c@x"]})"},
      {[] { return commands::bridge("ch-2", PeerHangup::Hold); }, "bridge", sip,
       R"({"on_peer_hangup":"hold","with":"ch-2"})"},
      {[] { return commands::unbridge("split"); }, "unbridge", sip, R"({"reason":"split"})"},
      {[] { return commands::refer("sip:t@x"); }, "refer", sip, R"({"to":"sip:t@x"})"},
      {[] { return commands::accept_refer_dialing(none, none, none, {}); }, "accept_refer", sip, "{}"},
      {[] { return commands::accept_refer_controller(90); }, "accept_refer", sip,
       R"({"mode":"controller","timeout":90})"},
      {[] { return commands::reject_refer(603, none); }, "reject_refer", sip, R"({"code":603})"},
      {[] { return commands::complete_refer(200, "ok"); }, "complete_refer", sip,
       R"({"code":200,"reason":"ok"})"},
      {[] { return commands::replace_peer_dialing(TransferTarget::Uri{.uri = "sip:r@x"}, false, none, none, {}); },
       "replace_peer", sip, R"({"replace_a_leg":false,"target":"sip:r@x"})"},
      {[] { return commands::play(PlaySource::File{.path = "a.wav"}, {}); }, "play", sip,
       R"({"file":"a.wav"})"},
      {[] { return commands::stop(); }, "stop", sip, "{}"},
      {[] { return commands::dtmf("12#", {}); }, "dtmf", sip, R"({"digits":"12#"})"},
      {[] { return commands::record_stop(none); }, "record_stop", sip, "{}"},
      {[] { return commands::stream_start_with("wss://s", StreamMode::Tee, none, none, none, none); },
       "stream_start", sip, R"({"mode":"tee","ws_uri":"wss://s"})"},
      {[] { return commands::stream_stop_with(StreamMode::Bridge); }, "stream_stop", sip,
       R"({"mode":"bridge"})"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    const Call call = make_call(transport);
    std::optional<CommandResult> outcome;
    call.start(c.build(), [&](CommandResult result) { outcome = std::move(result); });
    ASSERT_TRUE(outcome.has_value()) << c.verb;
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u) << c.verb;
    EXPECT_EQ(sent[0].verb, c.verb);
    EXPECT_EQ(sent[0].module, c.module) << c.verb;
    // Only the channel addresses a call, never its call id.
    EXPECT_EQ(sent[0].target.dump(), R"({"channel":"ch-1"})") << c.verb;
    EXPECT_EQ(sent[0].args.dump(), c.args) << c.verb;
  }
}

TEST(Call, StringRepliesReadOnlyAStringValue) {
  struct Case {
    Json result;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Json{{"value", "1"}}, "1"},       {Json{{"value", 1}}, std::nullopt}, {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},     {Json("1"), std::nullopt},          {Json{{"value", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_value(c.result), c.want) << c.result.dump();
}

// The two verbs read into records: what they send, and their replies and errors as they come.
TEST(Call, DialAndRecordStartReadTheirRepliesAndPassErrorsOn) {
  const Json result = Json{{"channel", "ch-9"}, {"recording_id", "r-1"}, {"targets", 2}};
  auto ok = std::make_shared<FakeTransport>([&](const SentCommand&) -> CommandResult { return result; });
  // A handle released before its verb is awaited: the awaitable keeps the call alive itself.
  auto pending = make_call(ok).dial({DialTarget::Uri{.uri = "sip:a@x"}}, {});
  auto dialing = run(std::move(pending));
  ASSERT_TRUE(dialing.has_value());
  EXPECT_EQ(dialing->channel, "ch-9");
  EXPECT_EQ(dialing->targets, 2u);
  const Call call = make_call(ok);
  EXPECT_EQ(run(call.record_start({})), (Outcome<Recording>(Recording{"ch-9", "r-1"})));
  const auto sent = ok->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].args.dump(), R"({"targets":["sip:a@x"]})");
  EXPECT_EQ(sent[1].verb, "record_start");
  EXPECT_EQ(sent[1].module, "sip");
  EXPECT_EQ(sent[1].args.dump(), "{}");

  const auto refused = ControlError::rejected(ControlErrorCode::NotFound, "no such channel");
  auto failing = std::make_shared<FakeTransport>([&](const SentCommand&) -> CommandResult {
    return std::unexpected(refused);
  });
  const Call gone = make_call(failing);
  EXPECT_EQ(run(gone.record_start({})), (Outcome<Recording>(std::unexpected(refused))));
  EXPECT_EQ(run(gone.dial({DialTarget::Uri{.uri = "sip:a@x"}}, {})), (Outcome<Dialing>(std::unexpected(refused))));
  std::optional<CommandResult> answered;
  gone.start(commands::answer(), [&](CommandResult r) { answered = std::move(r); });
  EXPECT_EQ(answered, CommandResult(std::unexpected(refused)));
}

}  // namespace
}  // namespace quarlo::sip
