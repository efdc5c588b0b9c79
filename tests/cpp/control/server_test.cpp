// The per-call-connect listener: authorisation of each upgrade, and over loopback against the
// dialer, one session per accepted connection handed to the sink with its frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/server.hpp"
#include "control/server_upgrade.hpp"
#include "proto/log.hpp"
#include "dialer.hpp"
#include "test_util.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using testing::Dialer;
using testing::kEventLimit;
using testing::run;
using tcp = asio::ip::tcp;
namespace http = boost::beast::http;

constexpr std::string_view kRejected = "control: rejected per-call dial";
constexpr std::string_view kBadToken = "control: per-call dial presented a bad/missing token";
constexpr std::string_view kListening = "control: per-call-connect server listening";
constexpr std::string_view kAccepted = "control: per-call dial accepted";
constexpr std::string_view kConnectionClosed = "control: per-call connection closed";

ServerConfig loopback(unsigned short port = 0) {
  return ServerConfig{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), "demo", "secret", 10s};
}

std::shared_ptr<ControlServer> bind_ok(ServerConfig config = loopback()) {
  auto server = ControlServer::bind(std::move(config));
  EXPECT_TRUE(server) << server.error().message();
  if (!server) std::abort();
  return *server;
}

tcp::endpoint address_of(const ControlServer& server) { return server.local_addr().value(); }

// Everything the server handed to its sink and its closed hook. Held by shared pointer, so a
// connection that outlives a test still calls into live memory.
class Seen : public std::enable_shared_from_this<Seen> {
 public:
  struct Entry {
    EventFrame frame;
    std::shared_ptr<CommandTransport> transport;
  };

  static std::shared_ptr<Seen> installed_on(ControlServer& server) {
    auto seen = std::make_shared<Seen>();
    server.on_connection_event([seen](EventFrame frame, std::shared_ptr<CommandTransport> transport) {
      {
        std::lock_guard lock(seen->mutex_);
        seen->events_.push_back({std::move(frame), std::move(transport)});
      }
      seen->cv_.notify_all();
    });
    server.on_connection_closed([seen](const std::shared_ptr<CommandTransport>& transport) {
      {
        std::lock_guard lock(seen->mutex_);
        seen->closed_.push_back(transport);
      }
      seen->cv_.notify_all();
    });
    return seen;
  }

  std::vector<Entry> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::shared_ptr<CommandTransport>> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits for the n-th event and returns it.
  Entry event(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kEventLimit, [&] { return events_.size() > n; })) {
      ADD_FAILURE() << "event " << n << " never reached the sink";
      std::abort();
    }
    return events_[n];
  }
  bool wait_closed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventLimit, [&] { return closed_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> events_;
  std::vector<std::shared_ptr<CommandTransport>> closed_;
};

// One run() of a server, cancelled (and awaited) at the end of the scope.
class Serving {
 public:
  explicit Serving(const std::shared_ptr<ControlServer>& server)
      : strand_(asio::make_strand(Runtime::get().io())),
        done_(asio::co_spawn(strand_, until_cancelled(server),
                             asio::bind_cancellation_slot(signal_.slot(), asio::use_future))) {}

  ~Serving() {
    // The signal belongs to the coroutine's strand.
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    if (done_.wait_for(kEventLimit) != std::future_status::ready) {
      ADD_FAILURE() << "cancelling run() did not end it";
      std::abort();
    }
    EXPECT_THROW(done_.get(), boost::system::system_error) << "run() ended by itself";
  }

 private:
  // run() never ends with success; the failure it ends with travels as an optional.
  static asio::awaitable<std::optional<ControlError>> until_cancelled(std::shared_ptr<ControlServer> server) {
    co_return co_await server->run();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::future<std::optional<ControlError>> done_;
};

std::string stasis_start(const std::string& channel) {
  return Json{{"type", "event"}, {"event", "StasisStart"}, {"channel", channel}, {"payload", {{"args", Json::array()}}}}
      .dump();
}

CommandResult answer(const std::shared_ptr<CommandTransport>& transport, const std::string& channel) {
  return run(transport->command("answer", "sip", Json{{"channel", channel}}, Json::object()));
}

// Records of `message` whose peer field is `peer`.
std::vector<log::Capture::Entry> for_peer(const log::Capture& capture, std::string_view message, const std::string& peer) {
  std::vector<log::Capture::Entry> out;
  for (auto& e : capture.with_message(message)) {
    if (e.field("peer") != nullptr && *e.field("peer") == peer) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The authorisation of one upgrade

// Trailing blanks cannot be put into a request's header here (the HTTP layer trims them); the
// cases that hinge on them go over the wire below.
TEST(Authorize, BearerTokenTable) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string token;
    bool accepted;
    std::string target = "/call";
  };
  const Case cases[] = {
      {"Bearer", {"Bearer tok"}, "tok", true},
      {"bearer", {"bearer tok"}, "tok", true},
      {"tab inside the token", {"Bearer t\tk"}, "t\tk", true},
      {"scheme in capitals", {"BEARER tok"}, "tok", false},
      {"two spaces", {"Bearer  tok"}, "tok", false},
      {"prefix of the token", {"Bearer to"}, "tok", false},
      {"other scheme", {"Basic tok"}, "tok", false},
      {"missing header", {}, "tok", false},
      {"byte above 126", {"Bearer t\xc3\xa9k"}, "t\xc3\xa9k", false},
      {"token in the query string only", {}, "tok", false, "/call?token=tok&access_token=tok"},
      {"empty token, no space", {"Bearer"}, "", false},
      {"first of two decides: good first", {"Bearer tok", "Bearer bad"}, "tok", true},
      {"first of two decides: bad first", {"Bearer bad", "Bearer tok"}, "tok", false},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    capture.clear();
    UpgradeRequest request{http::verb::get, c.target, 11};
    for (const auto& h : c.headers) request.insert(http::field::authorization, h);
    // What the handshake was about to send: the subprotocol is replaced, other headers kept.
    UpgradeResponse pending{http::status::switching_protocols, 11};
    pending.set(http::field::sec_websocket_protocol, "other");
    pending.set("X-Kept", "yes");

    auto decision = authorize_upgrade(request, pending, c.token);
    EXPECT_EQ(decision.accepted, c.accepted) << c.name;
    const auto& res = decision.response;
    if (c.accepted) {
      EXPECT_EQ(res.result(), http::status::switching_protocols) << c.name;
      EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 1u) << c.name;
      EXPECT_EQ(res[http::field::sec_websocket_protocol], "quarlo-control.v1") << c.name;
      EXPECT_EQ(res["X-Kept"], "yes") << c.name;
      EXPECT_TRUE(capture.with_message(kBadToken).empty()) << c.name;
    } else {
      EXPECT_EQ(res.result(), http::status::unauthorized) << c.name;
      EXPECT_EQ(res.body(), "unauthorized") << c.name;
      EXPECT_TRUE(res.begin() == res.end()) << c.name << ": a refusal carries no header of ours";
      auto warns = capture.with_message(kBadToken);
      ASSERT_EQ(warns.size(), 1u) << c.name;
      EXPECT_EQ(warns[0].level, log::Level::Warn);
      EXPECT_EQ(warns[0].target, "quarlo_control_client::server");
      EXPECT_TRUE(warns[0].fields.empty()) << c.name << ": the token is never logged";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Binding

TEST(Server, BindsPortZeroAndLogsTheConfiguredAddress) {
  log::Capture capture;
  auto server = bind_ok();
  const auto local = address_of(*server);
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);
  Serving serving(server);
  Dialer dialer(local);
  ASSERT_TRUE(dialer.upgraded());  // the listener is reachable on the chosen port
  auto listening = capture.with_message(kListening);
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, log::Level::Info);
  EXPECT_EQ(listening[0].target, "quarlo_control_client::server");
  EXPECT_EQ(*listening[0].field("listen"), "127.0.0.1:0");
  EXPECT_EQ(*listening[0].field("app"), "demo");

  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("0.0.0.0"), 8790)), "0.0.0.0:8790");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 8790)), "[::1]:8790");
}

TEST(Server, BindOnAnAddressInUseIsAConfigurationError) {
  auto first = bind_ok();
  const auto port = address_of(*first).port();
  auto second = ControlServer::bind(loopback(port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ControlErrorKind::Configuration);
  const std::string prefix = "configuration error: bind 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(second.error().message().starts_with(prefix)) << second.error().message();
  EXPECT_GT(second.error().message().size(), prefix.size()) << "the OS error text follows";
}

// ---------------------------------------------------------------------------------------------
// Upgrades over loopback

TEST(Server, UpgradeAnswersTheSubprotocolWhateverWasOffered) {
  struct Case {
    std::optional<std::string> offered;
    std::string authorization;
  };
  const Case cases[] = {
      {std::nullopt, "Bearer secret"},
      {"quarlo-control.v1", "Bearer secret"},
      {"other", "bearer secret"},
  };
  log::Capture capture;
  auto server = bind_ok();
  auto seen = Seen::installed_on(*server);
  Serving serving(server);
  for (const auto& c : cases) {
    Dialer::Options options;
    options.authorization = {c.authorization};
    options.subprotocol = c.offered;
    Dialer dialer(address_of(*server), options);
    ASSERT_TRUE(dialer.upgraded()) << dialer.answer().result_int();
    EXPECT_EQ(dialer.answer()[http::field::sec_websocket_protocol], "quarlo-control.v1");
    const auto peer = dialer.peer_text();
    ASSERT_TRUE(dialer.wait_for([&] { return !for_peer(capture, kAccepted, peer).empty(); }));
    EXPECT_EQ(for_peer(capture, kAccepted, peer)[0].level, log::Level::Info);
  }
  EXPECT_TRUE(capture.with_message(kBadToken).empty());
}

TEST(Server, BadOrMissingTokenGets401AndNoCall) {
  struct Case {
    std::vector<std::string> headers;
    bool refused;
  };
  const Case cases[] = {
      {{"Bearer wrong"}, true},
      {{}, true},
      {{"BEARER secret"}, true},
      {{"Bearer wrong", "Bearer secret"}, true},  // the first header decides
      {{"Bearer secret", "Bearer wrong"}, false},
  };
  log::Capture capture;
  auto server = bind_ok();
  auto seen = Seen::installed_on(*server);
  Serving serving(server);
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.headers);
    capture.clear();
    Dialer::Options options;
    options.authorization = c.headers;
    Dialer dialer(address_of(*server), options);
    const auto peer = dialer.peer_text();
    ASSERT_EQ(dialer.upgraded(), !c.refused) << name;
    if (!c.refused) {
      EXPECT_TRUE(capture.with_message(kBadToken).empty()) << name;
      continue;
    }
    EXPECT_EQ(dialer.answer().result(), http::status::unauthorized) << name;
    EXPECT_EQ(dialer.answer().body(), "unauthorized") << name;
    ASSERT_TRUE(dialer.wait_for([&] { return !for_peer(capture, kRejected, peer).empty(); })) << name;
    auto rejected = for_peer(capture, kRejected, peer);
    ASSERT_EQ(rejected.size(), 1u) << name;
    EXPECT_EQ(rejected[0].level, log::Level::Debug);
    EXPECT_EQ(rejected[0].target, "quarlo_control_client::server");
    ASSERT_NE(rejected[0].field("error"), nullptr);
    EXPECT_FALSE(rejected[0].field("error")->empty());
    EXPECT_EQ(capture.with_message(kBadToken).size(), 1u) << name;
    EXPECT_TRUE(for_peer(capture, kAccepted, peer).empty()) << name;
  }
  EXPECT_TRUE(seen->events().empty()) << "no connection reached the sink";
}

std::string raw_upgrade(std::string_view authorization) {
  return "GET /call HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: " +
         std::string(authorization) + "\r\n\r\n";
}

// Blanks around a header value are not part of it (HTTP strips them before anyone sees the
// value), so a token followed by a blank is the token; and an empty configured token can never be
// presented, so a listener configured without a token admits nobody rather than everybody.
TEST(Server, BlanksAroundTheAuthorizationValueAreNotPartOfIt) {
  struct Case {
    std::string token;
    std::string value;
    http::status expected;
  };
  const Case cases[] = {
      {"secret", "Bearer secret", http::status::switching_protocols},
      {"secret", "Bearer secret ", http::status::switching_protocols},
      {"secret", "Bearer secret\t", http::status::switching_protocols},
      {"", "Bearer ", http::status::unauthorized},
      {"", "Bearer", http::status::unauthorized},
  };
  for (const auto& c : cases) {
    auto config = loopback();
    config.token = c.token;
    auto server = bind_ok(config);
    Serving serving(server);
    Dialer::Options options;
    options.raw_request = raw_upgrade(c.value);
    Dialer dialer(address_of(*server), options);
    EXPECT_EQ(dialer.answer().result(), c.expected) << quoted(c.value);
  }
}

// ---------------------------------------------------------------------------------------------
// Accepted connections

TEST(Server, EachConnectionHandsItsFramesAndItsSessionToTheSink) {
  auto server = bind_ok();
  auto seen = Seen::installed_on(*server);
  Serving serving(server);
  Dialer a(address_of(*server));
  Dialer b(address_of(*server));
  a.set_rule(Dialer::answer_ok({{"from", "a"}}));
  b.set_rule(Dialer::answer_ok({{"from", "b"}}));

  a.send(stasis_start("ch-a"));
  const auto first = seen->event(0);
  EXPECT_EQ(first.frame.event, "StasisStart");
  EXPECT_EQ(first.frame.channel, "ch-a");
  // A first frame that is not StasisStart reaches the sink all the same.
  b.send(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-b","payload":{"digit":"5"}})");
  const auto second = seen->event(1);
  EXPECT_EQ(second.frame.event, "ChannelDtmfReceived");
  ASSERT_NE(first.transport, nullptr);
  ASSERT_NE(second.transport, nullptr);
  EXPECT_NE(first.transport, second.transport);

  // Each transport is its own connection's session; the ids count on across connections.
  auto ra = answer(first.transport, "ch-a");
  ASSERT_TRUE(ra) << ra.error().message();
  EXPECT_EQ(*ra, Json({{"from", "a"}}));
  auto rb = answer(second.transport, "ch-b");
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(*rb, Json({{"from", "b"}}));
  ASSERT_EQ(a.commands().size(), 1u);
  ASSERT_EQ(b.commands().size(), 1u);
  EXPECT_EQ(a.commands()[0].dump(),
            R"({"args":{},"id":"c-1","module":"sip","target":{"channel":"ch-a"},"type":"command","verb":"answer"})");
  EXPECT_EQ(b.commands()[0]["id"], "c-2");

  // Later frames of a connection come with the same session.
  a.send(R"({"type":"event","event":"StasisEnd","channel":"ch-a"})");
  const auto third = seen->event(2);
  EXPECT_EQ(third.frame.event, "StasisEnd");
  EXPECT_EQ(third.transport, first.transport);
}

TEST(Server, SinkIsTakenWhenTheConnectionIsAccepted) {
  auto server = bind_ok();
  auto before = Seen::installed_on(*server);
  Serving serving(server);
  Dialer a(address_of(*server));
  ASSERT_TRUE(a.upgraded());
  auto after = Seen::installed_on(*server);
  Dialer b(address_of(*server));
  ASSERT_TRUE(b.upgraded());
  a.send(stasis_start("ch-a"));
  b.send(stasis_start("ch-b"));
  EXPECT_EQ(before->event(0).frame.channel, "ch-a");
  EXPECT_EQ(after->event(0).frame.channel, "ch-b");
  EXPECT_EQ(before->events().size(), 1u);
  EXPECT_EQ(after->events().size(), 1u);
}

TEST(Server, PeerGoneClosesTheSessionAndTellsTheHook) {
  for (const bool graceful : {true, false}) {
    log::Capture capture;
    auto server = bind_ok();
    auto seen = Seen::installed_on(*server);
    Serving serving(server);
    std::optional<Dialer> dialer(std::in_place, address_of(*server));
    const auto peer = dialer->peer_text();
    dialer->set_rule(Dialer::answer_ok());
    dialer->send(stasis_start("ch-1"));
    const auto transport = seen->event(0).transport;
    ASSERT_TRUE(answer(transport, "ch-1"));

    if (graceful) {
      dialer->close();
      EXPECT_TRUE(dialer->wait_for([&] { return dialer->ended(); })) << "the Close handshake completes";
    } else {
      dialer.reset();  // the stream ends without a Close
    }
    ASSERT_TRUE(seen->wait_closed(1)) << graceful;
    EXPECT_EQ(seen->closed()[0], transport);
    auto closed = for_peer(capture, kConnectionClosed, peer);
    ASSERT_EQ(closed.size(), 1u) << graceful;
    EXPECT_EQ(closed[0].level, log::Level::Debug);
    EXPECT_EQ(closed[0].target, "quarlo_control_client::server");

    auto after = answer(transport, "ch-1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ControlErrorKind::Closed);
    EXPECT_EQ(after.error().message(), "control connection is closed");
    if (dialer) {
      EXPECT_EQ(dialer->commands().size(), 1u) << "nothing is sent after the close";
    }
  }
}

TEST(Server, CancelledRunStopsAcceptingAndAcceptedConnectionsCarryOn) {
  log::Capture capture;
  auto server = bind_ok();
  auto seen = Seen::installed_on(*server);
  std::optional<Serving> serving(std::in_place, server);
  Dialer a(address_of(*server));
  a.set_rule(Dialer::answer_ok());
  a.send(stasis_start("ch-a"));
  const auto transport = seen->event(0).transport;
  serving.reset();

  // The listener stays bound: the dial is queued but not answered while nothing runs.
  Dialer b(address_of(*server));
  EXPECT_FALSE(b.wait_answer(150ms));
  // The accepted connection goes on both ways.
  EXPECT_TRUE(answer(transport, "ch-a"));
  a.send(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-a","payload":{"digit":"1"}})");
  EXPECT_EQ(seen->event(1).transport, transport);

  // A second run accepts again, starting with the waiting dial.
  Serving again(server);
  ASSERT_TRUE(b.upgraded());
  EXPECT_EQ(capture.with_message(kListening).size(), 2u);
}

TEST(Server, SilentDialerDoesNotHoldUpOthers) {
  log::Capture capture;
  auto server = bind_ok();
  auto seen = Seen::installed_on(*server);
  Serving serving(server);
  // Connects but never sends its upgrade request.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(address_of(*server));
  const auto local = silent.local_endpoint();
  const std::string silent_peer = local.address().to_string() + ":" + std::to_string(local.port());

  Dialer other(address_of(*server));
  ASSERT_TRUE(other.upgraded());
  other.send(stasis_start("ch-1"));
  EXPECT_EQ(seen->event(0).frame.channel, "ch-1");

  silent.close();
  ASSERT_TRUE(other.wait_for([&] { return !for_peer(capture, kRejected, silent_peer).empty(); }));
  EXPECT_EQ(seen->events().size(), 1u);
}

}  // namespace
}  // namespace quarlo
