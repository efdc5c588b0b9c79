#include "sip/call.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quarlo::sip {

namespace {

constexpr std::string_view kModule = "sip";

Json object_with(std::initializer_list<std::pair<const char*, Json>> members) {
  Json args = Json::object();
  for (const auto& [key, value] : members) args[key] = value;
  return args;
}

VerbCommand sip_command(SipVerb verb, Json args) {
  return commands::any(std::string(wire_name(verb)), std::move(args));
}

// The target of every command addressed to the call.
Json target_of(const CallInner& inner) { return Json::object({{"channel", inner.channel_id}}); }

// Sends one command addressed to the call. `inner` keeps the call, and so its transport, alive
// until the reply is in.
asio::awaitable<CommandResult> send(std::shared_ptr<CallInner> inner, VerbCommand command) {
  co_return co_await inner->transport->command(std::move(command.verb), std::move(command.module),
                                               target_of(*inner), std::move(command.args));
}

// The result is read with `read`, which never fails.
template <typename Read>
auto send_read(std::shared_ptr<CallInner> inner, VerbCommand command, Read read)
    -> asio::awaitable<Outcome<decltype(read(std::declval<const Json&>()))>> {
  auto result = co_await send(std::move(inner), std::move(command));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read(*result);
}

}  // namespace

namespace commands {

VerbCommand any(std::string verb, Json args) {
  return VerbCommand{std::move(verb), std::string(kModule), std::move(args)};
}

VerbCommand get_var(const std::string& key) { return {"get_var", std::nullopt, object_with({{"key", key}})}; }

VerbCommand set_var(const std::string& key, const std::string& value) {
  return {"set_var", std::nullopt, object_with({{"key", key}, {"value", value}})};
}

VerbCommand get_header(const std::string& name) {
  return sip_command(SipVerb::GetHeader, object_with({{"name", name}}));
}

VerbCommand set_header(const std::string& name, const std::string& value) {
  return sip_command(SipVerb::SetHeader, object_with({{"name", name}, {"value", value}}));
}

VerbCommand remove_header(const std::string& name) {
  return sip_command(SipVerb::RemoveHeader, object_with({{"name", name}}));
}

VerbCommand answer() { return sip_command(SipVerb::Answer, Json::object()); }

VerbCommand answer_with(std::uint16_t code, const std::optional<std::string>& reason,
                        const std::optional<std::string>& body, const std::optional<std::string>& content_type) {
  return sip_command(SipVerb::Answer, response_args(code, reason, body, content_type));
}

VerbCommand answer_anchored(const std::optional<std::string>& profile, const std::optional<std::string>& ws_uri) {
  Json args = object_with({{"anchor", true}});
  put_optional(args, "profile", profile);
  put_optional(args, "ws_uri", ws_uri);
  return sip_command(SipVerb::Answer, std::move(args));
}

VerbCommand ring(const std::optional<std::string>& reason) {
  Json args = Json::object();
  put_optional(args, "reason", reason);
  return sip_command(SipVerb::Ring, std::move(args));
}

VerbCommand progress() { return sip_command(SipVerb::Progress, Json::object()); }

VerbCommand reject(std::uint16_t code, const std::optional<std::string>& reason) {
  Json args = object_with({{"code", code}});
  put_optional(args, "reason", reason);
  return sip_command(SipVerb::Reject, std::move(args));
}

VerbCommand hangup(const std::optional<std::string>& reason) {
  Json args = Json::object();
  put_optional(args, "reason", reason);
  return sip_command(SipVerb::Hangup, std::move(args));
}

VerbCommand drop(const std::optional<std::string>& reason, bool ban) {
  return sip_command(SipVerb::Drop, drop_args(reason, ban));
}

VerbCommand hold() { return sip_command(SipVerb::Hold, Json::object()); }

VerbCommand unhold() { return sip_command(SipVerb::Unhold, Json::object()); }

VerbCommand cancel_dial(const std::optional<std::string>& reason) {
  return sip_command(SipVerb::CancelDial, cancel_dial_args(reason));
}

VerbCommand route(const std::vector<RouteTarget>& targets, const std::optional<std::string>& strategy,
                  const HeaderList& headers) {
  return sip_command(SipVerb::Route, route_args(targets, strategy, headers));
}

VerbCommand bridge(const std::string& with_channel, std::optional<PeerHangup> on_peer_hangup) {
  return sip_command(SipVerb::Bridge, bridge_args(with_channel, on_peer_hangup));
}

VerbCommand unbridge(const std::optional<std::string>& reason) {
  return sip_command(SipVerb::Unbridge, unbridge_args(reason));
}

VerbCommand refer(const std::string& to) { return sip_command(SipVerb::Refer, refer_args(to)); }

VerbCommand accept_refer_dialing(const std::optional<TransferTarget>& target, const std::optional<std::string>& mode,
                                 const std::optional<std::string>& profile, const TransferDial& dial) {
  return sip_command(SipVerb::AcceptRefer, accept_refer_dialing_args(target, mode, profile, dial));
}

VerbCommand accept_refer_controller(std::optional<std::uint32_t> timeout) {
  return sip_command(SipVerb::AcceptRefer, accept_refer_controller_args(timeout));
}

VerbCommand reject_refer(std::uint16_t code, const std::optional<std::string>& reason) {
  return sip_command(SipVerb::RejectRefer, reject_refer_args(code, reason));
}

VerbCommand complete_refer(std::uint16_t code, const std::optional<std::string>& reason) {
  return sip_command(SipVerb::CompleteRefer, complete_refer_args(code, reason));
}

VerbCommand replace_peer_dialing(const TransferTarget& target, std::optional<bool> replace_a_leg,
                                 const std::optional<std::string>& profile, std::optional<std::uint32_t> timeout,
                                 const TransferDial& dial) {
  return sip_command(SipVerb::ReplacePeer, replace_peer_args(target, replace_a_leg, profile, timeout, dial));
}

VerbCommand play(const PlaySource& source, const PlayOptions& options) {
  return sip_command(SipVerb::Play, play_args(source, options));
}

VerbCommand stop() { return sip_command(SipVerb::Stop, Json::object()); }

VerbCommand dtmf(const std::string& digits, const DtmfOptions& options) {
  return sip_command(SipVerb::Dtmf, dtmf_args(digits, options));
}

VerbCommand record_stop(const std::optional<std::string>& recording_id) {
  return sip_command(SipVerb::RecordStop, record_stop_args(recording_id));
}

VerbCommand stream_start_with(const std::string& ws_uri, StreamMode mode, std::optional<StreamDirection> direction,
                              std::optional<StreamChannels> channels, std::optional<std::uint32_t> sample_rate,
                              const std::optional<std::string>& profile) {
  return sip_command(SipVerb::StreamStart, stream_start_args(ws_uri, mode, direction, channels, sample_rate, profile));
}

VerbCommand stream_stop_with(StreamMode mode) { return sip_command(SipVerb::StreamStop, stream_stop_args(mode)); }

}  // namespace commands

std::string_view end_reason_name(EndReason reason) noexcept {
  switch (reason) {
    case EndReason::None: return {};
    case EndReason::Hangup: return "hangup";
    case EndReason::Replaced: return "replaced";
    case EndReason::ConnectionLost: return "connection_lost";
    case EndReason::Closed: return "closed";
  }
  return {};
}

Json Call::target() const { return target_of(*inner_); }

void Call::start(VerbCommand command, ReplyHandler done) const {
  // The handler keeps the call, and so its transport, alive until the outcome is in.
  inner_->transport->start_command(
      std::move(command.verb), std::move(command.module), target_of(*inner_), std::move(command.args),
      [inner = inner_, done = std::move(done)](CommandResult result) mutable { done(std::move(result)); });
}

asio::awaitable<Outcome<Dialing>> Call::dial(const std::vector<DialTarget>& targets,
                                             const DialOptions& options) const {
  return send_read(inner_, sip_command(SipVerb::Dial, dial_args(targets, options)),
                   [own = inner_->channel_id](const Json& result) { return Dialing::from_reply(result, own); });
}

asio::awaitable<Outcome<Recording>> Call::record_start(const RecordOptions& options) const {
  return send_read(inner_, sip_command(SipVerb::RecordStart, options.to_json()),
                   [own = inner_->channel_id](const Json& result) { return Recording::from_reply(result, own); });
}

TakenEvent::~TakenEvent() {
  if (inner_ && event_) inner_->events.unreceive(std::move(*event_));
  // `turn_` is released after this: the next reader finds the event back in its place.
}

std::optional<CallEvent> TakenEvent::take() {
  std::optional<CallEvent> event = std::exchange(event_, std::nullopt);
  turn_ = AsyncMutex::Guard();
  inner_.reset();
  return event;
}

namespace {

// The second half of a take: this reader's turn is held by `guard`; waits for the event.
void receive_in_turn(std::shared_ptr<CallInner> inner, AsyncMutex::Guard guard, asio::cancellation_slot slot,
                     const asio::any_io_executor& executor, Call::TakeHandler done) {
  auto& events = inner->events;
  events.async_receive(asio::bind_cancellation_slot(
      slot, asio::bind_executor(executor, [inner = std::move(inner), guard = std::move(guard),
                                           done = std::move(done)](error_code ec,
                                                                   std::optional<CallEvent> event) mutable {
        if (ec) {
          done(ec, TakenEvent());  // the turn passes on as `guard` goes
          return;
        }
        done(ec, TakenEvent(std::move(inner), std::move(guard), std::move(event)));
      })));
}

}  // namespace

void Call::async_take_event(asio::cancellation_slot slot, asio::any_io_executor executor, TakeHandler done) const {
  auto inner = inner_;
  // No reader ahead (the usual case): the turn is taken here and now rather than by a
  // completion that would cost a trip through the executor. A free lock has no waiters, so
  // nobody is overtaken.
  if (inner->events_lock.try_lock()) {
    AsyncMutex::Guard guard = inner->events_lock.adopt(inner);
    receive_in_turn(std::move(inner), std::move(guard), slot, executor, std::move(done));
    return;
  }
  auto& lock = inner->events_lock;
  lock.async_lock(asio::bind_cancellation_slot(
      slot, asio::bind_executor(executor, [inner = std::move(inner), slot, executor,
                                           done = std::move(done)](error_code ec) mutable {
        if (ec) {
          done(ec, TakenEvent());
          return;
        }
        AsyncMutex::Guard guard = inner->events_lock.adopt(inner);
        receive_in_turn(std::move(inner), std::move(guard), slot, executor, std::move(done));
      })));
}

std::variant<Call::Waiting, std::optional<CallEvent>> Call::take_event_direct(
    std::unique_ptr<ParkedReader> reader) const {
  if (!inner_->events_lock.try_lock()) return Waiting::Busy;
  // The turn stays held by the parked reader (and the event it gets) until the event is handed
  // on or put back.
  reader->turn_ = inner_->events_lock.adopt(inner_);
  reader->inner_ = inner_;
  // The callback holds the reader's pointer alone, which it keeps in place of an allocation.
  auto now = inner_->events.receive_or_park([reader = std::move(reader)](std::optional<CallEvent> event) mutable {
    ParkedReader& parked = *reader;
    TakenEvent taken(std::move(parked.inner_), std::move(parked.turn_), std::move(event));
    parked.on_event(std::move(reader), std::move(taken));
  });
  if (!now) return Waiting::Parked;
  return std::move(*now);
}

std::optional<std::optional<CallEvent>> Call::poll_event() const {
  // Most reads find nothing queued yet: that is told without taking a lock.
  if (!inner_->events.maybe_ready()) return std::nullopt;
  // Readers are served in turn: with one already waiting, this one queues behind it.
  if (!inner_->events_lock.try_lock()) return std::nullopt;
  AsyncMutex::Guard guard = inner_->events_lock.adopt();
  return inner_->events.poll();
}

}  // namespace quarlo::sip
