#include "control/session.hpp"

#include <boost/asio/this_coro.hpp>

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
                         std::string secret, ControlStatsPtr stats)
    : counter_(std::move(counter)),
      outbound_(std::move(outbound)),
      reply_timeout_(reply_timeout),
      writer_stop_(std::move(writer_stop)),
      secret_(std::move(secret)),
      stats_(std::move(stats)) {}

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

}  // namespace

bool SessionCore::remove_pending(const std::string& id) {
  OneShot<ReplyFrame>::Sender dropped;
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  dropped = std::move(it->second);
  pending_.erase(it);
  // `dropped` closes its slot after the lock is released (declared before the guard).
  return true;
}

std::size_t SessionCore::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

asio::awaitable<CommandResult> SessionCore::send_command(std::string_view verb, std::optional<std::string> module,
                                                         Json target, Json args) {
  if (is_closed()) co_return std::unexpected(ControlError::closed());

  std::string id = "c-" + std::to_string(counter_->fetch_add(1, std::memory_order_relaxed));

  // The waiter is registered before anything is written, so a reply cannot overtake it.
  auto [reply_tx, reply_rx] = OneShot<ReplyFrame>::make();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.insert_or_assign(id, std::move(reply_tx));
  }
  // A session that closed between the check above and the insert has already drained the map;
  // this command must not wait for a reply that cannot come.
  if (is_closed()) {
    remove_pending(id);
    co_return std::unexpected(ControlError::closed());
  }

  // The channel is taken out for the trace record before the target goes into the frame.
  std::optional<std::string> traced_channel;
  const bool tracing = log::enabled(log::Level::Trace);
  if (tracing) {
    if (const std::string* channel = channel_of(target)) traced_channel = redact(*channel);
  }
  auto text = CommandFrame{id, std::move(module), std::string(verb), std::move(target), std::move(args)}.encode();
  if (!text) {
    remove_pending(id);
    co_return std::unexpected(ControlError::serialization(std::move(text.error())));
  }

  if (tracing) {
    if (traced_channel) {
      QUARLO_LOG(log::Level::Trace, log::kSessionTarget, "control: sending command", {"id", id},
                 {"verb", std::string(verb)}, {"channel", std::move(*traced_channel)});
    } else {
      QUARLO_LOG(log::Level::Trace, log::kSessionTarget, "control: sending command", {"id", id},
                 {"verb", std::string(verb)});
    }
  }

  if (!outbound_.send(std::move(*text))) {
    remove_pending(id);
    co_return std::unexpected(ControlError::closed());
  }
  if (stats_) ControlStats::bump(stats_->commands_sent);

  // The time-out starts now that the frame is queued.
  auto ex = co_await asio::this_coro::executor;
  auto [ec, reply] = co_await reply_rx.async_receive_for(ex, reply_timeout_, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out) {
    remove_pending(id);
    CommandResult timed_out = std::unexpected(ControlError::timeout(reply_timeout_));
    count_outcome(stats_.get(), timed_out);
    co_return timed_out;
  }
  if (ec) throw boost::system::system_error(ec);  // cancelled: unwind the caller
  CommandResult result = reply ? reply_to_result(std::move(*reply), secret_) : std::unexpected(ControlError::closed());
  count_outcome(stats_.get(), result);
  co_return result;
}

void SessionCore::route_reply(ReplyFrame reply) {
  OneShot<ReplyFrame>::Sender waiter;
  bool found = false;
  {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(reply.id); it != pending_.end()) {
      waiter = std::move(it->second);
      pending_.erase(it);
      found = true;
    }
  }
  if (!found) {
    QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: reply for unknown/expired id \u2014 dropping",
               {"id", redact(std::move(reply.id))});
    return;
  }
  // Delivered outside the lock. A waiter that has gone away (its caller was cancelled) drops the
  // reply silently.
  waiter.send(std::move(reply));
}

void SessionCore::mark_closed(std::string reason) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<std::string, OneShot<ReplyFrame>::Sender> drained;
  {
    std::lock_guard lock(pending_mutex_);
    drained.swap(pending_);
    close_reason_ = std::move(reason);
  }
  drained.clear();  // every waiting send_command wakes with Closed
  closed_signal_.set();
  writer_stop_.set();
}

std::string SessionCore::close_reason() const {
  std::lock_guard lock(pending_mutex_);
  return close_reason_;
}

void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink) {
  auto value = parse_json(text);
  if (!value) {
    QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: malformed inbound frame \u2014 dropping",
               {"error", core.redact(std::move(value.error()))});
    count_dropped(core);
    return;
  }
  const Json* type = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("type"); it != value->end()) type = &*it;
  }
  if (type != nullptr && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "reply") {
      auto reply = ReplyFrame::decode(std::move(*value));
      if (!reply) {
        QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: unparseable reply frame", {"error", core.redact(std::move(reply.error()))});
        count_dropped(core);
        return;
      }
      core.route_reply(std::move(*reply));
      return;
    }
    if (name == "event") {
      auto event = EventFrame::decode(std::move(*value));
      if (!event) {
        QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: unparseable event frame", {"error", core.redact(std::move(event.error()))});
        count_dropped(core);
        return;
      }
      if (sink) sink(std::move(*event));
      return;
    }
    QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type", {"other", core.redact(name)});
    count_dropped(core);
    return;
  }
  QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type");
  count_dropped(core);
}

}  // namespace quarlo
