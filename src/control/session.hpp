// SessionCore: one live control connection seen from the application. It turns command calls
// into command frames, correlates replies by id, enforces the reply time-out, hands event frames
// to its owner and notices when the connection ends.
//
// A session runs two tasks on the WebSocket's strand: a reader that parses every inbound text
// frame (completing the waiting command or calling the event sink) and a writer that drains an
// unbounded queue of encoded frames. A command never touches the socket: it registers its
// waiter, queues one text buffer and awaits its reply or its time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "control/async.hpp"
#include "control/ws_error.hpp"
#include "proto/control_error.hpp"
#include "proto/frames.hpp"
#include "proto/log.hpp"

namespace quarlo {

using IdCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using CommandResult = std::expected<Json, ControlError>;

inline IdCounter make_id_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

// Where event frames of a session go: called on the reader task, once per event, in order.
using EventSink = std::function<void(EventFrame)>;

// The one operation through which everything above a session sends commands.
class CommandTransport {
 public:
  virtual ~CommandTransport() = default;
  virtual asio::awaitable<CommandResult> command(std::string verb, std::optional<std::string> module,
                                                 Json target, Json args) = 0;
};

// The mapping from a reply to the caller's outcome.
CommandResult reply_to_result(ReplyFrame reply);

class SessionCore final : public CommandTransport {
 public:
  using OutboundSender = AsyncQueue<std::string>::Sender;

  SessionCore(IdCounter counter, OutboundSender outbound, Duration reply_timeout, Event writer_stop);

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

  // Closes the session exactly once: every pending command fails with Closed and every
  // wait_closed returns. Does not stop the writer.
  void mark_closed();

  // Completes once the session is closed (at once when it already is).
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return closed_signal_.async_wait(std::forward<Token>(token));
  }
  asio::awaitable<void> wait_closed() {
    co_await async_wait_closed(asio::as_tuple(asio::use_awaitable));
  }

  // Makes the writer send a Close message and end.
  void stop_writer() { writer_stop_.set(); }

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
  Event closed_signal_;
  std::atomic<bool> closed_{false};
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, OneShot<ReplyFrame>::Sender> pending_;
};

// The handling of one inbound text message.
void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink);

namespace detail {

template <typename Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<SessionCore> core, EventSink sink) {
  namespace websocket = boost::beast::websocket;
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: peer closed the connection");
      } else if (!is_end_of_stream(ec)) {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: read error", {"error", ec.message()});
      }
      core->mark_closed();
      co_return;
    }
    if (ws->got_binary()) {
      QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: ignoring unexpected binary frame");
    } else {
      const auto data = buffer.cdata();
      dispatch_text(std::string_view(static_cast<const char*>(data.data()), data.size()), *core, sink);
    }
    buffer.consume(buffer.size());
  }
}

template <typename Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, AsyncQueue<std::string>::Receiver outbound,
                                 Event stop) {
  using namespace asio::experimental::awaitable_operators;
  namespace websocket = boost::beast::websocket;
  const auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    // Frames already queued are written without a round through the selection below.
    std::optional<std::string> next = outbound.try_receive();
    if (!next) {
      auto first = co_await (outbound.async_receive(token) || stop.async_wait(token));
      if (first.index() == 1) break;  // the stop signal
      auto [ec, item] = std::get<0>(std::move(first));
      if (ec || !item) break;  // every sender is gone
      next = std::move(item);
    }
    if (stop.is_set()) break;
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(*next), token);
    if (ec) break;
  }
  co_await ws->async_close(websocket::close_reason{}, token);
}

}  // namespace detail

// Starts a session on an upgraded WebSocket whose executor is a strand. `before_start`, when
// given, sees the core before the reader can hand over its first frame.
template <typename Ws>
std::shared_ptr<SessionCore> spawn_session(
    std::shared_ptr<Ws> ws, IdCounter counter, Duration reply_timeout, EventSink sink,
    const std::function<void(const std::shared_ptr<SessionCore>&)>& before_start = {}) {
  auto [tx, rx] = AsyncQueue<std::string>::make();
  Event writer_stop;
  auto core = std::make_shared<SessionCore>(std::move(counter), std::move(tx), reply_timeout, writer_stop);
  if (before_start) before_start(core);
  auto ex = ws->get_executor();
  asio::co_spawn(ex, detail::write_loop(ws, std::move(rx), std::move(writer_stop)), asio::detached);
  asio::co_spawn(ex, detail::read_loop(std::move(ws), core, std::move(sink)), asio::detached);
  return core;
}

}  // namespace quarlo
