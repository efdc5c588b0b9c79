#include "control/session.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/log.hpp"

namespace quarlo {

CommandResult reply_to_result(ReplyFrame reply, std::string_view secret) {
  if (reply.status == ReplyStatus::Error) {
    if (reply.error) {
      return std::unexpected(ControlError::rejected(reply.error->code, redact(std::move(reply.error->message), secret)));
    }
    return std::unexpected(
        ControlError::rejected(ControlErrorCode::ProtocolError, "error reply without an error body"));
  }
  if (reply.result) return std::move(*reply.result);
  return Json(nullptr);
}

SessionCore::SessionCore(IdCounter counter, OutboundSender outbound, Duration reply_timeout, Event writer_stop,
                         std::string secret, ControlStatsPtr stats, std::size_t max_queued_bytes)
    : counter_(std::move(counter)),
      outbound_(std::move(outbound)),
      reply_timeout_(reply_timeout),
      reply_wait_(clamp_wait(reply_timeout)),
      writer_stop_(std::move(writer_stop)),
      secret_(std::move(secret)),
      stats_(std::move(stats)),
      max_queued_bytes_(max_queued_bytes) {}

namespace {

// Counts what a sent command ended with.
void count_outcome(ControlStats* stats, const CommandResult& result) {
  if (stats == nullptr) return;
  if (result) {
    ControlStats::bump(stats->replies_ok);
  } else if (const auto code = result.error().code()) {
    ControlStats::bump(stats->replies_rejected[static_cast<std::size_t>(*code)]);
  } else if (result.error().kind() == ControlErrorKind::Timeout) {
    ControlStats::bump(stats->replies_timed_out);
  } else {
    ControlStats::bump(stats->commands_failed);
  }
}

// The channel a command's target names, if it names one.
const std::string* channel_of(const Json& target) {
  if (!target.is_object()) return nullptr;
  auto it = target.find("channel");
  return it != target.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void count_dropped(const SessionCore& core) {
  if (auto* stats = core.stats()) ControlStats::bump(stats->frames_dropped);
}

// The number of a command id this session made ("c-<n>", written without leading zeros), or
// nullopt for any other text.
std::optional<std::uint64_t> id_number(std::string_view id) {
  if (id.size() < 3 || id.size() > 22 || !id.starts_with("c-")) return std::nullopt;
  if (id[2] == '0' && id.size() > 3) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : id.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::size_t SessionCore::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

bool SessionCore::reserve(std::size_t size) {
  std::size_t held = queued_->load(std::memory_order_relaxed);
  do {
    if (size > max_queued_bytes_ || held > max_queued_bytes_ - size) return false;
  } while (!queued_->compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  return true;
}

void SessionCore::trim_deadlines() {
  while (!deadlines_.empty() && !pending_.contains(deadlines_.front().id)) deadlines_.pop_front();
}

void SessionCore::start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                                ReplyHandler done) {
  if (is_closed()) {
    done(std::unexpected(ControlError::closed()));
    return;
  }
  const std::uint64_t number = counter_->fetch_add(1, std::memory_order_relaxed);
  std::string id = "c-" + std::to_string(number);

  // The verb and the channel are taken out for the trace record before they go into the frame.
  std::string traced_verb;
  std::optional<std::string> traced_channel;
  const bool tracing = log::enabled(log::Level::Trace);
  if (tracing) {
    traced_verb = verb;
    if (const std::string* channel = channel_of(target)) traced_channel = redact(*channel);
  }
  auto text = CommandFrame{id, std::move(module), std::move(verb), std::move(target), std::move(args)}.encode();
  if (!text) {
    done(std::unexpected(ControlError::serialization(std::move(text.error()))));
    return;
  }
  const std::size_t size = text->size();
  if (!reserve(size)) {
    done(std::unexpected(ControlError::websocket(
        "outbound queue full: the command's frame (" + std::to_string(size) + " bytes) does not fit beside the " +
        std::to_string(queued_bytes()) + " bytes waiting to be written (max_queued_bytes=" +
        std::to_string(max_queued_bytes_) + ")")));
    return;
  }

  // The handler is registered before the frame is queued, so a reply cannot overtake it; the
  // time-out starts now. A session that closed meanwhile has drained the map already: the
  // command fails at once instead of waiting for a reply that cannot come.
  {
    std::unique_lock lock(pending_mutex_);
    if (is_closed()) {
      lock.unlock();
      release(size);
      done(std::unexpected(ControlError::closed()));
      return;
    }
    pending_.emplace(number, std::move(done));
    deadlines_.push_back({Clock::now() + reply_wait_, number});
  }
  if (tracing) {
    if (traced_channel) {
      QUARLO_LOG(log::Level::Trace, log::kSessionTarget, "control: sending command", {"id", id},
                 {"verb", std::move(traced_verb)}, {"channel", std::move(*traced_channel)});
    } else {
      QUARLO_LOG(log::Level::Trace, log::kSessionTarget, "control: sending command", {"id", id},
                 {"verb", std::move(traced_verb)});
    }
  }
  if (!outbound_.send(OutboundFrame{std::move(*text), number})) {
    // The writer has ended: the command fails here, unless the session's close has failed it
    // already.
    release(size);
    if (ReplyHandler dropped = take_pending(number)) finish(dropped, std::unexpected(ControlError::closed()));
    return;
  }
  if (stats_) ControlStats::bump(stats_->commands_sent);
}

void SessionCore::route_reply(ReplyFrame reply) {
  const auto number = id_number(reply.id);
  ReplyHandler waiter = number ? take_pending(*number) : ReplyHandler();
  if (!waiter) {
    QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: reply for unknown/expired id \u2014 dropping",
               {"id", redact(std::move(reply.id))});
    return;
  }
  finish(waiter, reply_to_result(std::move(reply), secret_));
}

ReplyHandler SessionCore::take_pending(std::uint64_t number) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(number);
  if (it == pending_.end()) return {};
  ReplyHandler taken = std::move(it->second);
  pending_.erase(it);
  trim_deadlines();
  return taken;
}

void SessionCore::finish(ReplyHandler& waiter, CommandResult result) {
  count_outcome(stats_.get(), result);
  waiter(std::move(result));
}

SessionCore::Clock::time_point SessionCore::expire_due(Clock::time_point now) {
  std::vector<ReplyHandler> expired;
  std::vector<OutboundFrame> unwritten;  // freed outside the locks
  Clock::time_point next;
  {
    std::lock_guard lock(pending_mutex_);
    trim_deadlines();
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      if (auto it = pending_.find(deadlines_.front().id); it != pending_.end()) {
        expired.push_back(std::move(it->second));
        pending_.erase(it);
      }
      deadlines_.pop_front();
      trim_deadlines();
    }
    if (!expired.empty()) {
      unwritten = outbound_.take_front_while(
          [this](const OutboundFrame& frame) { return frame.text.empty() || !pending_.contains(frame.command); });
      std::size_t bytes = 0;
      for (const auto& frame : unwritten) bytes += frame.text.size();
      release(bytes);
    }
    // With nothing pending, a command sent from now on is due no sooner than one time-out away.
    next = deadlines_.empty() ? now + std::max<Clock::duration>(reply_wait_, std::chrono::milliseconds(1))
                              : deadlines_.front().at;
  }
  for (auto& waiter : expired) finish(waiter, std::unexpected(ControlError::timeout(reply_timeout_)));
  return next;
}

asio::awaitable<void> expire_commands(std::weak_ptr<SessionCore> weak, Event closed) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto core = weak.lock();
      if (!core || core->is_closed()) co_return;
      timer.expires_at(core->expire_due(SessionCore::Clock::now()));
    }
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          closed.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) co_return;
  }
}

void SessionCore::mark_closed(std::string reason) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<std::uint64_t, ReplyHandler> drained;
  {
    std::lock_guard lock(pending_mutex_);
    drained.swap(pending_);
    deadlines_.clear();
    close_reason_ = std::move(reason);
  }
  // Every pending command fails with Closed, outside the lock.
  for (auto& [number, waiter] : drained) finish(waiter, std::unexpected(ControlError::closed()));
  closed_signal_.set();
  stop_writer();
}

std::string SessionCore::close_reason() const {
  std::lock_guard lock(pending_mutex_);
  return close_reason_;
}

void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink) {
  auto frame = read_inbound(text);
  if (!frame) {
    QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: malformed inbound frame \u2014 dropping",
               {"error", core.redact(std::move(frame.error()))});
    count_dropped(core);
    return;
  }
  if (auto* event = std::get_if<EventFrame>(&*frame)) {
    if (sink) sink(std::move(*event));
    return;
  }
  if (auto* reply = std::get_if<ReplyFrame>(&*frame)) {
    core.route_reply(std::move(*reply));
    return;
  }
  auto& unusable = std::get<UnusableFrame>(*frame);
  switch (unusable.why) {
    case UnusableFrame::Why::BadReply:
      QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: unparseable reply frame",
                 {"error", core.redact(std::move(*unusable.detail))});
      break;
    case UnusableFrame::Why::BadEvent:
      QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: unparseable event frame",
                 {"error", core.redact(std::move(*unusable.detail))});
      break;
    case UnusableFrame::Why::UnknownType:
      if (unusable.detail) {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type",
                   {"other", core.redact(std::move(*unusable.detail))});
      } else {
        QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type");
      }
      break;
  }
  count_dropped(core);
}

}  // namespace quarlo
