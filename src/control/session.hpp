// SessionCore: one live control connection seen from the application. It turns command calls
// into command frames, correlates replies by id, enforces the reply time-out, hands event frames
// to its owner and notices when the connection ends.
//
// The core never touches the socket: a command registers its waiter, queues one text buffer and
// awaits its reply or its time-out. The tasks that move those buffers over the WebSocket (the
// reader, the writer and the keepalive guard) are in control/session_loops.hpp, which only the
// outbound client and the listener include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/async_queue.hpp"
#include "control/event.hpp"
#include "control/one_shot.hpp"
#include "control/stats.hpp"
#include "control/transport.hpp"
#include "proto/control_error.hpp"
#include "proto/frames.hpp"

namespace quarlo {

// The mapping from a reply to the caller's outcome. A rejection's message comes from the peer:
// `secret` is redacted from it.
CommandResult reply_to_result(ReplyFrame reply, std::string_view secret = {});

// Keepalive of a connection: a WebSocket ping every `interval`; the connection counts as lost
// when nothing at all arrives from the peer within `timeout` after a ping. A zero interval
// sends no pings; a zero timeout sends them but never counts the connection as lost.
struct Keepalive {
  Duration interval{0};
  Duration timeout{0};
};

// How long closing a connection may take once it has been asked to close: the Close handshake
// and, before it, the frame on the wire (a frame still queued is dropped).
inline constexpr Duration kCloseTimeout = std::chrono::seconds(30);

struct SessionOptions {
  Keepalive keepalive;
  // Text that must never reach an error or a log record made of what the peer sent (the bearer
  // token): replaced there by "<redacted>". Empty: nothing to hide.
  std::string secret;
  // Where the session counts its commands and dropped frames; null: not counted.
  ControlStatsPtr stats;
};

class SessionCore final : public CommandTransport {
 public:
  using OutboundSender = AsyncQueue<std::string>::Sender;

  SessionCore(IdCounter counter, OutboundSender outbound, Duration reply_timeout, Event writer_stop,
              std::string secret = {}, ControlStatsPtr stats = nullptr);

  // Sends one command and waits for its reply, bounded by the reply time-out.
  //
  // Cancellation: cancelling the awaiting coroutine stops the wait; the waiter stays registered
  // until its reply arrives (then dropped silently) or the session closes.
  asio::awaitable<CommandResult> send_command(std::string_view verb, std::optional<std::string> module,
                                              Json target, Json args);

  asio::awaitable<CommandResult> command(std::string verb, std::optional<std::string> module, Json target,
                                         Json args) override {
    return send_command(verb, std::move(module), std::move(target), std::move(args));
  }

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Closes the session exactly once: every pending command fails with Closed, every
  // wait_closed returns, and the writer stops (the frames still queued belong to commands that
  // have just failed), which closes the connection within kCloseTimeout. `reason` says why, for
  // close_reason(); only the first call's counts.
  void mark_closed(std::string reason = "closed");

  // Why the session closed ("" while it is open).
  std::string close_reason() const;

  // Completes once the session is closed (at once when it already is).
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return closed_signal_.async_wait(std::forward<Token>(token));
  }
  asio::awaitable<void> wait_closed() {
    co_await async_wait_closed(asio::as_tuple(asio::use_awaitable));
  }

  // Makes the writer send a Close message and end. A frame caught half-written (a peer that
  // stopped reading) is not waited for: the connection is dropped at once.
  void stop_writer() { writer_stop_.set(); }

  // Asks the writer for a keepalive ping (after the frames already queued); false once the
  // writer has ended.
  bool request_ping() const { return outbound_.send(std::string()); }

  // `text` from the peer, with the secret redacted.
  std::string redact(std::string text) const { return quarlo::redact(std::move(text), secret_); }
  const std::string& secret() const { return secret_; }
  // The counters of the session's owner, or null.
  ControlStats* stats() const { return stats_.get(); }

  // Hands a reply to the command waiting for its id.
  void route_reply(ReplyFrame reply);

  Duration reply_timeout() const { return reply_timeout_; }
  std::size_t pending_count() const;

 private:
  bool remove_pending(const std::string& id);

  IdCounter counter_;
  OutboundSender outbound_;
  Duration reply_timeout_;
  Event writer_stop_;
  std::string secret_;
  ControlStatsPtr stats_;
  Event closed_signal_;
  std::atomic<bool> closed_{false};
  std::string close_reason_;  // guarded by pending_mutex_
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, OneShot<ReplyFrame>::Sender> pending_;
};

// The handling of one inbound text message.
void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink);

}  // namespace quarlo
