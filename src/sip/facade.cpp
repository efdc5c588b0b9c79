#include "sip/facade.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control/runtime.hpp"
#include "proto/control_error.hpp"
#include "proto/log.hpp"

namespace quarlo::sip {

namespace {

// The same transport object, compared by owner: valid even once the transport is gone.
bool same_transport(const std::weak_ptr<CommandTransport>& a, const std::weak_ptr<CommandTransport>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The task of one dispatched call. It holds the handler for as long as the handler's awaitable
// runs (a coroutine handler may refer to its own captures).
asio::awaitable<void> run_handler(std::shared_ptr<const SipFacade::CallHandler> handler, Call call,
                                  std::shared_ptr<const std::string> secret) {
  std::string channel = call.channel_id();
  Outcome<> outcome = co_await (*handler)(std::move(call));
  if (!outcome) {
    const std::string_view hidden = secret ? std::string_view(*secret) : std::string_view();
    QUARLO_LOG(log::Level::Warn, kSipTarget, "control(sip): call handler returned an error",
               {"error", quarlo::redact(outcome.error().message(), hidden)},
               {"channel", quarlo::redact(std::move(channel), hidden)});
  }
}

}  // namespace

std::shared_ptr<SipFacade> SipFacade::make(std::string secret) { return std::make_shared<SipFacade>(std::move(secret)); }

SipFacade::SipFacade(std::string secret)
    : secret_(secret.empty() ? nullptr : std::make_shared<const std::string>(std::move(secret))) {}

std::string SipFacade::redact(std::string text) const {
  return secret_ ? quarlo::redact(std::move(text), *secret_) : text;
}

void SipFacade::handle_event(EventFrame frame, const std::shared_ptr<CommandTransport>& transport) {
  SipEvent kind = frame.sip_kind();
  switch (kind.kind()) {
    case SipEvent::Kind::StasisStart: {
      if (!frame.channel) {
        QUARLO_LOG(log::Level::Warn, kSipTarget, "control(sip): StasisStart without a channel \u2014 dropping");
        bump(counters_.dropped_malformed);
        return;
      }
      // The frame itself is not queued: its data lives in the handle.
      Call call = open_call(NewCall{.channel = std::move(*frame.channel),
                                    .call_id = std::move(frame.call_id),
                                    .sip_call_id = std::move(frame.sip_call_id),
                                    .app = std::move(frame.app),
                                    .payload = std::move(frame.payload),
                                    .reattached = false},
                            transport);
      dispatch(std::move(call));
      return;
    }
    case SipEvent::Kind::StasisEnd: {
      if (!frame.channel) {
        bump(counters_.dropped_unknown_channel);
        return;
      }
      CallEvent event = CallEvent::from_frame(std::move(frame), std::move(kind));
      end_call(std::move(event));
      return;
    }
    default: {
      if (!frame.channel) {
        deliver_app_event(std::move(frame), std::move(kind));
        return;
      }
      CallEvent event = CallEvent::from_frame(std::move(frame), std::move(kind));
      route(std::move(event));
      return;
    }
  }
}

void SipFacade::handle_reattached(const ChannelSnapshot& snapshot,
                                  const std::shared_ptr<CommandTransport>& transport) {
  Call call = open_call(NewCall{.channel = snapshot.channel,
                                .call_id = snapshot.call_id,
                                .sip_call_id = snapshot.sip_call_id,
                                .app = std::nullopt,
                                .payload = snapshot.to_json(),
                                .reattached = true},
                        transport);
  dispatch(std::move(call));
}

Call SipFacade::open_call(NewCall call, const std::shared_ptr<CommandTransport>& transport) {
  auto [sender, receiver] = AsyncQueue<CallEvent>::make();
  auto inner = std::make_shared<CallInner>(CallInner{.channel_id = std::move(call.channel),
                                                     .call_id = std::move(call.call_id),
                                                     .sip_call_id = std::move(call.sip_call_id),
                                                     .app = std::move(call.app),
                                                     .payload = std::move(call.payload),
                                                     .transport = transport,
                                                     .events = std::move(receiver),
                                                     .events_lock = AsyncMutex(),
                                                     .reattached = call.reattached,
                                                     .end_reason = {}});
  // An earlier route for the channel is replaced; its sending end is released once the lock is,
  // which closes the earlier handle's queue.
  Route replaced;
  {
    std::lock_guard lock(routes_mutex_);
    Route& slot = routes_[inner->channel_id];
    replaced = std::exchange(slot, Route{std::move(sender), transport, next_serial_++, inner});
    replaced.ending(EndReason::Replaced);
  }
  return Call(std::move(inner));
}

void SipFacade::route(CallEvent event) {
  // The event takes its place in the queue under the lock, so the events of one channel keep the
  // order in which they took it; a reader waiting for it is told after the lock is released
  // (declared before the guard).
  std::optional<AsyncQueue<CallEvent>::Handover> handover;
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(*event.frame.channel);
  if (it == routes_.end()) {
    bump(counters_.dropped_unknown_channel);
    return;  // dropped without a record
  }
  // A queue whose every handle is gone refuses the event, which is dropped without a record too.
  handover = it->second.sender.stage(std::move(event));
  count_staged(handover);
}

void SipFacade::count_staged(const std::optional<AsyncQueue<CallEvent>::Handover>& staged) {
  if (!staged) {
    bump(counters_.dropped_call_gone);
    return;
  }
  bump(counters_.delivered);
  const std::uint64_t depth = staged->depth();
  std::uint64_t deepest = counters_.deepest_queue.load(std::memory_order_relaxed);
  while (depth > deepest && !counters_.deepest_queue.compare_exchange_weak(deepest, depth, std::memory_order_relaxed)) {
  }
}

void SipFacade::end_call(CallEvent event) {
  // The push and the removal happen under one hold of the lock, so a "StasisStart" for the same
  // channel from another connection can never slip in between and lose its route, and no event
  // routed after it can overtake it.
  Route ended;
  std::optional<AsyncQueue<CallEvent>::Handover> handover;
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(*event.frame.channel);
  if (it == routes_.end()) {
    bump(counters_.dropped_unknown_channel);
    return;
  }
  it->second.ending(EndReason::Hangup);  // before a reader can take "StasisEnd"
  handover = it->second.sender.stage(std::move(event));
  count_staged(handover);
  ended = std::move(it->second);
  routes_.erase(it);
  // Declared before the guard, after the lock is released: a waiting reader is handed
  // "StasisEnd", then `ended` closes the queue.
}

void SipFacade::dispatch(Call call) {
  std::shared_ptr<const CallHandler> handler;
  // A consumer waiting on the new-call queue is told after both locks are released.
  std::optional<AsyncQueue<Call>::Handover> handover;
  {
    std::lock_guard handler_lock(handler_mutex_);
    handler = handler_;
    if (!handler) {
      std::lock_guard stream_lock(stream_mutex_);
      if (!stream_) {
        if (held_.size() < kMaxHeldCalls) {
          QUARLO_LOG(log::Level::Debug, kSipTarget, "control(sip): no handler yet \u2014 call held",
                     {"channel", redact(call.channel_id())});
          held_.push_back(std::move(call));
          return;
        }
        QUARLO_LOG(log::Level::Warn, kSipTarget, "control(sip): no handler/stream \u2014 call dropped",
                   {"channel", redact(call.channel_id())}, {"held", std::to_string(kMaxHeldCalls)});
        bump(counters_.dropped_no_handler);
        return;  // the handle is released; the call stays parked and routed until its "StasisEnd"
      }
      // Kept for the record, should the queue refuse the call.
      std::string channel = log::enabled(log::Level::Debug) ? call.channel_id() : std::string();
      handover = stream_->stage(std::move(call));
      if (!handover) {
        QUARLO_LOG(log::Level::Debug, kSipTarget, "control(sip): call queue closed \u2014 dropping call",
                   {"channel", redact(std::move(channel))});
        bump(counters_.dropped_no_handler);
      } else {
        bump(counters_.delivered);
      }
      return;
    }
  }
  bump(counters_.delivered);
  // Never run on the reading task: a slow handler must not hold up routing.
  asio::co_spawn(Runtime::get().executor(), run_handler(std::move(handler), std::move(call), secret_), asio::detached);
}

void SipFacade::release_held(const std::function<bool(const Call&)>& gone) {
  std::vector<Call> released;  // let go after the lock
  {
    std::lock_guard lock(handler_mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (gone(*it)) {
        released.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Call& call : released) {
    QUARLO_LOG(log::Level::Debug, kSipTarget, "control(sip): held call released \u2014 its route is gone",
               {"channel", redact(call.channel_id())});
    bump(counters_.dropped_no_handler);
  }
}

void SipFacade::deliver_app_event(EventFrame frame, SipEvent kind) {
  std::lock_guard lock(app_handler_mutex_);
  if (!app_handler_) {
    QUARLO_LOG(log::Level::Debug, kAppEventTarget, "control(sip): no app event handler \u2014 dropped",
               {"event", redact(frame.event)});
    bump(counters_.dropped_no_handler);
    return;
  }
  bump(counters_.delivered);
  (*app_handler_)(AppEvent::from_frame(std::move(frame), std::move(kind)));
}

void SipFacade::set_handler(CallHandler handler) {
  std::shared_ptr<const CallHandler> next;
  if (handler) next = std::make_shared<const CallHandler>(std::move(handler));
  std::shared_ptr<const CallHandler> installed = next;
  std::deque<Call> waiting;
  {
    std::lock_guard lock(handler_mutex_);
    handler_.swap(next);
    if (installed) waiting.swap(held_);
  }
  // `next` now holds the earlier handler, released with the lock already let go.
  if (waiting.empty()) return;
  QUARLO_LOG(log::Level::Debug, kSipTarget, "control(sip): held calls handed to the handler",
             {"count", std::to_string(waiting.size())});
  for (Call& call : waiting) {
    bump(counters_.delivered);
    asio::co_spawn(Runtime::get().executor(), run_handler(installed, std::move(call), secret_), asio::detached);
  }
}

void SipFacade::set_app_handler(AppEventHandler handler) {
  std::shared_ptr<const AppEventHandler> next;
  if (handler) next = std::make_shared<const AppEventHandler>(std::move(handler));
  std::lock_guard lock(app_handler_mutex_);
  app_handler_.swap(next);
}

AsyncQueue<Call>::Receiver SipFacade::attach_stream() {
  auto [sender, receiver] = AsyncQueue<Call>::make();
  std::optional<AsyncQueue<Call>::Sender> replaced(std::move(sender));
  std::vector<AsyncQueue<Call>::Handover> handovers;  // given after the locks
  {
    std::lock_guard handler_lock(handler_mutex_);
    std::lock_guard lock(stream_mutex_);
    stream_.swap(replaced);
    // Calls are held only while no handler is installed: the new queue takes them, in order.
    for (Call& call : held_) {
      if (auto staged = stream_->stage(std::move(call))) {
        handovers.push_back(std::move(*staged));
        bump(counters_.delivered);
      } else {
        bump(counters_.dropped_no_handler);
      }
    }
    held_.clear();
  }
  return std::move(receiver);
}

void SipFacade::connection_closed(const std::string& channel, const std::weak_ptr<CommandTransport>& transport) {
  {
    Route closed;
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(channel);
    if (it == routes_.end() || !same_transport(it->second.transport, transport)) return;
    closed = std::move(it->second);
    routes_.erase(it);
    closed.ending(EndReason::ConnectionLost);
  }
  // Only the call that came over this connection: the channel may have come back over another.
  release_held([&](const Call& held) {
    return held.channel_id() == channel && same_transport(held.transport(), transport);
  });
}

void SipFacade::resync_started() {
  std::lock_guard lock(routes_mutex_);
  resync_mark_ = next_serial_;
}

void SipFacade::resync_completed(std::span<const std::string> channels) {
  const std::unordered_set<std::string_view> listed(channels.begin(), channels.end());
  std::unordered_set<std::string, ChannelHash, std::equal_to<>> gone;
  {
    std::vector<Route> closed;  // released after the lock
    std::lock_guard lock(routes_mutex_);
    if (!resync_mark_) return;
    const std::uint64_t mark = *std::exchange(resync_mark_, std::nullopt);
    for (auto it = routes_.begin(); it != routes_.end();) {
      if (it->second.serial < mark && !listed.contains(it->first)) {
        // Lost with the connection: the server no longer holds it, and its end never came.
        it->second.ending(EndReason::ConnectionLost);
        closed.push_back(std::move(it->second));
        gone.insert(it->first);
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) release_held([&](const Call& held) { return gone.contains(held.channel_id()); });
}

void SipFacade::client_ended(bool shut_down) {
  {
    std::unordered_map<std::string, Route, ChannelHash, std::equal_to<>> closed;  // released after the lock
    std::lock_guard lock(routes_mutex_);
    closed.swap(routes_);
    for (const auto& [channel, route] : closed) route.ending(shut_down ? EndReason::Closed : EndReason::ConnectionLost);
  }
  release_held([](const Call&) { return true; });
}

bool SipFacade::has_route(std::string_view channel) const {
  std::lock_guard lock(routes_mutex_);
  return routes_.find(channel) != routes_.end();
}

SipFacade::EventStats SipFacade::event_stats() const {
  auto read = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return EventStats{.delivered = read(counters_.delivered),
                    .dropped_unknown_channel = read(counters_.dropped_unknown_channel),
                    .dropped_call_gone = read(counters_.dropped_call_gone),
                    .dropped_no_handler = read(counters_.dropped_no_handler),
                    .dropped_malformed = read(counters_.dropped_malformed),
                    .deepest_queue = read(counters_.deepest_queue)};
}

std::size_t SipFacade::held_count() const {
  std::lock_guard lock(handler_mutex_);
  return held_.size();
}

std::size_t SipFacade::route_count() const {
  std::lock_guard lock(routes_mutex_);
  return routes_.size();
}

}  // namespace quarlo::sip
