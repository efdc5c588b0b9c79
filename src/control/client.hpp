// The outbound client: dials the server's control endpoint, upgrades with the bearer token and
// the subprotocol, greets the server with "hello", and carries every call of the application
// over that one connection. `run` keeps it connected: it reconnects after a loss, backs off
// between failed attempts and resynchronises the channels the server still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/client_event.hpp"
#include "control/event.hpp"
#include "control/session.hpp"
#include "control/stats.hpp"
#include "control/transport.hpp"
#include "proto/control_error.hpp"

namespace quarlo {


struct ClientConfig {
  std::string url;
  std::string app;
  std::string token;
  std::uint32_t protocol = 1;
  Duration reply_timeout = std::chrono::milliseconds(10000);
  Duration reconnect_backoff = std::chrono::milliseconds(1000);
  // Keepalive of every connection: a ping every `ping_interval`; lost when nothing arrives
  // within `ping_timeout` after one. Zero turns each off.
  Duration ping_interval = std::chrono::milliseconds(20000);
  Duration ping_timeout = std::chrono::milliseconds(20000);
  // The most bytes of command frames that may wait to be written on a connection.
  std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
};

// The state shared by the client handle, its commanders, the event sinks of its sessions and the
// run loop.
class ClientShared : public std::enable_shared_from_this<ClientShared> {
 public:
  explicit ClientShared(ClientConfig config);

  const ClientConfig& config() const { return config_; }

  // Dials, upgrades and greets the server. Does not touch the session slot.
  asio::awaitable<std::expected<std::shared_ptr<SessionCore>, ControlError>> connect_and_handshake();

  // The session in the slot (whether or not it has closed), or null.
  std::shared_ptr<SessionCore> current_session() const;
  void set_session(std::shared_ptr<SessionCore> session);
  std::shared_ptr<SessionCore> take_session();

  EventSink session_event_sink();
  // Keepalive and the secret to redact, for every session of this client.
  SessionOptions session_options() const;
  // Delivers one event to the installed callback, under the callback lock (one at a time). Nothing
  // is delivered after a shutdown: frames a closing session still reads, or a resync that was
  // under way, must not make calls that nothing would end.
  void emit(ClientEvent event);
  void install_event_callback(ClientCallback callback);

  // The end hook is told, under the callback lock (so in order with the events), whenever the
  // client is left with no live session and nobody to make a new one: after a shutdown, or when
  // its session closes while no run() supervises it, or when a run() ends without a live session.
  // Nothing more will then arrive for what the events announced. It may be told more than once.
  // `shut_down`: the client was shut down (rather than left without a session).
  void install_end_hook(std::function<void(bool shut_down)> hook);

  // A run() supervises the client from begin_supervision to end_supervision.
  void begin_supervision();
  void end_supervision();

  // Resynchronises a freshly connected session and emits its re-attached channels. The number of
  // them, or nothing when the resync failed.
  asio::awaitable<std::optional<std::size_t>> resync_and_reattach(std::shared_ptr<SessionCore> session);

  // The connection hook is told every change of the connection, under the callback lock (so in
  // order with the events, and one at a time); like the event callback, it must only hand the
  // change on.
  void install_connection_hook(ConnectionHook hook);
  void notify(const ConnectionChange& change);
  ConnectionState state() const;
  // Whether a run() supervises the client now.
  bool supervised() const;

  // The counters of every session of this client.
  const ControlStatsPtr& stats() const { return stats_; }

  bool is_shut_down() const { return shutdown_flag_.load(std::memory_order_acquire); }
  Event& shutdown_signal() { return shutdown_signal_; }
  void shutdown();

 private:
  // Tells the end hook if the client has no live session and nobody to make a new one. Decided
  // under the callback lock, so no event of a later session can come before it.
  void end_if_unsupervised();

  ClientConfig config_;
  IdCounter counter_;
  mutable std::mutex session_mutex_;  // after callback_mutex_ when both are held
  std::shared_ptr<SessionCore> session_;
  int supervisors_ = 0;  // run() loops in progress; guarded by session_mutex_
  std::mutex callback_mutex_;
  std::shared_ptr<ClientCallback> callback_;
  std::shared_ptr<std::function<void(bool shut_down)>> end_hook_;  // guarded by callback_mutex_
  std::shared_ptr<ConnectionHook> connection_hook_;  // guarded by callback_mutex_
  ControlStatsPtr stats_ = std::make_shared<ControlStats>();
  Event shutdown_signal_;
  std::atomic<bool> shutdown_flag_{false};
};

// Sends through whichever session is current, so a call survives reconnects.
class ClientCommander final : public CommandTransport {
 public:
  explicit ClientCommander(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  void start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                     ReplyHandler done) override;

 private:
  std::shared_ptr<ClientShared> shared_;
};

// The client handle; copies share everything.
class ControlClient {
 public:
  // Connects once (no retry): a first connection that fails is reported at once. `prepare`, when
  // given, is called with the new client before it dials, to install what must see everything
  // the server sends: the server may push events right behind its hello reply, before connect
  // returns.
  static asio::awaitable<std::expected<ControlClient, ControlError>> connect(
      ClientConfig config, std::function<void(const ControlClient&)> prepare = {});

  asio::awaitable<CommandResult> command(std::string verb, std::optional<std::string> module, Json target,
                                         Json args) const;
  // The same with a handler for the outcome (see CommandTransport::start_command).
  void start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                     ReplyHandler done) const;
  std::shared_ptr<CommandTransport> commander() const { return std::make_shared<ClientCommander>(shared_); }

  // Keeps the client connected until shutdown. Completes with nothing after a shutdown, or with
  // an Unauthorized error when a reconnect's upgrade is refused.
  //
  // Cancellation: cancelling the awaiting coroutine ends the loop at its next wait; the client
  // itself stays usable.
  asio::awaitable<std::optional<ControlError>> run() const;

  void shutdown() const { shared_->shutdown(); }
  void install_event_callback(ClientCallback callback) const {
    shared_->install_event_callback(std::move(callback));
  }
  void install_end_hook(std::function<void(bool shut_down)> hook) const { shared_->install_end_hook(std::move(hook)); }
  void install_connection_hook(ConnectionHook hook) const { shared_->install_connection_hook(std::move(hook)); }
  ConnectionState state() const { return shared_->state(); }

  const std::shared_ptr<ClientShared>& shared() const { return shared_; }

 private:
  explicit ControlClient(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ClientShared> shared_;
};

}  // namespace quarlo
