// The WebSocket side of a session: the reader, the writer and the keepalive guard that a
// SessionCore's connection runs on its strand, and spawn_session, which starts them. Only the
// outbound client and the listener include this header (it brings in Boost.Beast); everything
// above them sees a session through control/transport.hpp.
//
// A reader parses every inbound text frame (completing the waiting command or calling the event
// sink); a writer drains the session's queue of encoded frames (bounded in bytes by the core).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_immediate_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "control/async_queue.hpp"
#include "control/event.hpp"
#include "control/session.hpp"
#include "control/ws_error.hpp"
#include "proto/control_error.hpp"
#include "proto/frames.hpp"
#include "proto/log.hpp"

namespace quarlo {

namespace detail {

// What the reader, the writer and the guard of one session share. Touched on the connection's
// strand only.
struct SessionLink {
  using Clock = std::chrono::steady_clock;

  Event writer_done;  // the writer has ended

  // Keepalive pings, numbered from 1. The guard asks for one, the writer sends it ahead of the
  // frames still queued, and the reader's control callback notes its pong.
  bool ping_wanted = false;
  std::uint64_t pings_sent = 0;     // the number of the latest ping sent
  Clock::time_point ping_sent_at;   // when the writer began to write it
  std::uint64_t pings_answered = 0; // the number of the latest ping the peer answered
  // Added to a ping's number to make its payload, so that a pong the peer makes up does not pass
  // for an answer.
  std::uint64_t ping_offset = std::uniform_int_distribution<std::uint64_t>()(random_engine());

  boost::beast::websocket::ping_data ping_payload(std::uint64_t number) const {
    char text[24];
    const auto end = std::to_chars(std::begin(text), std::end(text), ping_offset + number).ptr;
    return boost::beast::websocket::ping_data(text, static_cast<std::size_t>(end - text));
  }

  // A pong arrived: notes which ping it answers, if it answers one sent.
  void pong(std::string_view payload) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
    if (ec != std::errc() || end != payload.data() + payload.size()) return;
    const std::uint64_t number = value - ping_offset;
    if (number >= 1 && number <= pings_sent) pings_answered = std::max(pings_answered, number);
  }

 private:
  static std::mt19937_64& random_engine() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
  }
};

// Drops the connection at once: every operation pending on it fails.
template <typename Ws>
void drop_connection(Ws& ws) {
  boost::beast::get_lowest_layer(ws).close();
}

// True when the socket takes no more data now: its send buffer is full because the peer has
// stopped reading (or the socket is gone).
template <typename Ws>
bool send_buffer_full(Ws& ws) {
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  if (!socket.is_open()) return true;
  pollfd probe{socket.native_handle(), POLLOUT, 0};
  return ::poll(&probe, 1, 0) != 1 || (probe.revents & POLLOUT) == 0;
}

// How much of what was sent the peer has acknowledged, and how much still waits for it.
struct SendProgress {
  std::uint64_t acked = 0;
  int waiting = 0;
};
template <typename Ws>
SendProgress send_progress(Ws& ws) {
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  SendProgress out;
  if (!socket.is_open()) return out;
  const int fd = socket.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) out.acked = info.tcpi_bytes_acked;
  if (::ioctl(fd, SIOCOUTQ, &out.waiting) != 0) out.waiting = 0;
  return out;
}

// While closing, how often the guard looks for a peer that has stopped reading, and how long
// data may wait without the peer taking any of it before the peer counts as having stopped.
inline constexpr auto kStallCheck = std::chrono::milliseconds(100);
inline constexpr auto kStallLimit = std::chrono::seconds(1);

// The immediate executor of the reader's reads: a read that completes at once (its frame was
// already in the buffer, or on the socket) resumes the reader on the spot instead of through a
// round of the scheduler, up to kMaxInline such completions nested on one thread; deeper ones
// are posted to `inner` as usual, so a peer that keeps the socket full never grows the stack
// without bound. Used only where the caller runs on `inner` (the connection's strand).
class InlineCompletion {
 public:
  static constexpr int kMaxInline = 16;

  // (Not a converting constructor: any_io_executor converts from executors, and one taking it
  // would make the copy constructor depend on this type being an executor.)
  static InlineCompletion on(asio::any_io_executor inner) { return InlineCompletion(Inner{std::move(inner)}); }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }

  template <typename F>
  void execute(F f) const {
    if (depth_ >= kMaxInline) {
      asio::post(inner_, std::move(f));
      return;
    }
    struct Nested {
      Nested() noexcept { ++depth_; }
      ~Nested() { --depth_; }
    } nested;
    f();
  }

  bool operator==(const InlineCompletion& other) const noexcept { return inner_ == other.inner_; }
  bool operator!=(const InlineCompletion& other) const noexcept { return !(inner_ == other.inner_); }

 private:
  struct Inner {
    asio::any_io_executor executor;
  };
  explicit InlineCompletion(Inner inner) : inner_(std::move(inner.executor)) {}

  static inline thread_local int depth_ = 0;
  asio::any_io_executor inner_;
};

template <typename Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<SessionCore> core, EventSink sink) {
  namespace websocket = boost::beast::websocket;
  boost::beast::flat_buffer buffer;
  const auto token =
      asio::bind_immediate_executor(InlineCompletion::on(ws->get_executor()), asio::as_tuple(asio::use_awaitable));
  for (;;) {
    auto [ec, n] = co_await ws->async_read_some(buffer, 0, token);
    if (ec) {
      std::string reason;
      if (ec == websocket::error::closed) {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: peer closed the connection");
        reason = "the peer closed the connection";
      } else if (is_end_of_stream(ec)) {
        reason = "the peer ended the stream";
      } else {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: read error", {"error", ec.message()});
        reason = "read error: " + ec.message();
      }
      core->mark_closed(std::move(reason));
      co_return;
    }
    if (!ws->is_message_done()) continue;
    if (ws->got_binary()) {
      QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: ignoring unexpected binary frame");
    } else {
      const auto data = buffer.cdata();
      dispatch_text(std::string_view(static_cast<const char*>(data.data()), data.size()), *core, sink);
    }
    buffer.consume(buffer.size());
  }
}

// Writes the queued frames in order, and a keepalive ping whenever the guard asks for one (ahead
// of the frames still queued: it waits only for the frame being written), until the stop
// signal, a failed write or the end of the queue; then drops what is still queued and closes
// the connection with a Close message. A frame's bytes leave `queued` once it is written.
template <typename Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, AsyncQueue<OutboundFrame>::Receiver outbound, Event stop,
                                 QueuedBytes queued, std::shared_ptr<SessionLink> link) {
  namespace websocket = boost::beast::websocket;
  const auto token = asio::as_tuple(asio::use_awaitable);
  {
    auto queue = std::move(outbound);  // released (with what it still holds) before the close
    for (;;) {
      if (stop.is_set()) break;
      if (link->ping_wanted) {
        link->ping_wanted = false;
        const auto number = ++link->pings_sent;
        link->ping_sent_at = SessionLink::Clock::now();
        auto [ec] = co_await ws->async_ping(link->ping_payload(number), token);
        if (ec) break;
        continue;
      }
      // Frames already queued are written without a round through the executor.
      std::optional<OutboundFrame> next = queue.try_receive();
      if (!next) {
        // The stop signal comes with an item that wakes this wait (see SessionCore::stop_writer).
        auto [ec, item] = co_await queue.async_receive(token);
        if (ec || !item) break;  // every sender is gone
        next = std::move(item);
        if (stop.is_set()) break;
      }
      if (next->text.empty()) continue;  // a wake-up: the checks above see what for
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(next->text), token);
      queued->fetch_sub(next->text.size(), std::memory_order_relaxed);
      if (ec) break;
    }
  }
  co_await ws->async_close(websocket::close_reason{}, token);
  link->writer_done.set();
}

// Why the guard gave a connection up: the session's close reason and the WARN record.
struct Loss {
  const char* reason;
  const char* record;
};
inline constexpr Loss kUnanswered{"keepalive ping unanswered",
                                  "control: keepalive ping unanswered \u2014 connection lost"};
inline constexpr Loss kStalled{"peer stopped reading", "control: peer stopped reading \u2014 connection lost"};

// Keeps the connection alive and bounds its end.
//
// With keepalive on, asks the writer for a ping every interval, one at a time. With a time-out,
// the connection is lost (the session closes and the connection is dropped) when the pong
// answering the ping has not arrived within the time-out after the ping went out, or when data
// has waited to go to the peer for the time-out with the peer taking none of it. Nothing else
// that arrives counts: a peer can keep sending (pongs nobody asked for, a message it never
// finishes) while it reads nothing. And while the writer is caught in a frame such a peer does
// not take, the ping cannot even go out: the standstill is watched on its own, by what the
// socket reports.
//
// Once the writer is told to stop, the connection is dropped when the Close handshake has not
// ended within kCloseTimeout, and sooner when the peer is found to have stopped reading (the
// send buffer full, or data waiting kStallLimit with none of it taken): the writer would
// otherwise hang on a frame caught half-written, or wait for an answer to a Close message the
// peer will never read, while the frame's command has failed anyway.
template <typename Ws>
asio::awaitable<void> guard_loop(std::shared_ptr<Ws> ws, std::weak_ptr<SessionCore> weak_core, Event stop,
                                 std::shared_ptr<SessionLink> link, Keepalive keepalive) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = SessionLink::Clock;
  const auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);

  bool pinging = keepalive.interval > Duration::zero();
  bool timing = keepalive.timeout > Duration::zero();
  const auto interval = clamp_wait(keepalive.interval);
  const auto limit = clamp_wait(keepalive.timeout);
  // How often the socket is looked at for data the peer does not take.
  const auto look_every = std::max<Clock::duration>(limit / 4, std::chrono::milliseconds(1));
  auto next_ping = Clock::now() + interval;
  auto next_look = Clock::now() + look_every;
  std::uint64_t awaited = 0;  // the ping whose pong is awaited; 0: none
  SendProgress last = send_progress(*ws);
  auto moved_at = Clock::now();

  while (pinging || timing) {
    auto wake = pinging ? next_ping : Clock::time_point::max();
    if (timing) {
      wake = std::min(wake, next_look);
      if (awaited != 0 && link->pings_sent >= awaited) wake = std::min(wake, link->ping_sent_at + limit);
    }
    timer.expires_at(wake);
    auto woke = co_await (timer.async_wait(token) || stop.async_wait(token) || link->writer_done.async_wait(token));
    if (woke.index() == 1) break;
    if (woke.index() == 2) co_return;
    const auto now = Clock::now();
    if (timing) {
      if (awaited != 0 && link->pings_answered >= awaited) awaited = 0;
      const Loss* lost = nullptr;
      if (awaited != 0 && link->pings_sent >= awaited && now - link->ping_sent_at >= limit) {
        lost = &kUnanswered;
      } else if (now >= next_look) {
        const SendProgress seen = send_progress(*ws);
        if (seen.waiting == 0 || seen.acked != last.acked) {
          last = seen;
          moved_at = now;
        } else if (now - moved_at >= limit) {
          lost = &kStalled;
        }
        next_look = now + look_every;
      }
      if (lost != nullptr) {
        QUARLO_LOG(log::Level::Warn, log::kSessionTarget, lost->record);
        if (auto core = weak_core.lock()) core->mark_closed(lost->reason);
        drop_connection(*ws);
        co_return;
      }
    }
    if (pinging && now >= next_ping) {
      next_ping = now + interval;
      if (awaited == 0) {  // else the last one is still out
        link->ping_wanted = true;
        auto core = weak_core.lock();
        if (!core || !core->request_ping()) {
          pinging = timing = false;  // the writer is ending
          break;
        }
        if (timing) awaited = link->pings_sent + 1;
      }
    }
  }
  if (!pinging && !timing) {
    auto woke = co_await (stop.async_wait(token) || link->writer_done.async_wait(token));
    if (woke.index() == 1) co_return;
  }
  // Told to stop.
  const auto deadline = Clock::now() + clamp_wait(kCloseTimeout);
  last = send_progress(*ws);
  moved_at = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline || send_buffer_full(*ws)) break;
    const SendProgress seen = send_progress(*ws);
    if (seen.waiting == 0 || seen.acked != last.acked) {
      last = seen;
      moved_at = now;
    } else if (now - moved_at >= kStallLimit) {
      break;  // data waits and the peer takes none of it
    }
    timer.expires_at(std::min(deadline, now + kStallCheck));
    auto woke = co_await (timer.async_wait(token) || link->writer_done.async_wait(token));
    if (woke.index() == 1) co_return;
  }
  drop_connection(*ws);
}

}  // namespace detail

// Starts a session on an upgraded WebSocket whose executor is a strand. `before_start`, when
// given, sees the core before the reader can hand over its first frame.
template <typename Ws>
std::shared_ptr<SessionCore> spawn_session(
    std::shared_ptr<Ws> ws, IdCounter counter, Duration reply_timeout, EventSink sink, SessionOptions options = {},
    const std::function<void(const std::shared_ptr<SessionCore>&)>& before_start = {}) {
  namespace websocket = boost::beast::websocket;
  auto [tx, rx] = AsyncQueue<OutboundFrame>::make();
  Event writer_stop;
  auto core = std::make_shared<SessionCore>(std::move(counter), std::move(tx), reply_timeout, writer_stop,
                                            std::move(options.secret), std::move(options.stats),
                                            options.max_queued_bytes);
  auto link = std::make_shared<detail::SessionLink>();
  // Pongs are consumed inside the read.
  ws->control_callback([link](auto kind, boost::beast::string_view payload) {
    if (kind == decltype(kind)::pong) link->pong(std::string_view(payload.data(), payload.size()));
  });
  if (before_start) before_start(core);
  auto ex = ws->get_executor();
  asio::co_spawn(ex, expire_commands(core, core->closed_event()), asio::detached);
  asio::co_spawn(ex, detail::guard_loop(ws, core, writer_stop, link, options.keepalive), asio::detached);
  asio::co_spawn(ex, detail::write_loop(ws, std::move(rx), std::move(writer_stop), core->queued(), std::move(link)),
                 asio::detached);
  asio::co_spawn(ex, detail::read_loop(std::move(ws), core, std::move(sink)), asio::detached);
  return core;
}

}  // namespace quarlo
