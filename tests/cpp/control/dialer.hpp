// A dialing server for the listener tests: a Beast WebSocket client on its own thread that plays
// the quarlo server in per-call-connect mode. It dials with the Authorization headers it is given
// (or none), keeps the HTTP answer to its upgrade, then sends frames, records every frame it
// reads, answers commands by rule and closes on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "proto/json.hpp"

namespace quarlo::testing {

// How long a dialer waits for anything that is expected to happen.
inline constexpr std::chrono::milliseconds kEventLimit{10000};

class Dialer {
 public:
  struct Options {
    // One Authorization header per value, in this order; empty sends none.
    std::vector<std::string> authorization{"Bearer secret"};
    // The subprotocol offered in Sec-WebSocket-Protocol; nullopt offers none.
    std::optional<std::string> subprotocol;
    std::string target = "/call";
    // When set, these bytes are sent instead of the WebSocket upgrade and only the HTTP answer
    // is read (for header bytes the HTTP layer would normalise, such as trailing blanks).
    std::optional<std::string> raw_request;
  };

  // Decides the reply to one command; nullopt stays silent.
  using Rule = std::function<std::optional<Json>(const Json& command)>;

  // Starts dialing at once; the answer is awaited by wait_answer() and the accessors below.
  Dialer(boost::asio::ip::tcp::endpoint server, Options options);
  explicit Dialer(boost::asio::ip::tcp::endpoint server) : Dialer(server, Options{}) {}
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // True once the server has answered the upgrade (or the dial failed) within `limit`.
  bool wait_answer(std::chrono::milliseconds limit = kEventLimit);
  // The answer to the upgrade: the 101, or the refusal with its body. Waits for it.
  const boost::beast::http::response<boost::beast::http::string_body>& answer();
  bool upgraded();
  // "127.0.0.1:port" of this end, as the listener names its peer. Waits for the TCP connect.
  std::string peer_text();

  // Sends one text frame once the upgrade is done.
  void send(std::string text);
  // Answers every command read from now on with what `rule` returns (the reply's id is added).
  void set_rule(Rule rule);
  // The default rule: an ok reply carrying `result` (none when null).
  static Rule answer_ok(Json result = nullptr);
  // Sends a Close frame after the frames already sent (once the upgrade is done).
  void close();

  // The command frames read so far, in order.
  std::vector<Json> commands() const;
  // True once the connection has ended (Close handshake done, or the stream failed).
  bool ended() const;

  // Waits until `pred` holds, re-checked on every change seen by this dialer and every 10 ms.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = kEventLimit);

 private:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  struct Out {
    std::string text;
    bool close = false;
  };

  boost::asio::awaitable<void> dial(boost::asio::ip::tcp::endpoint server);
  boost::asio::awaitable<boost::beast::error_code> send_raw(const std::string& request);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> flush();
  void enqueue(Out out);  // on the dialer's thread only

  Options options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Ws ws_;
  // Touched on the dialer's thread only.
  std::deque<Out> outbox_;
  bool writing_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool answered_ = false;
  bool upgraded_ = false;
  bool ended_ = false;
  std::string peer_text_;
  boost::beast::http::response<boost::beast::http::string_body> answer_;
  std::vector<Json> commands_;
  Rule rule_;

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace quarlo::testing
