// The per-call-connect listener: the server dials the application once per call. Every accepted
// upgrade is authorised against the bearer token and carries one session, whose event frames go
// to one sink together with the session itself (the call's command transport).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/session.hpp"
#include "control/stats.hpp"
#include "control/transport.hpp"
#include "proto/control_error.hpp"

namespace quarlo {

struct ServerConfig {
  asio::ip::tcp::endpoint bind;
  std::string app;
  std::string token;
  Duration reply_timeout = std::chrono::milliseconds(10000);
  // Keepalive of every accepted connection (see ClientConfig).
  Duration ping_interval = std::chrono::milliseconds(20000);
  Duration ping_timeout = std::chrono::milliseconds(20000);
  // The most bytes of command frames that may wait to be written on a connection.
  std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
};

// Where the event frames of every accepted connection go, with that connection's session.
using ConnectionSink = std::function<void(EventFrame, std::shared_ptr<CommandTransport>)>;

using ConnectionClosedHook = std::function<void(const std::shared_ptr<CommandTransport>&)>;

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  // Binds (SO_REUSEADDR, backlog 128); the listener is not accepting until run().
  static std::expected<std::shared_ptr<ControlServer>, ControlError> bind(ServerConfig config);

  std::expected<asio::ip::tcp::endpoint, ControlError> local_addr() const;

  // Installs the sink for connections accepted from now on.
  void on_connection_event(ConnectionSink sink);
  // Installs a hook told, with the connection's session, when an accepted connection has closed
  // (after its last frame went to the sink). Applies to connections accepted from now on.
  void on_connection_closed(ConnectionClosedHook hook);

  // Accepts connections until accepting fails; never ends with success.
  //
  // Cancellation: cancelling the awaiting coroutine stops accepting; connections already
  // accepted go on; the listener stays bound and a later run() accepts again.
  asio::awaitable<ControlError> run();

  const std::string& app() const { return app_; }
  // The counters of every connection this listener accepted.
  const ControlStatsPtr& stats() const { return stats_; }

 private:
  ControlServer(asio::ip::tcp::acceptor listener, ServerConfig config);

  asio::ip::tcp::acceptor listener_;
  std::string app_;
  std::string token_;
  Duration reply_timeout_;
  Keepalive keepalive_;
  std::size_t max_queued_bytes_;
  asio::ip::tcp::endpoint bind_;
  IdCounter counter_;
  ControlStatsPtr stats_ = std::make_shared<ControlStats>();
  mutable std::mutex sink_mutex_;
  std::shared_ptr<ConnectionSink> sink_;
  std::shared_ptr<ConnectionClosedHook> closed_hook_;
};

// "0.0.0.0:8790", "[::1]:8790".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quarlo
