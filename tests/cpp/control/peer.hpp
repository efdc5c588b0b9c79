// An in-process server peer for the connection tests: a Beast WebSocket server on loopback,
// on its own thread, that records every frame, answers commands by rule and can push frames,
// refuse upgrades and drop connections on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/json.hpp"

namespace quarlo::testing {

class TestPeer {
 public:
  struct Options {
    std::string token = "secret";
    // Answer the upgrade with this status instead of 101 (0: upgrade normally).
    unsigned refuse_status = 0;
    // The subprotocol header of the 101 answer; nullopt leaves it out.
    std::optional<std::string> subprotocol = std::string("quarlo-control.v1");
  };

  // Decides the reply to one command; nullopt stays silent.
  using Rule = std::function<std::optional<Json>(const Json& command)>;

  explicit TestPeer(Options options);
  TestPeer() : TestPeer(Options{}) {}
  ~TestPeer();

  std::string url(std::string_view path = "/control/ws") const;
  unsigned short port() const { return port_; }

  // Replaces the answer to hello (the default: hello_reply).
  void set_hello(Rule rule);
  // Replaces the rule for every command but hello (the default answers resync with no channels,
  // anything else ok).
  void set_rule(Rule rule);
  // The default hello answer: the app it named, protocol 1, the subprotocol.
  static Json hello_reply(const Json& hello);
  static Json ok(Json result = nullptr);
  static Json error(std::string code, std::string message);

  // Sends a text (or binary) frame on connection `index` (-1: the latest).
  void push(std::string text, int index = -1, bool binary = false);
  // Sends a Close frame on connection `index`.
  void close(int index = -1);
  // Closes the TCP connection without a Close frame.
  void drop(int index = -1);
  // Stops reading connection `index` (after the frame being read, if any): its pings go
  // unanswered and what the client sends piles up in the sockets. The connection stays open.
  void stop_reading(int index = -1);
  // Pings received, across connections.
  int pings_received() const;

  // Every text frame received, in arrival order, across connections.
  std::vector<std::string> received() const;
  // The commands received (parsed), in order.
  std::vector<Json> commands() const;
  int upgrades() const;
  int closes_received() const;
  std::vector<std::string> authorizations() const;

  // Waits until `pred` holds (checked after every change) or the time runs out.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Refuse, or accept again, later upgrades.
  void set_refuse_status(unsigned status);
  // Stop accepting TCP connections entirely (the port is closed).
  void stop_listening();

  struct Connection;

 private:
  void start_accept();
  void serve(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> connection(int index) const;
  void changed();

  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Rule hello_;
  Rule rule_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::string> received_;
  std::vector<std::string> authorizations_;
  int upgrades_ = 0;
  int closes_ = 0;
  int pings_ = 0;
};

}  // namespace quarlo::testing
