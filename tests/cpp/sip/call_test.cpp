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
                                                    .reattached = false}));
}

// Awaits a verb and forgets its outcome.
template <typename Awaitable>
asio::awaitable<void> settle(Awaitable verb) {
  (void)co_await std::move(verb);
}

struct VerbCase {
  std::function<asio::awaitable<void>(const Call&)> issue;
  std::string_view verb;
  std::optional<std::string_view> module;
  std::string_view args;  // exact JSON text
};

TEST(Call, EachVerbSendsItsExactCommand) {
  using None = std::nullopt_t;
  constexpr None none = std::nullopt;
  const std::string_view sip = "sip";
  const VerbCase cases[] = {
      {[](const Call& c) { return settle(c.answer()); }, "answer", sip, "{}"},
      {[](const Call& c) { return settle(c.answer_with(183, none, none, none)); }, "answer", sip, R"({"code":183})"},
      {[](const Call& c) { return settle(c.answer_with(200, none, "v=0", "application/sdp")); }, "answer", sip,
       R"({"body":"v=0","code":200,"content_type":"application/sdp"})"},
      {[](const Call& c) { return settle(c.answer_with(200, "OK", none, "text/plain")); }, "answer", sip,
       R"({"code":200,"content_type":"text/plain","reason":"OK"})"},
      {[](const Call& c) { return settle(c.answer_anchored(none, none)); }, "answer", sip, R"({"anchor":true})"},
      {[](const Call& c) { return settle(c.answer_anchored(none, "wss://m/{call_id}")); }, "answer", sip,
       R"({"anchor":true,"ws_uri":"wss://m/{call_id}"})"},
      {[](const Call& c) { return settle(c.answer_anchored("hd", "wss://m")); }, "answer", sip,
       R"({"anchor":true,"profile":"hd","ws_uri":"wss://m"})"},
      {[](const Call& c) { return settle(c.ring(none)); }, "ring", sip, "{}"},
      {[](const Call& c) { return settle(c.ring("queued")); }, "ring", sip, R"({"reason":"queued"})"},
      {[](const Call& c) { return settle(c.progress()); }, "progress", sip, "{}"},
      {[](const Call& c) { return settle(c.reject(486, none)); }, "reject", sip, R"({"code":486})"},
      {[](const Call& c) { return settle(c.reject(603, "Decline")); }, "reject", sip, R"({"code":603,"reason":"Decline"})"},
      {[](const Call& c) { return settle(c.hangup(none)); }, "hangup", sip, "{}"},
      {[](const Call& c) { return settle(c.hangup("done")); }, "hangup", sip, R"({"reason":"done"})"},
      {[](const Call& c) { return settle(c.drop(none, false)); }, "drop", sip, "{}"},
      {[](const Call& c) { return settle(c.drop("spam", true)); }, "drop", sip, R"({"ban":true,"reason":"spam"})"},
      {[](const Call& c) { return settle(c.drop(none, true)); }, "drop", sip, R"({"ban":true})"},
      {[](const Call& c) { return settle(c.hold()); }, "hold", sip, "{}"},
      {[](const Call& c) { return settle(c.unhold()); }, "unhold", sip, "{}"},
      {[](const Call& c) { return settle(c.get_header("X-Trace")); }, "get_header", sip, R"({"name":"X-Trace"})"},
      {[](const Call& c) { return settle(c.set_header("X-Trace", "7")); }, "set_header", sip,
       R"({"name":"X-Trace","value":"7"})"},
      {[](const Call& c) { return settle(c.remove_header("X-Trace")); }, "remove_header", sip, R"({"name":"X-Trace"})"},
      // Variables travel without a module.
      {[](const Call& c) { return settle(c.get_var("lang")); }, "get_var", std::nullopt, R"({"key":"lang"})"},
      {[](const Call& c) { return settle(c.set_var("lang", "de")); }, "set_var", std::nullopt,
       R"({"key":"lang","value":"de"})"},
      {[](const Call& c) { return settle(c.command("answer")); }, "answer", sip, "null"},
      {[](const Call& c) { return settle(c.command("x_custom", Json{{"n", 1}})); }, "x_custom", sip, R"({"n":1})"},
      {[](const Call& c) { return settle(c.sip(SipVerb::AcceptRefer, Json::object())); }, "accept_refer", sip, "{}"},
      // The verb families on the same path.
      {[](const Call& c) { return settle(c.dial({DialTarget::Uri{.uri = "sip:a@x"}}, {})); }, "dial", sip,
       R"({"targets":["sip:a@x"]})"},
      {[](const Call& c) { return settle(c.cancel_dial(none)); }, "cancel_dial", sip, "{}"},
      {[](const Call& c) { return settle(c.route({RouteTarget{.uri = "sip:c@x"}}, "sequential", {})); }, "route",
       sip, R"({"strategy":"sequential","targets":["sip:c@x"]})"},
      {[](const Call& c) { return settle(c.bridge("ch-2", PeerHangup::Hold)); }, "bridge", sip,
       R"({"on_peer_hangup":"hold","with":"ch-2"})"},
      {[](const Call& c) { return settle(c.unbridge("split")); }, "unbridge", sip, R"({"reason":"split"})"},
      {[](const Call& c) { return settle(c.refer("sip:t@x")); }, "refer", sip, R"({"to":"sip:t@x"})"},
      {[](const Call& c) { return settle(c.accept_refer_dialing(none, none, none, {})); }, "accept_refer", sip, "{}"},
      {[](const Call& c) { return settle(c.accept_refer_controller(90)); }, "accept_refer", sip,
       R"({"mode":"controller","timeout":90})"},
      {[](const Call& c) { return settle(c.reject_refer(603, none)); }, "reject_refer", sip, R"({"code":603})"},
      {[](const Call& c) { return settle(c.complete_refer(200, "ok")); }, "complete_refer", sip,
       R"({"code":200,"reason":"ok"})"},
      {[](const Call& c) {
         return settle(c.replace_peer_dialing(TransferTarget::Uri{.uri = "sip:r@x"}, false, none, none, {}));
       },
       "replace_peer", sip, R"({"replace_a_leg":false,"target":"sip:r@x"})"},
      {[](const Call& c) { return settle(c.play(PlaySource::File{.path = "a.wav"}, {})); }, "play", sip,
       R"({"file":"a.wav"})"},
      {[](const Call& c) { return settle(c.stop()); }, "stop", sip, "{}"},
      {[](const Call& c) { return settle(c.dtmf("12#", {})); }, "dtmf", sip, R"({"digits":"12#"})"},
      {[](const Call& c) { return settle(c.record_start({})); }, "record_start", sip, "{}"},
      {[](const Call& c) { return settle(c.record_stop(none)); }, "record_stop", sip, "{}"},
      {[](const Call& c) { return settle(c.stream_start_with("wss://s", StreamMode::Tee, none, none, none, none)); },
       "stream_start", sip, R"({"mode":"tee","ws_uri":"wss://s"})"},
      {[](const Call& c) { return settle(c.stream_stop_with(StreamMode::Bridge)); }, "stream_stop", sip,
       R"({"mode":"bridge"})"},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    const Call call = make_call(transport);
    run(c.issue(call));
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
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>([&](const SentCommand&) -> CommandResult { return c.result; });
    const Call call = make_call(transport);
    auto var = run(call.get_var("k"));
    auto header = run(call.get_header("X-K"));
    ASSERT_TRUE(var.has_value() && header.has_value()) << c.result.dump();
    EXPECT_EQ(*var, c.want) << c.result.dump();
    EXPECT_EQ(*header, c.want) << c.result.dump();
  }
}

TEST(Call, RepliesAndErrorsPassThroughUnchanged) {
  const Json result = Json{{"channel", "ch-9"}, {"recording_id", "r-1"}, {"targets", 2}};
  auto ok = std::make_shared<FakeTransport>([&](const SentCommand&) -> CommandResult { return result; });
  // A handle released before its verb is awaited: the awaitable keeps the call alive itself.
  auto pending = make_call(ok).sip(SipVerb::Route, Json::object());
  EXPECT_EQ(run(std::move(pending)), CommandResult(result));
  const Call call = make_call(ok);
  auto dialing = run(call.dial({DialTarget::Uri{.uri = "sip:a@x"}}, {}));
  ASSERT_TRUE(dialing.has_value());
  EXPECT_EQ(dialing->channel, "ch-9");
  EXPECT_EQ(dialing->targets, 2u);
  EXPECT_EQ(run(call.record_start({})), (Outcome<Recording>(Recording{"ch-9", "r-1"})));
  EXPECT_TRUE(run(call.answer()).has_value());

  const auto refused = ControlError::rejected(ControlErrorCode::NotFound, "no such channel");
  auto failing = std::make_shared<FakeTransport>([&](const SentCommand&) -> CommandResult {
    return std::unexpected(refused);
  });
  const Call gone = make_call(failing);
  EXPECT_EQ(run(gone.answer()), Outcome<>(std::unexpected(refused)));
  EXPECT_EQ(run(gone.command("x")), CommandResult(std::unexpected(refused)));
  EXPECT_EQ(run(gone.get_var("k")), (Outcome<std::optional<std::string>>(std::unexpected(refused))));
  EXPECT_EQ(run(gone.record_start({})), (Outcome<Recording>(std::unexpected(refused))));
}

}  // namespace
}  // namespace quarlo::sip
