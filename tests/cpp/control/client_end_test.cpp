// When the outbound client tells its end hook that its connection has ended for good.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "control/client.hpp"
#include "peer.hpp"
#include "test_util.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::TestPeer;

ClientConfig config_for(const TestPeer& peer) {
  ClientConfig c;
  c.url = peer.url();
  c.app = "demo";
  c.token = "secret";
  c.reply_timeout = 2s;
  c.reconnect_backoff = 50ms;
  return c;
}

// A connected client whose end hook counts.
struct Counted {
  ControlClient client;
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  explicit Counted(const TestPeer& peer) : client(connect(peer)) {
    client.install_end_hook([ended = ended](bool) { ++*ended; });
  }
  static ControlClient connect(const TestPeer& peer) {
    auto c = run(ControlClient::connect(config_for(peer)));
    if (!c) std::abort();
    return std::move(*c);
  }
  // A command's round trip: whatever the client was told before it has been told.
  void sync() const {
    auto reply = run(client.command("sync", std::nullopt, nullptr, nullptr));
    ASSERT_TRUE(reply) << reply.error().message();
  }
};

// A run() that can be cancelled.
struct Supervision {
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(Runtime::get().io());
  asio::cancellation_signal cancel;
  std::future<std::optional<ControlError>> done;

  explicit Supervision(const ControlClient& client)
      : done(asio::co_spawn(strand, client.run(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future))) {
    // The loop has begun by the time the strand runs what was posted after it.
    std::promise<void> begun;
    asio::post(strand, [&] { begun.set_value(); });
    begun.get_future().wait();
  }
  void stop() {
    asio::post(strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
};

TEST(ClientEnd, TheConnectionEndsForGoodWithoutSomeoneToReconnect) {
  struct Case {
    std::string_view name;
    void (*end)(TestPeer&, const ControlClient&);
  };
  const Case cases[] = {
      {"closed by the peer", [](TestPeer& peer, const ControlClient&) { peer.close(); }},
      {"dropped by the peer", [](TestPeer& peer, const ControlClient&) { peer.drop(); }},
      {"shut down", [](TestPeer&, const ControlClient& client) { client.shutdown(); }},
  };
  for (const auto& c : cases) {
    TestPeer peer;
    Counted counted(peer);
    c.end(peer, counted.client);
    EXPECT_TRUE(peer.wait_for([&] { return counted.ended->load() == 1; })) << c.name;
    counted.client.shutdown();
  }
}

// While a run() supervises, a loss is followed by a reconnect and ends nothing; a cancelled run()
// keeps the live session, and its loss then ends the calls.
TEST(ClientEnd, ASupervisedLossEndsNothingAndACancelledRunKeepsTheSession) {
  TestPeer peer;
  Counted counted(peer);
  Supervision supervision(counted.client);
  peer.drop();
  ASSERT_TRUE(peer.wait_for([&] { return peer.upgrades() == 2 && peer.commands().size() == 3; }));  // hello, resync
  counted.sync();
  supervision.stop();
  counted.sync();
  EXPECT_EQ(counted.ended->load(), 0);

  peer.close();
  EXPECT_TRUE(peer.wait_for([&] { return counted.ended->load() == 1; }));
  counted.client.shutdown();
}

// A run() that ends without a live session (a refused reconnect) leaves nobody to reconnect.
TEST(ClientEnd, ARunThatEndsWithoutASessionEndsTheCalls) {
  TestPeer peer;
  Counted counted(peer);
  Supervision supervision(counted.client);
  peer.set_refuse_status(401);
  peer.drop();
  ASSERT_EQ(supervision.done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(supervision.done.get()->kind(), ControlErrorKind::Unauthorized);
  EXPECT_TRUE(peer.wait_for([&] { return counted.ended->load() >= 1; }));
  counted.client.shutdown();
}

// After a shutdown no event reaches the callback: a frame the closing session still reads would
// make a call that nothing ends.
TEST(ClientEnd, AfterAShutdownNoEventIsDelivered) {
  TestPeer peer;
  Counted counted(peer);
  auto frames = std::make_shared<std::atomic<int>>(0);
  counted.client.install_event_callback([frames](ClientEvent) { ++*frames; });
  counted.client.shutdown();
  counted.client.shared()->emit(ClientFrame{EventFrame{}});
  EXPECT_EQ(frames->load(), 0);
  EXPECT_TRUE(peer.wait_for([&] { return counted.ended->load() == 1; }));
}

}  // namespace
}  // namespace quarlo
