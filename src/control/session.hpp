// SessionCore: one live control connection seen from the application. It turns command calls
// into command frames, correlates replies by id, enforces the reply time-out, hands event frames
// to its owner and notices when the connection ends.
//
// The core never touches the socket: a command registers its reply handler and deadline and
// queues one text buffer. The tasks that move those buffers over the WebSocket (the
// reader, the writer and the keepalive guard) are in control/session_loops.hpp, which only the
// outbound client and the listener include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include "control/stats.hpp"
#include "control/transport.hpp"
#include "proto/control_error.hpp"
#include "proto/frames.hpp"

namespace quarlo {

// The mapping from a reply to the caller's outcome. A rejection's message comes from the peer:
// `secret` is redacted from it.
CommandResult reply_to_result(ReplyFrame reply, std::string_view secret = {});

// `d` for a timer: a wait too long for the clock means "very long", never an overflow.
inline std::chrono::steady_clock::duration clamp_wait(Duration d) {
  constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
  return d > kMax ? std::chrono::steady_clock::duration(kMax)
                  : std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Keepalive of a connection: a WebSocket ping every `interval`; the connection counts as lost
// when the pong answering a ping has not arrived within `timeout` after the ping went out, or
// when data waits to go to the peer for `timeout` without the peer taking any of it. A zero
// interval sends no pings; a zero timeout sends them but never counts the connection as lost.
struct Keepalive {
  Duration interval{0};
  Duration timeout{0};
};

// How long closing a connection may take once it has been asked to close: the Close handshake
// and, before it, the frame on the wire (a frame still queued is dropped).
inline constexpr Duration kCloseTimeout = std::chrono::seconds(30);

// How many bytes of command frames may wait for a session's writer, unless configured otherwise.
inline constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t{16} << 20;

// One item of a session's outbound queue: a command's encoded frame, or (empty text) a wake-up
// for the writer, which then looks whether it is to stop or to ping.
struct OutboundFrame {
  std::string text;
  std::uint64_t command = 0;  // the number of the command whose frame it is
};

// The bytes of the command frames a session has queued and its writer has not yet written:
// counted up as a command is queued, down as its frame is written or dropped.
using QueuedBytes = std::shared_ptr<std::atomic<std::size_t>>;

struct SessionOptions {
  Keepalive keepalive;
  // Text that must never reach an error or a log record made of what the peer sent (the bearer
  // token): replaced there by "<redacted>". Empty: nothing to hide.
  std::string secret;
  // Where the session counts its commands and dropped frames; null: not counted.
  ControlStatsPtr stats;
  // The most bytes of command frames that may wait for the writer; a command beyond fails at once.
  std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
};

class SessionCore final : public CommandTransport {
 public:
  using OutboundSender = AsyncQueue<OutboundFrame>::Sender;
  using Clock = std::chrono::steady_clock;

  SessionCore(IdCounter counter, OutboundSender outbound, Duration reply_timeout, Event writer_stop,
              std::string secret = {}, ControlStatsPtr stats = nullptr,
              std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);

  // Sends one command; `done` gets its reply, or the time-out once the reply time-out has passed
  // since the frame was queued (see expire_due), or Closed. Nothing here waits: the waiter is
  // the handler alone, kept by id until its outcome is known. A command whose frame would take
  // the bytes waiting for the writer beyond the bound fails at once (WebSocket kind): a peer
  // that takes nothing must not make the queue grow without end.
  void start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                     ReplyHandler done) override;

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Closes the session exactly once: every pending command fails with Closed, every
  // wait_closed returns, and the writer stops (the frames still queued belong to commands that
  // have just failed), which closes the connection within kCloseTimeout. `reason` says why, for
  // close_reason(); only the first call's counts.
  void mark_closed(std::string reason = "closed");

  // Why the session closed ("" while it is open).
  std::string close_reason() const;

  // When the session was made, its connection just upgraded.
  Clock::time_point opened_at() const { return opened_at_; }

  // Completes once the session is closed (at once when it already is).
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return closed_signal_.async_wait(std::forward<Token>(token));
  }
  Event closed_event() const { return closed_signal_; }
  asio::awaitable<void> wait_closed() {
    co_await async_wait_closed(asio::as_tuple(asio::use_awaitable));
  }

  // Makes the writer send a Close message and end. A frame caught half-written (a peer that
  // stopped reading) is not waited for: the connection is dropped at once.
  void stop_writer() {
    writer_stop_.set();
    // Wakes a writer waiting for the next frame, which then sees the signal and writes nothing.
    (void)outbound_.send(OutboundFrame{});
  }

  // Wakes the writer to look at what the guard asks of it (a keepalive ping); false once the
  // writer has ended.
  bool request_ping() const { return outbound_.send(OutboundFrame{}); }

  // `text` from the peer, with the secret redacted.
  std::string redact(std::string text) const { return quarlo::redact(std::move(text), secret_); }
  const std::string& secret() const { return secret_; }
  // The counters of the session's owner, or null.
  ControlStats* stats() const { return stats_.get(); }

  // Hands a reply to the command waiting for its id.
  void route_reply(ReplyFrame reply);

  // Fails with the time-out every command whose deadline is at or before `now`, and returns when
  // to look again: the next deadline, or one reply time-out from now when none is pending (a
  // command sent meanwhile has a later deadline than that). Every command has the same reply
  // time-out, so deadlines come in the order the commands were sent and one timer per session
  // serves them all. The frames at the head of the outbound queue whose commands are decided
  // (those just timed out, mostly: the writer is behind) are dropped unwritten. Runs on the
  // writer's strand: a wake-up item it drops cannot be one the writer is about to wait for.
  Clock::time_point expire_due(Clock::time_point now);

  Duration reply_timeout() const { return reply_timeout_; }
  std::size_t pending_count() const;
  // The bytes of command frames waiting for the writer (the one being written included).
  std::size_t queued_bytes() const { return queued_->load(std::memory_order_relaxed); }
  const QueuedBytes& queued() const { return queued_; }

 private:
  // Drops the deadlines at the front whose commands are decided already. Under pending_mutex_.
  void trim_deadlines();
  // Takes the handler of command `number` out of the pending ones (empty when there is none).
  ReplyHandler take_pending(std::uint64_t number);
  // Counts the outcome and hands it to `waiter`. Outside pending_mutex_.
  void finish(ReplyHandler& waiter, CommandResult result);
  // Counts `size` more bytes as queued; false (and nothing counted) beyond the bound.
  bool reserve(std::size_t size);
  void release(std::size_t size) { queued_->fetch_sub(size, std::memory_order_relaxed); }

  struct Deadline {
    Clock::time_point at;
    std::uint64_t id;
  };

  IdCounter counter_;
  OutboundSender outbound_;
  Duration reply_timeout_;
  Clock::duration reply_wait_;  // reply_timeout_, clamped for the clock
  Event writer_stop_;
  std::string secret_;
  ControlStatsPtr stats_;
  std::size_t max_queued_bytes_;
  QueuedBytes queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  Event closed_signal_;
  std::atomic<bool> closed_{false};
  const Clock::time_point opened_at_ = Clock::now();
  std::string close_reason_;  // guarded by pending_mutex_
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, ReplyHandler> pending_;  // by the number of the id "c-<n>"
  std::deque<Deadline> deadlines_;                            // in the order sent
};

// The expiry of a session's commands: runs the core's time-out sweep, on the coroutine's
// executor, until the session closes.
asio::awaitable<void> expire_commands(std::weak_ptr<SessionCore> core, Event closed);

// The handling of one inbound text message.
void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink);

}  // namespace quarlo
