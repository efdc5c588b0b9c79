// The call handle: what the application holds for one parked call.
//
// A `Call` is a shared pointer to one `CallInner`; copies address the same call and share its
// event queue. Every verb addresses the call's channel ({"channel": channel_id}) and goes out
// through the call's `CommandTransport`: the outbound client's commander, or the session of the
// per-call connection that carried the call. The handle checks nothing and keeps no state of its
// own: each verb fails exactly as its transport's command does.
//
// A verb goes out with its command built by `commands::*` and sent at once by `Call::start`;
// the two verbs whose reply is read into a record (dial, record_start) are awaitables of this
// class, which send nothing until they are awaited. Such an awaitable holds its own reference to
// the call, and its arguments are built when the method is called, so the handle it came from
// may be released before it is awaited.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "control/async_mutex.hpp"
#include "control/async_queue.hpp"
#include "control/transport.hpp"
#include "proto/control_error.hpp"
#include "proto/json.hpp"
#include "sip/basic.hpp"
#include "sip/dial.hpp"
#include "sip/events.hpp"
#include "sip/headers.hpp"
#include "sip/media.hpp"
#include "sip/transfer.hpp"

namespace quarlo::sip {

// The outcome of a verb: its value, or the error of its command. `Outcome<>` for a verb whose
// reply's result is discarded.
template <typename T = void>
using Outcome = std::expected<T, ControlError>;

// The one command of a single-command verb, built and not yet sent. The awaitable verbs of
// `Call` send these; Call::start sends one with a handler for its outcome instead.
struct VerbCommand {
  std::string verb;
  std::optional<std::string> module;  // none for the variables
  Json args;
};

// What each single-command verb of `Call` below sends, with the same parameters.
namespace commands {
// The generic form: module "sip", the verb as free text, `args` as given (null: none).
VerbCommand any(std::string verb, Json args);
VerbCommand get_var(const std::string& key);
VerbCommand set_var(const std::string& key, const std::string& value);
VerbCommand get_header(const std::string& name);
VerbCommand set_header(const std::string& name, const std::string& value);
VerbCommand remove_header(const std::string& name);
VerbCommand answer();
VerbCommand answer_with(std::uint16_t code, const std::optional<std::string>& reason,
                        const std::optional<std::string>& body, const std::optional<std::string>& content_type);
VerbCommand answer_anchored(const std::optional<std::string>& profile, const std::optional<std::string>& ws_uri);
VerbCommand ring(const std::optional<std::string>& reason);
VerbCommand progress();
VerbCommand reject(std::uint16_t code, const std::optional<std::string>& reason);
VerbCommand hangup(const std::optional<std::string>& reason);
VerbCommand drop(const std::optional<std::string>& reason, bool ban);
VerbCommand hold();
VerbCommand unhold();
VerbCommand cancel_dial(const std::optional<std::string>& reason);
VerbCommand route(const std::vector<RouteTarget>& targets, const std::optional<std::string>& strategy,
                  const HeaderList& headers);
VerbCommand bridge(const std::string& with_channel, std::optional<PeerHangup> on_peer_hangup);
VerbCommand unbridge(const std::optional<std::string>& reason);
VerbCommand refer(const std::string& to);
VerbCommand accept_refer_dialing(const std::optional<TransferTarget>& target, const std::optional<std::string>& mode,
                                 const std::optional<std::string>& profile, const TransferDial& dial);
VerbCommand accept_refer_controller(std::optional<std::uint32_t> timeout);
VerbCommand reject_refer(std::uint16_t code, const std::optional<std::string>& reason);
VerbCommand complete_refer(std::uint16_t code, const std::optional<std::string>& reason);
VerbCommand replace_peer_dialing(const TransferTarget& target, std::optional<bool> replace_a_leg,
                                 const std::optional<std::string>& profile, std::optional<std::uint32_t> timeout,
                                 const TransferDial& dial);
VerbCommand play(const PlaySource& source, const PlayOptions& options);
VerbCommand stop();
VerbCommand dtmf(const std::string& digits, const DtmfOptions& options);
VerbCommand record_stop(const std::optional<std::string>& recording_id);
VerbCommand stream_start_with(const std::string& ws_uri, StreamMode mode, std::optional<StreamDirection> direction,
                              std::optional<StreamChannels> channels, std::optional<std::uint32_t> sample_rate,
                              const std::optional<std::string>& profile);
VerbCommand stream_stop_with(StreamMode mode);
}  // namespace commands

// Why a call's events stopped coming: None while more may come. Set once, when the call's route
// goes, before its queue closes, so a reader that has read the end also reads the reason.
enum class EndReason : std::uint8_t {
  None,
  Hangup,          // the call's "StasisEnd" arrived
  Replaced,        // a newer handle for the channel took the route over (a re-attach after a reconnect)
  ConnectionLost,  // the connection carrying it ended with no reconnect bringing the call back
  Closed,          // the application shut the client down
};

// "hangup", "replaced", "connection_lost" or "closed"; empty for None.
std::string_view end_reason_name(EndReason reason) noexcept;

// The end reason of one call. Movable only so that the call's state can be built as a whole:
// it is never moved once the state is shared.
class EndReasonCell {
 public:
  EndReasonCell() = default;
  EndReasonCell(EndReasonCell&& other) noexcept : value_(other.value_.load(std::memory_order_relaxed)) {}
  EndReasonCell& operator=(EndReasonCell&&) = delete;

  EndReason get() const noexcept { return value_.load(std::memory_order_acquire); }
  // The first reason counts: a route replaced and then closed stays "replaced".
  void set(EndReason reason) noexcept {
    EndReason none = EndReason::None;
    value_.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
  }

 private:
  std::atomic<EndReason> value_{EndReason::None};
};

// The shared state behind a call handle. Written once, when the router builds it; only the event
// queue changes afterwards.
struct CallInner {
  std::string channel_id;                  // addresses every verb of the call
  std::optional<std::string> call_id;      // control-plane call id
  std::optional<std::string> sip_call_id;  // SIP Call-ID of the A-leg
  std::optional<std::string> app;          // application the server handed the call to
  Json payload;                            // what the call arrived with
  std::shared_ptr<CommandTransport> transport;
  // The call's own events. The router holds the only sending end; the queue closes when the route
  // goes, and then yields what is left before it yields nothing.
  AsyncQueue<CallEvent>::Receiver events;
  AsyncMutex events_lock;  // admits one reader of `events` at a time, first come first served
  bool reattached = false;  // made from a re-attach record after a reconnect, not "StasisStart"
  EndReasonCell end_reason;  // set by the router as the route goes
};

// An event taken from a call's queue and not yet handed on. While one is held the call's other
// readers wait their turn; one dropped without `take()` goes back to the front of the queue, so
// a reader that gives up after the event was taken for it loses nothing and changes no order.
class TakenEvent {
 public:
  TakenEvent() = default;
  TakenEvent(std::shared_ptr<CallInner> inner, AsyncMutex::Guard turn, std::optional<CallEvent> event)
      : inner_(std::move(inner)), turn_(std::move(turn)), event_(std::move(event)) {}
  TakenEvent(TakenEvent&&) noexcept = default;
  TakenEvent& operator=(TakenEvent&&) = delete;
  ~TakenEvent();

  // The event; none once the queue has ended.
  const std::optional<CallEvent>& event() const noexcept { return event_; }
  // Hands the event on: it is not put back, and the next reader's turn begins.
  std::optional<CallEvent> take();
  // Lets the next reader's turn begin while the event is still held: one put back then goes to
  // the front of the queue, ahead of events a later reader has not taken yet.
  void pass_turn() noexcept { turn_ = AsyncMutex::Guard(); }

 private:
  std::shared_ptr<CallInner> inner_;
  AsyncMutex::Guard turn_;
  std::optional<CallEvent> event_;
};

class Call {
 public:
  explicit Call(std::shared_ptr<CallInner> inner) : inner_(std::move(inner)) {}

  const std::string& channel_id() const noexcept { return inner_->channel_id; }
  const std::optional<std::string>& call_id() const noexcept { return inner_->call_id; }
  const std::optional<std::string>& sip_call_id() const noexcept { return inner_->sip_call_id; }
  const std::optional<std::string>& app() const noexcept { return inner_->app; }
  const Json& payload() const noexcept { return inner_->payload; }
  bool reattached() const noexcept { return inner_->reattached; }
  EndReason end_reason() const noexcept { return inner_->end_reason.get(); }
  const std::shared_ptr<CommandTransport>& transport() const noexcept { return inner_->transport; }
  const std::shared_ptr<CallInner>& inner() const noexcept { return inner_; }

  // {"channel": channel_id}. The call id and the SIP Call-ID never address a verb.
  Json target() const;

  // Sends `command` to the call with a handler for its outcome (see
  // CommandTransport::start_command). Every verb of one command goes this way, its command
  // built by `commands::*`.
  void start(VerbCommand command, ReplyHandler done) const;

  // The verbs whose reply is read into a record, as awaitables.
  asio::awaitable<Outcome<Dialing>> dial(const std::vector<DialTarget>& targets,
                                         const DialOptions& options) const;
  asio::awaitable<Outcome<Recording>> record_start(const RecordOptions& options) const;

  // Reading the call's events. Each read yields the next event, or none once the queue is closed
  // and drained (and for ever after). Readers of one call are served one at a time, in the order
  // in which they began waiting, and each gets a different event, held (with the readers' turn)
  // in a TakenEvent until it is handed on or put back.
  //
  // async_take_event: `done` runs on `executor` once this reader's turn and event come, or with
  // operation_aborted (and no event) once `slot` is cancelled while it waits: a cancelled reader
  // takes no event and the readers behind it move up. `done` never runs inside this call. The
  // slot is connected inside this call (on the caller's thread) and afterwards used on
  // `executor` only, which must therefore be a strand; it must not be emitted before this call
  // returns.
  using TakeHandler = std::move_only_function<void(error_code, TakenEvent)>;
  void async_take_event(asio::cancellation_slot slot, asio::any_io_executor executor, TakeHandler done) const;
  // A read's result when it is known without waiting (an event queued and no other reader
  // ahead, or the queue ended); nullopt when a read would wait, and possibly for an event queued
  // by another thread as this looks (a read then completes at once).
  std::optional<std::optional<CallEvent>> poll_event() const;
  // A reader of take_event_direct, made by its caller. It is handed back, owning itself, with
  // the event it waited for: what the reader's thread allocated for it travels with the event
  // rather than being freed on the thread that queues events, and parking allocates nothing.
  class ParkedReader {
   public:
    virtual ~ParkedReader() = default;
    // Called once, on the thread that queues the next event, with that event (none once the
    // queue ends), the readers' turn held until the event is handed on or put back. `self` is
    // this reader.
    virtual void on_event(std::unique_ptr<ParkedReader> self, TakenEvent taken) = 0;

   private:
    friend class Call;
    std::shared_ptr<CallInner> inner_;
    AsyncMutex::Guard turn_;
  };
  // take_event told through `reader` on the thread that queues the next event, for a reader
  // that copes with being given up on its own (it cannot be cancelled: a reader that has given
  // up drops the TakenEvent, which puts the event back). Only when no other reader is ahead:
  // then `Parked`, and the reader is kept until the next event (it is dropped unrun if the call's
  // queue goes away first); or the event at once, as poll_event, with the reader dropped. `Busy`
  // when another reader is ahead: the reader is dropped.
  enum class Waiting { Parked, Busy };
  std::variant<Waiting, std::optional<CallEvent>> take_event_direct(std::unique_ptr<ParkedReader> reader) const;

 private:
  std::shared_ptr<CallInner> inner_;
};

}  // namespace quarlo::sip
