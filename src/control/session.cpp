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
                         std::string secret)
    : counter_(std::move(counter)),
      outbound_(std::move(outbound)),
      reply_timeout_(reply_timeout),
      writer_stop_(std::move(writer_stop)),
      secret_(std::move(secret)) {}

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

  auto text = CommandFrame{id, std::move(module), std::string(verb), std::move(target), std::move(args)}.encode();
  if (!text) {
    remove_pending(id);
    co_return std::unexpected(ControlError::serialization(std::move(text.error())));
  }

  QUARLO_LOG(log::Level::Trace, log::kSessionTarget, "control: sending command", {"id", id});

  if (!outbound_.send(std::move(*text))) {
    remove_pending(id);
    co_return std::unexpected(ControlError::closed());
  }

  // The time-out starts now that the frame is queued.
  auto ex = co_await asio::this_coro::executor;
  auto [ec, reply] = co_await reply_rx.async_receive_for(ex, reply_timeout_, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out) {
    remove_pending(id);
    co_return std::unexpected(ControlError::timeout(reply_timeout_));
  }
  if (ec) throw boost::system::system_error(ec);  // cancelled: unwind the caller
  if (!reply) co_return std::unexpected(ControlError::closed());
  co_return reply_to_result(std::move(*reply), secret_);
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

void SessionCore::mark_closed() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<std::string, OneShot<ReplyFrame>::Sender> drained;
  {
    std::lock_guard lock(pending_mutex_);
    drained.swap(pending_);
  }
  drained.clear();  // every waiting send_command wakes with Closed
  closed_signal_.set();
  writer_stop_.set();
}

void dispatch_text(std::string_view text, SessionCore& core, const EventSink& sink) {
  auto value = parse_json(text);
  if (!value) {
    QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: malformed inbound frame \u2014 dropping",
               {"error", core.redact(std::move(value.error()))});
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
        return;
      }
      core.route_reply(std::move(*reply));
      return;
    }
    if (name == "event") {
      auto event = EventFrame::decode(std::move(*value));
      if (!event) {
        QUARLO_LOG(log::Level::Warn, log::kSessionTarget, "control: unparseable event frame", {"error", core.redact(std::move(event.error()))});
        return;
      }
      if (sink) sink(std::move(*event));
      return;
    }
    QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type", {"other", core.redact(name)});
    return;
  }
  QUARLO_LOG(log::Level::Debug, log::kSessionTarget, "control: ignoring frame of unknown type");
}

}  // namespace quarlo
