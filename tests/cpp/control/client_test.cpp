// The session core and the outbound client over loopback, against the in-process peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "control/client.hpp"
#include "control/client_request.hpp"
#include "proto/log.hpp"
#include "peer.hpp"
#include "test_util.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::TestPeer;

ClientConfig config_for(const TestPeer& peer, Duration reply_timeout = 2s, Duration backoff = 50ms) {
  ClientConfig c;
  c.url = peer.url();
  c.app = "demo";
  c.token = "secret";
  c.reply_timeout = reply_timeout;
  c.reconnect_backoff = backoff;
  return c;
}

ControlClient connect_ok(const ClientConfig& config) {
  auto client = run(ControlClient::connect(config));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) std::abort();
  return std::move(*client);
}

CommandResult command(const ControlClient& client, std::string verb, Json target = nullptr, Json args = nullptr,
                      std::optional<std::string> module = std::nullopt) {
  return run(client.command(std::move(verb), std::move(module), std::move(target), std::move(args)));
}

TEST(Client, HelloIsTheFirstFrameAndIdsCountOn) {
  log::Capture capture;
  TestPeer peer;
  auto client = connect_ok(config_for(peer));
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0],
            R"({"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"demo","protocol":1}})");
  EXPECT_EQ(peer.authorizations(), std::vector<std::string>{"Bearer secret"});
  auto infos = capture.with_message("control: handshake complete");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].target, "quarlo_control_client::client");
  EXPECT_EQ(*infos[0].field("app"), "demo");
  EXPECT_EQ(*infos[0].field("protocol"), "1");

  auto r = command(client, "answer", Json{{"channel", "ch-1"}}, Json::object(), "sip");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(peer.received()[1],
            R"({"id":"c-2","type":"command","module":"sip","verb":"answer","target":{"channel":"ch-1"},"args":{}})");
  client.shutdown();
}

TEST(Client, RepliesBecomeResultsOrErrors) {
  TestPeer peer;
  peer.set_hello([](const Json&) -> std::optional<Json> {
    return TestPeer::ok({{"app", "demo"}, {"protocol", 7}, {"subprotocol", "quarlo-control.v1"}});
  });
  peer.set_rule([](const Json& cmd) -> std::optional<Json> {
    const std::string verb = cmd["verb"];
    if (verb == "result") return TestPeer::ok({{"b", 2}, {"a", Json::array({1, 2})}});
    if (verb == "rejected") return TestPeer::error("invalid_state", "not answered");
    if (verb == "bodyless") return Json{{"type", "reply"}, {"status", "error"}};
    if (verb == "ok_with_error") return Json{{"type", "reply"}, {"status", "ok"}, {"error", {{"code", "not_found"}, {"message", "x"}}}};
    return TestPeer::ok();
  });
  log::Capture capture;
  auto client = connect_ok(config_for(peer));
  EXPECT_EQ(*capture.with_message("control: handshake complete").at(0).field("protocol"), "7");

  auto result = command(client, "result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"a":[1,2],"b":2})");

  struct Case {
    std::string verb;
    std::string text;
    std::optional<ControlErrorCode> code;
  };
  for (const Case& c : {Case{"rejected", "control command rejected (InvalidState): not answered", ControlErrorCode::InvalidState},
                        Case{"bodyless", "control command rejected (ProtocolError): error reply without an error body",
                             ControlErrorCode::ProtocolError}}) {
    auto r = command(client, c.verb);
    ASSERT_FALSE(r) << c.verb;
    EXPECT_EQ(r.error().kind(), ControlErrorKind::Rejected);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().code(), c.code);
  }
  auto ok_with_error = command(client, "ok_with_error");
  ASSERT_TRUE(ok_with_error);
  EXPECT_TRUE(ok_with_error->is_null());
  client.shutdown();
}

TEST(Client, SilentServerTimesOutAndTheLateReplyIsDroppedAtDebug) {
  TestPeer peer;
  std::atomic<bool> silent{false};
  std::mutex held_mutex;
  std::vector<Json> held;
  peer.set_rule([&](const Json& cmd) -> std::optional<Json> {
    if (silent) {
      std::lock_guard lock(held_mutex);
      held.push_back(cmd);
      return std::nullopt;
    }
    return TestPeer::ok();
  });
  log::Capture capture;
  auto client = connect_ok(config_for(peer, 60ms));
  silent = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = command(client, "slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ControlErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "timed out awaiting a reply after 60ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  Json late;
  {
    std::lock_guard lock(held_mutex);
    ASSERT_EQ(held.size(), 1u);
    late = TestPeer::ok();
    late["id"] = held[0]["id"];
  }
  peer.push(late.dump());
  ASSERT_TRUE(peer.wait_for([&] { return !capture.with_message("control: reply for unknown/expired id \u2014 dropping").empty(); }));
  auto dropped = capture.with_message("control: reply for unknown/expired id \u2014 dropping");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::Debug);
  EXPECT_EQ(*dropped[0].field("id"), "c-2");
  silent = false;
  EXPECT_TRUE(command(client, "still_open"));
  client.shutdown();
}

TEST(Client, EachCommandTimesOutOnItsOwnDeadlineWhileOthersAreAnswered) {
  // One timer serves every command of a session: a command sent later, behind one that is never
  // answered, keeps its own deadline, and answered ones in between leave nothing behind.
  TestPeer peer;
  peer.set_rule([&](const Json& cmd) -> std::optional<Json> {
    if (cmd["verb"] == "slow") return std::nullopt;
    return TestPeer::ok();
  });
  constexpr auto kTimeout = 150ms;
  auto client = connect_ok(config_for(peer, kTimeout));  // the hello was "c-1"
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::promise<std::pair<CommandResult, Clock::time_point>> done;
    Clock::time_point sent;
  };
  auto send = [&](std::string verb) {
    auto o = std::make_shared<Outcome>();
    o->sent = Clock::now();
    client.start_command(std::move(verb), std::nullopt, nullptr, nullptr,
                         [o](CommandResult r) { o->done.set_value({std::move(r), Clock::now()}); });
    return std::pair{o, o->done.get_future()};
  };
  auto [first, first_done] = send("slow");
  // Ids are matched as written: none of these is the pending "c-2".
  for (const char* id : {"c-02", "c-2 ", "C-2", "c-18446744073709551618"}) {
    peer.push(Json{{"type", "reply"}, {"id", id}, {"status", "ok"}, {"result", nullptr}}.dump());
  }
  std::this_thread::sleep_for(kTimeout / 2);
  auto [second, second_done] = send("slow");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(command(client, "quick"));

  ASSERT_EQ(first_done.wait_for(5s), std::future_status::ready);
  auto [first_result, first_at] = first_done.get();
  ASSERT_EQ(second_done.wait_for(5s), std::future_status::ready);
  auto [second_result, second_at] = second_done.get();
  for (const auto* r : {&first_result, &second_result}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ControlErrorKind::Timeout);
  }
  EXPECT_GE(first_at - first->sent, kTimeout);
  EXPECT_GE(second_at - second->sent, kTimeout);
  EXPECT_LT(first_at, second_at);
  EXPECT_EQ(client.shared()->current_session()->pending_count(), 0u);
  client.shutdown();
}

TEST(Client, BadInboundFramesAreLoggedAndSkipped) {
  TestPeer peer;
  log::Capture capture;
  auto client = connect_ok(config_for(peer));
  struct Case {
    std::string frame;
    bool binary;
    std::string message;
    log::Level level;
  };
  const Case cases[] = {
      {"not json", false, "control: malformed inbound frame \u2014 dropping", log::Level::Warn},
      {"\x01\x02", true, "control: ignoring unexpected binary frame", log::Level::Warn},
      {R"({"type":"command","verb":"x"})", false, "control: ignoring frame of unknown type", log::Level::Debug},
      {R"({"type":"reply","id":"c-1","status":"teapot"})", false, "control: unparseable reply frame", log::Level::Warn},
      {R"({"type":"reply","id":"c-1","status":"error","error":{"code":"teapot","message":"m"}})", false,
       "control: unparseable reply frame", log::Level::Warn},
      {R"({"type":"event","channel":5})", false, "control: unparseable event frame", log::Level::Warn},
      {std::string(200, '[') + std::string(200, ']'), false, "control: malformed inbound frame \u2014 dropping", log::Level::Warn},
  };
  for (const auto& c : cases) {
    capture.clear();
    peer.push(c.frame, -1, c.binary);
    ASSERT_TRUE(peer.wait_for([&] { return !capture.with_message(c.message).empty(); })) << c.message;
    auto records = capture.with_message(c.message);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "quarlo_control_client::session");
  }
  auto other = capture.entries();
  capture.clear();
  peer.push(R"({"type":"command"})");
  ASSERT_TRUE(peer.wait_for([&] { return !capture.with_message("control: ignoring frame of unknown type").empty(); }));
  EXPECT_EQ(*capture.with_message("control: ignoring frame of unknown type")[0].field("other"), "command");
  EXPECT_TRUE(command(client, "still_open"));
  client.shutdown();
}

TEST(Client, EventsReachTheCallbackBeforeALaterReplyCompletes) {
  TestPeer peer;
  peer.set_rule([](const Json&) -> std::optional<Json> { return std::nullopt; });
  auto client = connect_ok(config_for(peer));
  std::mutex m;
  std::vector<std::string> seen;
  client.install_event_callback([&](ClientEvent e) {
    std::lock_guard lock(m);
    seen.push_back(std::get<ClientFrame>(e).frame.event);
  });
  auto pending = asio::co_spawn(asio::make_strand(Runtime::get().io()),
                                client.command("x", std::nullopt, nullptr, nullptr), asio::use_future);
  ASSERT_TRUE(peer.wait_for([&] { return peer.commands().size() == 2; }));
  peer.push(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-1","payload":{"digit":"5"}})");
  peer.push(R"({"type":"reply","id":"c-2","status":"ok","result":1})");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, std::vector<std::string>{"ChannelDtmfReceived"});
  }
  EXPECT_EQ(pending.get().value(), Json(1));
  client.shutdown();
}

TEST(Client, AFloodOfFramesIsReadInOrderWithoutGrowingTheStack) {
  // Frames already waiting are read without a round through the scheduler; with tens of
  // thousands of them waiting at once that must not nest without bound.
  TestPeer peer;
  peer.set_rule([](const Json&) -> std::optional<Json> { return std::nullopt; });
  auto client = connect_ok(config_for(peer));
  constexpr int kFrames = 50'000;
  std::mutex m;
  std::vector<int> seen;
  client.install_event_callback([&](ClientEvent e) {
    std::lock_guard lock(m);
    seen.push_back(std::get<ClientFrame>(e).frame.payload["n"].get<int>());
  });
  for (int i = 0; i < kFrames; ++i) {
    peer.push(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-1","payload":{"n":)" + std::to_string(i) +
              "}}");
  }
  ASSERT_TRUE(peer.wait_for([&] {
    std::lock_guard lock(m);
    return seen.size() == kFrames;
  }, 30s));
  {
    std::lock_guard lock(m);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(seen[i], i);
  }
  client.shutdown();
}

TEST(Client, LostConnectionFailsEveryPendingCommandWithClosed) {
  for (bool graceful : {false, true}) {
    TestPeer peer;
    peer.set_rule([](const Json&) -> std::optional<Json> { return std::nullopt; });
    auto client = connect_ok(config_for(peer, 10s));
    std::vector<std::future<CommandResult>> pending;
    for (int i = 0; i < 3; ++i) {
      pending.push_back(asio::co_spawn(asio::make_strand(Runtime::get().io()),
                                       client.command("x", std::nullopt, nullptr, nullptr), asio::use_future));
    }
    ASSERT_TRUE(peer.wait_for([&] { return peer.commands().size() == 4; }));
    graceful ? peer.close() : peer.drop();
    for (auto& f : pending) {
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      auto r = f.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "control connection is closed");
    }
    run(client.shared()->current_session()->wait_closed());
    // A command after the loss fails at once and sends nothing.
    const auto sent = peer.received().size();
    auto after = command(client, "y");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ControlErrorKind::Closed);
    EXPECT_EQ(peer.received().size(), sent);
    client.shutdown();
  }
}

TEST(Client, ShutdownFailsCommandsInFlightAndSendsClose) {
  TestPeer peer;
  peer.set_rule([](const Json&) -> std::optional<Json> { return std::nullopt; });
  auto client = connect_ok(config_for(peer, 10s));
  auto pending = asio::co_spawn(asio::make_strand(Runtime::get().io()),
                                client.command("x", std::nullopt, nullptr, nullptr), asio::use_future);
  ASSERT_TRUE(peer.wait_for([&] { return peer.commands().size() == 2; }));
  client.shutdown();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error().kind(), ControlErrorKind::Closed);
  EXPECT_TRUE(peer.wait_for([&] { return peer.closes_received() == 1; }));
  EXPECT_EQ(command(client, "after").error().kind(), ControlErrorKind::Closed);
}

TEST(Client, ConnectFailures) {
  TestPeer peer;
  struct Case {
    std::string name;
    std::function<void(TestPeer&, ClientConfig&)> setup;
    ControlErrorKind kind;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"401", [](TestPeer& p, ClientConfig&) { p.set_refuse_status(401); }, ControlErrorKind::Unauthorized,
       "unauthorized: the control token was rejected (HTTP 401)"},
      {"403", [](TestPeer& p, ClientConfig&) { p.set_refuse_status(403); }, ControlErrorKind::Unauthorized,
       "unauthorized: the control token was rejected (HTTP 403)"},
      {"404", [](TestPeer& p, ClientConfig&) { p.set_refuse_status(404); }, ControlErrorKind::Unauthorized,
       "unauthorized: the server refused the upgrade (HTTP 404)"},
      {"503", [](TestPeer& p, ClientConfig&) { p.set_refuse_status(503); }, ControlErrorKind::Unauthorized,
       "unauthorized: the server refused the upgrade (HTTP 503)"},
      {"no host", [](TestPeer&, ClientConfig& c) { c.url = "ws:///control"; }, ControlErrorKind::Configuration,
       "configuration error: invalid control url \"ws:///control\": "},
      {"not a url", [](TestPeer&, ClientConfig& c) { c.url = "nonsense"; }, ControlErrorKind::Configuration,
       "configuration error: invalid control url \"nonsense\": "},
      {"http scheme", [](TestPeer& p, ClientConfig& c) { c.url = "http://127.0.0.1:" + std::to_string(p.port()) + "/"; },
       ControlErrorKind::WebSocket, "websocket error: "},
      {"token with newline", [](TestPeer&, ClientConfig& c) { c.token = "a\nb"; }, ControlErrorKind::Configuration,
       "configuration error: invalid token header: failed to parse header value"},
      {"token with DEL", [](TestPeer&, ClientConfig& c) { c.token = "a\x7f"; }, ControlErrorKind::Configuration,
       "configuration error: invalid token header: failed to parse header value"},
      {"refused port", [](TestPeer&, ClientConfig& c) { c.url = "ws://127.0.0.1:1/"; }, ControlErrorKind::WebSocket,
       "websocket error: "},
  };
  for (const auto& c : cases) {
    peer.set_refuse_status(0);
    auto config = config_for(peer);
    c.setup(peer, config);
    auto r = run(ControlClient::connect(config));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.text_prefix)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(peer.upgrades(), 0);
  // A token with a tab or bytes above 0x7f is a valid header value.
  auto ok = build_client_request("ws://h:1/p?q=1", "a\tb\xc3\xa9");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target, "/p?q=1");
  EXPECT_EQ(ok->request[boost::beast::http::field::host], "h:1");
  EXPECT_EQ(build_client_request("wss://example.com", "").value().port, "443");
  EXPECT_EQ(build_client_request("ws://[::1]/", "").value().host, "::1");
}

TEST(Client, HelloResultIsChecked) {
  struct Case {
    Json reply;
    std::string text;
  };
  const Case cases[] = {
      {TestPeer::ok({{"app", "demo"}, {"protocol", 1}, {"subprotocol", "Quarlo-control.v1"}}),
       "handshake failed: server negotiated subprotocol \"Quarlo-control.v1\", expected \"quarlo-control.v1\""},
      {TestPeer::ok({{"app", "demo"}, {"protocol", 1}}), "handshake failed: bad hello reply: missing field `subprotocol`"},
      {TestPeer::error("unsupported_version", "v9"), "control command rejected (UnsupportedVersion): v9"},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    peer.set_hello([&](const Json&) -> std::optional<Json> { return std::optional<Json>(c.reply); });
    auto r = run(ControlClient::connect(config_for(peer)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // The abandoned session is closed, not left open.
    EXPECT_TRUE(peer.wait_for([&] { return peer.closes_received() == 1; }));
  }
  TestPeer no_subprotocol(TestPeer::Options{.subprotocol = std::nullopt});
  auto r = run(ControlClient::connect(config_for(no_subprotocol)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ControlErrorKind::WebSocket);
  TestPeer other_subprotocol(TestPeer::Options{.subprotocol = "other"});
  EXPECT_EQ(run(ControlClient::connect(config_for(other_subprotocol))).error().kind(), ControlErrorKind::WebSocket);
}

// What the server sends right behind the hello reply reaches what `prepare` installed, though
// connect() has not returned yet.
TEST(Client, APrepareHookSeesWhatComesRightBehindTheHelloReply) {
  TestPeer peer;
  peer.set_hello([&](const Json& hello) -> std::optional<Json> {
    peer.push(R"({"type":"event","event":"StasisStart","channel":"ch-1"})");  // written after the reply
    return TestPeer::hello_reply(hello);
  });
  std::atomic<int> seen{0};
  auto client = run(ControlClient::connect(config_for(peer), [&](const ControlClient& c) {
    c.install_event_callback([&](ClientEvent) { ++seen; });
  }));
  ASSERT_TRUE(client);
  ASSERT_TRUE(command(*client, "sync"));  // the event was read before this reply
  EXPECT_EQ(seen.load(), 1);
  client->shutdown();
}

TEST(Client, EventsBeforeAnyCallbackAreDiscarded) {
  TestPeer peer;
  auto client = connect_ok(config_for(peer));
  peer.push(R"({"type":"event","event":"Early"})");
  ASSERT_TRUE(command(client, "sync"));  // the event was read before this reply
  std::atomic<int> seen{0};
  client.install_event_callback([&](ClientEvent) { ++seen; });
  peer.push(R"({"type":"event","event":"Late"})");
  ASSERT_TRUE(command(client, "sync"));
  EXPECT_EQ(seen.load(), 1);
  client.shutdown();
}

// ---------------------------------------------------------------------------------------------
// The supervised loop

struct Running {
  std::future<std::optional<ControlError>> done;
  static Running start(const ControlClient& client) {
    return {asio::co_spawn(asio::make_strand(Runtime::get().io()), client.run(), asio::use_future)};
  }
  std::optional<ControlError> finish(std::chrono::milliseconds limit = 5s) {
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not end";
      std::abort();
    }
    return done.get();
  }
};

// The changes a client's connection hook is told, in order.
class Changes {
 public:
  explicit Changes(const ControlClient& client) {
    client.install_connection_hook([state = state_](const ConnectionChange& change) {
      std::lock_guard lock(state->mutex);
      state->seen.push_back(change);
    });
  }
  // The first change of `kind` told so far.
  std::optional<ConnectionChange> first(ConnectionChange::Kind kind) const {
    std::lock_guard lock(state_->mutex);
    auto it = std::ranges::find(state_->seen, kind, &ConnectionChange::kind);
    if (it == state_->seen.end()) return std::nullopt;
    return *it;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ConnectionChange> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Run, ReconnectsAtOnceResyncsAndReattachesInOrder) {
  TestPeer peer;
  std::atomic<int> resyncs{0};
  peer.set_rule([&](const Json& cmd) -> std::optional<Json> {
    const std::string verb = cmd["verb"];
    if (verb == "resync") {
      ++resyncs;
      return TestPeer::ok({{"channels", {{{"channel", "b"}, {"state", "Up"}}, {{"channel", "a"}, {"vars", {{"k", "v"}}}}}}});
    }
    return TestPeer::ok();
  });
  log::Capture capture;
  auto client = connect_ok(config_for(peer, 2s, 200ms));
  const Changes changes(client);
  std::mutex m;
  std::vector<std::string> reattached;
  client.install_event_callback([&](ClientEvent e) {
    if (auto* r = std::get_if<ClientReattached>(&e)) {
      std::lock_guard lock(m);
      reattached.push_back(r->snapshot.channel);
    }
  });
  auto running = Running::start(client);
  EXPECT_EQ(resyncs.load(), 0);  // the first connection is not resynchronised
  std::this_thread::sleep_for(250ms);  // the connection has lived one back-off: it is redialled at once
  peer.drop();
  ASSERT_TRUE(peer.wait_for([&] { return resyncs.load() == 1; }));
  const auto redial = changes.first(ConnectionChange::Kind::Reconnecting);
  ASSERT_TRUE(redial);
  EXPECT_EQ(redial->attempt, 1u);
  EXPECT_EQ(redial->delay, Duration{});
  ASSERT_TRUE(peer.wait_for([&] {
    std::lock_guard lock(m);
    return reattached.size() == 2;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(reattached, (std::vector<std::string>{"b", "a"}));
  }
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1]["verb"], "hello");
  EXPECT_EQ(cmds[1]["id"], "c-2");
  EXPECT_EQ(peer.received()[2], R"({"id":"c-3","type":"command","verb":"resync","target":null,"args":null})");
  EXPECT_EQ(capture.with_message("control: connection closed \u2014 reconnecting").size(), 1u);
  ASSERT_TRUE(peer.wait_for([&] { return !capture.with_message("control: reattached channels after reconnect").empty(); }));
  EXPECT_EQ(*capture.with_message("control: reattached channels after reconnect")[0].field("count"), "2");
  EXPECT_TRUE(command(client, "after_reconnect"));

  client.shutdown();  // while watching
  EXPECT_FALSE(running.finish().has_value());
  EXPECT_TRUE(peer.wait_for([&] { return peer.closes_received() == 1; }));
}

TEST(Run, ResyncProblemsAreLoggedAndCostOnlyTheReattachment) {
  struct Case {
    Json reply;
    std::string message;
  };
  const Case cases[] = {
      {TestPeer::ok({{"channels", Json::array()}}), ""},
      {TestPeer::ok({{"channels", {{{"state", "Up"}}}}}), "control: resync result unparseable"},
      {TestPeer::error("unavailable", "no"), "control: resync after reconnect failed"},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    std::atomic<int> resyncs{0};
    peer.set_rule([&](const Json& cmd) -> std::optional<Json> {
      if (cmd["verb"] == "resync") {
        ++resyncs;
        return std::optional<Json>(c.reply);
      }
      return TestPeer::ok();
    });
    log::Capture capture;
    auto client = connect_ok(config_for(peer));
    std::atomic<int> events{0};
    client.install_event_callback([&](ClientEvent e) { events += std::holds_alternative<ClientReattached>(e); });
    auto running = Running::start(client);
    peer.drop();
    ASSERT_TRUE(peer.wait_for([&] { return resyncs.load() == 1; }));
    EXPECT_TRUE(command(client, "after"));  // the session stays in use
    EXPECT_EQ(events.load(), 0);
    EXPECT_TRUE(capture.with_message("control: reattached channels after reconnect").empty());
    if (!c.message.empty()) {
      auto warns = capture.with_message(c.message);
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].level, log::Level::Warn);
    }
    client.shutdown();
    running.finish();
  }
}

TEST(Run, BacksOffBetweenFailedAttemptsAndRetriesRejectedHello) {
  TestPeer peer;
  std::atomic<int> hellos{0};
  peer.set_hello([&](const Json& hello) -> std::optional<Json> {
    // The first hello succeeds; the next two are refused; then accepted again.
    const int n = ++hellos;
    if (n == 2 || n == 3) return TestPeer::error("unauthorized", "not now");
    return TestPeer::hello_reply(hello);
  });
  log::Capture capture;
  auto client = connect_ok(config_for(peer, 2s, 80ms));
  auto running = Running::start(client);
  const auto start = std::chrono::steady_clock::now();
  peer.drop();
  ASSERT_TRUE(peer.wait_for([&] { return hellos.load() == 4; }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 160ms);  // two back-offs
  auto warns = capture.with_message("control: reconnect failed \u2014 backing off");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(*warns[0].field("error"), "control command rejected (Unauthorized): not now");
  client.shutdown();
  EXPECT_FALSE(running.finish());
}

TEST(Run, RefusedUpgradeEndsTheLoop) {
  for (unsigned status : {401u, 503u}) {
    TestPeer peer;
    auto client = connect_ok(config_for(peer));
    auto running = Running::start(client);
    peer.set_refuse_status(status);
    peer.drop();
    auto result = running.finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind(), ControlErrorKind::Unauthorized);
    EXPECT_EQ(result->http_status(), status);
    client.shutdown();
  }
}

TEST(Run, ShutdownWhileBackingOffOrConnectingEndsAtOnce) {
  TestPeer peer;
  auto client = connect_ok(config_for(peer, 2s, 60s));
  const Changes changes(client);
  auto running = Running::start(client);
  peer.stop_listening();
  peer.drop();
  // A connection lost before it lived one back-off is redialled only after the back-off.
  ASSERT_TRUE(peer.wait_for([&] { return changes.first(ConnectionChange::Kind::Reconnecting).has_value(); }));
  const auto redial = changes.first(ConnectionChange::Kind::Reconnecting);
  EXPECT_EQ(redial->attempt, 1u);
  EXPECT_EQ(redial->delay, Duration{60s});
  const auto start = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_FALSE(running.finish(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A peer that accepts the TCP connection but never answers hello: shutdown ends the attempt
  // (made after a short back-off, the first connection having died young).
  TestPeer mute;
  auto second = connect_ok(config_for(mute, 60s, 50ms));
  mute.set_hello([](const Json&) -> std::optional<Json> { return std::nullopt; });
  auto running2 = Running::start(second);
  mute.drop();
  ASSERT_TRUE(mute.wait_for([&] { return mute.upgrades() == 2 && mute.commands().size() == 2; }));
  second.shutdown();
  EXPECT_FALSE(running2.finish(2s));
  // The session obtained during the attempt is closed, not installed.
  EXPECT_TRUE(mute.wait_for([&] { return mute.closes_received() >= 1; }));
  EXPECT_EQ(second.shared()->current_session(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// What the peer sends never carries the token

TEST(Redact, ReplacesEveryOccurrenceOfTheSecret) {
  const std::tuple<std::string, std::string, std::string> table[] = {
      {"Bearer secret", "secret", "Bearer <redacted>"},
      {"secret, secret", "secret", "<redacted>, <redacted>"},
      {"aaa", "aa", "<redacted>a"},
      {"nothing here", "secret", "nothing here"},
      {"left as is", "", "left as is"},
  };
  for (const auto& [text, secret, expected] : table) EXPECT_EQ(redact(text, secret), expected) << text;
}

TEST(Client, PeerTextNeverCarriesTheToken) {
  log::Capture capture;
  const std::string echo = "Bearer secret";  // the header a careless server echoes

  TestPeer echoing_upgrade(TestPeer::Options{.subprotocol = echo});
  EXPECT_EQ(run(ControlClient::connect(config_for(echoing_upgrade))).error().message(),
            "websocket error: the server answered an unknown subprotocol \"Bearer <redacted>\"");

  struct HelloCase {
    Json reply;
    std::string text;
  };
  const HelloCase hellos[] = {
      {TestPeer::ok({{"app", "demo"}, {"protocol", 1}, {"subprotocol", echo}}),
       "handshake failed: server negotiated subprotocol \"Bearer <redacted>\", expected \"quarlo-control.v1\""},
      {TestPeer::error("unauthorized", "refused " + echo), "control command rejected (Unauthorized): refused Bearer <redacted>"},
      {TestPeer::error(echo, "x"), "timed out awaiting a reply after 300ms"},
  };
  for (const auto& c : hellos) {
    TestPeer peer;
    peer.set_hello([&](const Json&) -> std::optional<Json> { return std::optional<Json>(c.reply); });
    auto r = run(ControlClient::connect(config_for(peer, 300ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }

  TestPeer peer;
  auto client = connect_ok(config_for(peer));
  peer.set_rule([&](const Json& cmd) -> std::optional<Json> {
    if (cmd["verb"] == "resync") return TestPeer::ok({{"channels", {{{"channel", Json::array()}, {"x", echo}}}}});
    return TestPeer::error("bad_request", "refused " + echo);
  });
  for (const std::string& frame : {echo, echo + " {", Json{{"type", echo}}.dump(),
                                  Json{{"type", "reply"}, {"id", echo}, {"status", "ok"}}.dump(),
                                  Json{{"type", "reply"}, {"id", "c-99"}, {"status", echo}}.dump(),
                                  Json{{"type", "reply"}, {"id", "c-99"}, {"status", "error"},
                                       {"error", {{"code", echo}, {"message", echo}}}}.dump()}) {
    peer.push(frame);
  }
  EXPECT_EQ(command(client, "echo").error().message(), "control command rejected (BadRequest): refused Bearer <redacted>");
  // A resync whose answer quotes the token.
  run(client.shared()->resync_and_reattach(client.shared()->current_session()));
  client.shutdown();

  std::size_t from_peer = 0;
  for (const auto& e : capture.entries()) {
    std::string all = e.message;
    for (const auto& [name, value] : e.fields) all += " " + value;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    if (all.find("<redacted>") != std::string::npos) ++from_peer;
  }
  EXPECT_GE(from_peer, 5u);  // the records above did quote the peer
}

// ---------------------------------------------------------------------------------------------
// Peers that hang

ClientConfig keepalive_config(const TestPeer& peer, Duration interval, Duration timeout) {
  auto c = config_for(peer, 60s);
  c.ping_interval = interval;
  c.ping_timeout = timeout;
  return c;
}

// Makes the peer stop reading its latest connection; one command goes through first, so that
// the read the peer had in progress is over.
void stop_reading(TestPeer& peer, const ControlClient& client) {
  peer.stop_reading();
  ASSERT_TRUE(command(client, "last"));
}

constexpr std::string_view kKeepaliveLost = "control: keepalive ping unanswered \u2014 connection lost";

TEST(Client, ShutdownReleasesAConnectionWhosePeerStoppedReading) {
  TestPeer peer;
  auto config = keepalive_config(peer, 0s, 0s);
  config.max_queued_bytes = 96u << 20;  // room for every frame below
  auto client = connect_ok(config);
  stop_reading(peer, client);
  auto session = client.shared()->current_session();
  const Json blob{{"blob", std::string(1 << 20, 'x')}};
  std::vector<std::future<CommandResult>> pending;
  for (int i = 0; i < 48; ++i) {
    pending.push_back(asio::co_spawn(asio::make_strand(Runtime::get().io()),
                                     client.command("fill", std::nullopt, nullptr, blob), asio::use_future));
  }
  // The writer is stuck on a socket the peer no longer drains.
  ASSERT_TRUE(testing::eventually([&] { return testing::sockets_to(peer.port()).unacknowledged > (1u << 20); }));

  client.shutdown();
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().error().kind(), ControlErrorKind::Closed);
  }
  // The socket is let go without waiting for a Close answer that cannot come, and so is
  // everything still queued: the writer has ended.
  EXPECT_TRUE(testing::eventually([&] { return testing::sockets_to(peer.port()).count == 0; }));
  EXPECT_FALSE(session->request_ping());
}

// Starts a command; the future of its outcome.
std::future<CommandResult> start(const ControlClient& client, std::string verb, Json args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto outcome = promise->get_future();
  client.start_command(std::move(verb), std::nullopt, nullptr, std::move(args),
                       [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return outcome;
}

TEST(Client, QueuedFramesAreBoundedInBytesAndGoWithTheirTimedOutCommands) {
  constexpr std::size_t kBound = 4u << 20;
  constexpr std::size_t kFrame = (1u << 20) + 100;  // a blob's command frame, at most
  TestPeer peer;
  auto config = keepalive_config(peer, 0s, 0s);
  config.reply_timeout = 300ms;
  config.max_queued_bytes = kBound;
  auto client = connect_ok(config);
  stop_reading(peer, client);
  auto session = client.shared()->current_session();
  const Json blob{{"blob", std::string(1 << 20, 'x')}};

  // Once the frames the writer cannot get rid of fill the bound, a command fails before
  // start_command returns.
  std::vector<std::future<CommandResult>> accepted;
  std::optional<CommandResult> refused;
  while (!refused && accepted.size() < 64) {
    auto outcome = start(client, "fill", blob);
    if (outcome.wait_for(0s) == std::future_status::ready) {
      refused = outcome.get();
    } else {
      accepted.push_back(std::move(outcome));
    }
  }
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), ControlErrorKind::WebSocket);
  EXPECT_TRUE(refused->error().message().starts_with("websocket error: outbound queue full")) << refused->error().message();
  EXPECT_LE(session->queued_bytes(), kBound);

  // The others time out, and the frames the writer never took go with them: only the one caught
  // half-written is left, and there is room again.
  for (auto& outcome : accepted) {
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get().error().kind(), ControlErrorKind::Timeout);
  }
  EXPECT_LE(session->queued_bytes(), kFrame);
  auto again = start(client, "fill", blob);
  EXPECT_NE(again.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get().error().kind(), ControlErrorKind::Timeout);
  EXPECT_FALSE(session->is_closed());
  client.shutdown();
}

TEST(Keepalive, AnsweredPingsKeepTheConnection) {
  log::Capture capture;
  TestPeer peer;
  auto client = connect_ok(keepalive_config(peer, 20ms, 2s));
  auto session = client.shared()->current_session();
  ASSERT_TRUE(peer.wait_for([&] { return peer.pings_received() >= 5; }));
  EXPECT_FALSE(session->is_closed());
  EXPECT_TRUE(command(client, "still"));
  EXPECT_TRUE(capture.with_message(kKeepaliveLost).empty());
  client.shutdown();
}

TEST(Keepalive, UnansweredPingsLoseTheConnectionAndRunReconnects) {
  log::Capture capture;
  TestPeer peer;
  auto client = connect_ok(keepalive_config(peer, 50ms, 1s));
  auto first = client.shared()->current_session();
  auto running = Running::start(client);
  stop_reading(peer, client);
  auto stuck = asio::co_spawn(asio::make_strand(Runtime::get().io()),
                              client.command("stuck", std::nullopt, nullptr, nullptr), asio::use_future);

  run(first->wait_closed());
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stuck.get().error().kind(), ControlErrorKind::Closed);
  EXPECT_EQ(capture.with_message(kKeepaliveLost).size(), 1u);
  ASSERT_TRUE(peer.wait_for([&] {
    auto cmds = peer.commands();
    return std::ranges::any_of(cmds, [](const Json& c) { return c["verb"] == "resync"; });
  }));
  EXPECT_EQ(peer.upgrades(), 2);
  EXPECT_TRUE(command(client, "after"));
  // The lost connection's socket was let go; the new one is the only one left.
  EXPECT_TRUE(testing::eventually([&] { return testing::sockets_to(peer.port()).count == 1; }));
  client.shutdown();
  EXPECT_FALSE(running.finish(10s));
}

}  // namespace
}  // namespace quarlo
