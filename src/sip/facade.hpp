// The call router: turns the event frames of a control connection into call handles and per-call
// event queues.
//
// A "StasisStart" creates a call handle, records the sending end of the call's new queue under its
// channel id and hands the handle to the application (the call handler, or else an attached
// new-call queue). Every later frame naming that channel goes into the call's queue; "StasisEnd"
// is delivered and then closes it. Frames that name no channel are application events.
//
// A call that arrives while neither a handler nor a new-call queue is there (the server may push
// one right behind the hello reply, before the application's run() has installed its handler) is
// held, its events queuing as usual, and handed over as soon as one is: losing it would leave it
// parked at the server with nobody to answer it. At most kMaxHeldCalls are held; a call beyond
// them is dropped (its handle released, its route kept until its "StasisEnd"). A held call whose
// route is removed without a "StasisEnd" (its connection ended, a resync did not list it, the
// client ended) is released: nothing more would ever come for it. Both count as dropped for want
// of a handler.
//
// One facade serves one outbound client (frames come one at a time, through the client's
// callback) or one per-call-connect server (frames come from many connections at once). Each of
// the four slots below sits behind its own short-held lock (the held calls share `handler`'s); no
// lock is held across an await, and `routes` is never held together with another of them. The
// only nesting is `handler` then `stream`.
//
// No lock of the facade is held while code outside it runs, and so never while anything enters
// Python: a call's reader may wait as a plain callback that runs on the thread that queues its
// event (and may enter the interpreter, which can wait for a stop-the-world pause or, during
// finalisation, for ever), and a released queue end or handle may do the same. So an event takes
// its place in the call's queue under `routes` (the events of one channel are read in the order
// in which they took the lock, and "StasisEnd" is the last of them), but the waiting reader is
// told only after the lock is released; the same holds for a new call pushed onto `stream`, and
// every route, handler or queue end that leaves a slot is released after the lock. The one
// exception is the application-event handler, which runs under `app_handler` and must only hand
// the event on.
//
// Log records carry the target `quarlo_control_client::sip`, except the application-event record
// (`quarlo_control_client::sip::app_event`). Unknown channels, calls whose handles are all gone and
// a "StasisEnd" without a channel are dropped silently. What the records quote of the peer's text
// (a channel, an event's name) has the facade's secret, the bearer token, redacted: a careless
// server may send it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "control/async_queue.hpp"
#include "control/transport.hpp"
#include "proto/frames.hpp"
#include "sip/call.hpp"
#include "sip/events.hpp"

namespace quarlo::sip {

inline constexpr std::string_view kSipTarget = "quarlo_control_client::sip";
inline constexpr std::string_view kAppEventTarget = "quarlo_control_client::sip::app_event";

// The most calls held at once for want of a handler (see above).
inline constexpr std::size_t kMaxHeldCalls = 1024;

class SipFacade {
 public:
  // Called once per new call, in a task of its own; an error it ends with is logged.
  using CallHandler = std::function<asio::awaitable<Outcome<>>(Call)>;
  // Called with each application event on the task that reads the connection, under the
  // `app_handler` lock: it must return quickly and must not install an app-event handler itself.
  using AppEventHandler = std::function<void(AppEvent)>;

  // A facade with every slot empty; `secret` (the token) never appears in its log records.
  static std::shared_ptr<SipFacade> make(std::string secret = {});

  explicit SipFacade(std::string secret = {});
  SipFacade(const SipFacade&) = delete;
  SipFacade& operator=(const SipFacade&) = delete;

  // Routes one inbound event frame. `transport` is where a call created by this frame sends its
  // commands. Never fails.
  void handle_event(EventFrame frame, const std::shared_ptr<CommandTransport>& transport);

  // Turns a channel the server still holds after a reconnect into a re-attached call: a fresh
  // route (replacing, and so closing, any earlier one), a handle whose payload is the snapshot as
  // a JSON object, dispatched like a new call.
  void handle_reattached(const ChannelSnapshot& snapshot, const std::shared_ptr<CommandTransport>& transport);

  // Installs the call handler, replacing and releasing any earlier one; an empty one removes it.
  // A handler installed hands every held call to itself, each in a task of its own.
  void set_handler(CallHandler handler);
  // Installs the application-event handler, replacing and releasing any earlier one; an empty one
  // removes it.
  void set_app_handler(AppEventHandler handler);

  // Attaches a new-call queue, replacing (and so closing) any earlier one. While no call handler
  // is installed, new calls are pushed onto it, the held ones first.
  AsyncQueue<Call>::Receiver attach_stream();

  // The connection behind `transport`, which carried `channel`, has ended without a "StasisEnd":
  // the channel's route is removed if its call was created with that transport, so the call's
  // queue yields what is already queued and then nothing. A route made since for the same channel
  // over another transport stays.
  void connection_closed(const std::string& channel, const std::weak_ptr<CommandTransport>& transport);

  // A resync is about to be sent on a fresh session of the outbound client: remembers which routes
  // exist now.
  void resync_started();
  // The resync listed `channels`. Every route that existed when it started and whose channel is
  // not listed is removed, as by `connection_closed`: the server no longer holds that channel and
  // will send nothing more for it. Routes made since the resync started are kept. Without a
  // preceding `resync_started` nothing is removed.
  void resync_completed(std::span<const std::string> channels);

  // The outbound client's connection has ended and no reconnect will follow: every route is
  // removed, as by `connection_closed`, so every call reads what is already queued and then
  // nothing; every held call is released. `shut_down`: the application ended the client (the
  // calls' end reason is Closed, otherwise ConnectionLost).
  void client_ended(bool shut_down);

  // Introspection, for tests and diagnostics.
  bool has_route(std::string_view channel) const;
  std::size_t route_count() const;
  std::size_t held_count() const;

  // What became of the event frames handed to this facade.
  struct EventStats {
    // Queued for a call, dispatched as a new call, or handed to the app-event handler.
    std::uint64_t delivered = 0;
    // Dropped: for a channel with no live call here; for a call whose every handle was gone; a
    // new call or an application event that nothing was there to take (a call beyond the held
    // ones, or a held call released); a "StasisStart" without a channel.
    std::uint64_t dropped_unknown_channel = 0;
    std::uint64_t dropped_call_gone = 0;
    std::uint64_t dropped_no_handler = 0;
    std::uint64_t dropped_malformed = 0;
    // The most events ever waiting at once in one call's queue.
    std::uint64_t deepest_queue = 0;
  };
  EventStats event_stats() const;

 private:
  // What a route is made from.
  struct NewCall {
    std::string channel;
    std::optional<std::string> call_id;
    std::optional<std::string> sip_call_id;
    std::optional<std::string> app;
    Json payload;
    bool reattached = false;
  };

  // Channel ids are looked up by view, without a copy.
  struct ChannelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view channel) const noexcept {
      return std::hash<std::string_view>{}(channel);
    }
  };

  struct Route {
    AsyncQueue<CallEvent>::Sender sender;
    // The transport of the handle that owns the queue; compared by owner, never dereferenced.
    std::weak_ptr<CommandTransport> transport;
    std::uint64_t serial = 0;  // order of creation, for resync_completed
    // The call's state, told why the route went (EndReason); gone with the call's last handle.
    std::weak_ptr<CallInner> call;

    // Records why the route is going, before its queue closes.
    void ending(EndReason reason) const {
      if (auto inner = call.lock()) inner->end_reason.set(reason);
    }
  };

  // Makes the call's queue, records its route and returns the handle, not yet dispatched.
  Call open_call(NewCall call, const std::shared_ptr<CommandTransport>& transport);
  // Both take the channel from the event's frame, which names one.
  void route(CallEvent event);
  void end_call(CallEvent event);
  void dispatch(Call call);
  void deliver_app_event(EventFrame frame, SipEvent kind);
  // Releases every held call that `gone` picks, once its route has been removed. Takes `handler`.
  void release_held(const std::function<bool(const Call&)>& gone);

  // `text` from the peer, fit for a log record.
  std::string redact(std::string text) const;

  // Shared with the task of every dispatched call, for its record; null when there is none.
  const std::shared_ptr<const std::string> secret_;

  // The four locks: short holds only, and none held while code outside the facade runs (above).
  std::mutex stream_mutex_;
  std::optional<AsyncQueue<Call>::Sender> stream_;

  mutable std::mutex handler_mutex_;
  std::shared_ptr<const CallHandler> handler_;
  // Calls that came while neither a handler nor a stream was there, in arrival order; never more
  // than kMaxHeldCalls.
  std::deque<Call> held_;

  mutable std::mutex routes_mutex_;
  std::unordered_map<std::string, Route, ChannelHash, std::equal_to<>> routes_;
  std::uint64_t next_serial_ = 0;
  std::optional<std::uint64_t> resync_mark_;

  std::mutex app_handler_mutex_;
  std::shared_ptr<const AppEventHandler> app_handler_;

  // Counted with relaxed increments, under whichever lock the counting path already holds.
  struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> dropped_unknown_channel{0};
    std::atomic<std::uint64_t> dropped_call_gone{0};
    std::atomic<std::uint64_t> dropped_no_handler{0};
    std::atomic<std::uint64_t> dropped_malformed{0};
    std::atomic<std::uint64_t> deepest_queue{0};
  };
  Counters counters_;
  static void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
  // Counts one event staged on a call's queue (`staged` empty: refused by the queue).
  void count_staged(const std::optional<AsyncQueue<CallEvent>::Handover>& staged);
};

}  // namespace quarlo::sip
