#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/steady_timer.hpp>

#include "../control/test_util.hpp"
#include "fake_transport.hpp"
#include "proto/log.hpp"
#include "sip/facade.hpp"
#include "sip/sip_client.hpp"
#include "sip/sip_server.hpp"

namespace quarlo::sip {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::run;

EventFrame frame(std::string event, std::optional<std::string> channel, Json payload = nullptr) {
  EventFrame f;
  f.event = std::move(event);
  f.channel = std::move(channel);
  f.payload = std::move(payload);
  return f;
}

EventFrame start(std::string channel) { return frame("StasisStart", std::move(channel)); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One read of the call's events, begun at once as the binding's queued readers begin theirs
// (async_take_event): readers begun one after another are served in that order. `done` gets
// the event, or none once the queue has ended.
template <typename T, typename Done>
std::future<T> begin_read(const Call& call, Done done) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  call.async_take_event({}, asio::make_strand(Runtime::get().io()),
                        [promise, done = std::move(done)](error_code ec, TakenEvent taken) mutable {
                          if (ec) {
                            promise->set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
                          } else {
                            promise->set_value(done(std::move(taken)));
                          }
                        });
  return future;
}

// The event handed on, or none.
std::future<std::optional<CallEvent>> begin_next(const Call& call) {
  return begin_read<std::optional<CallEvent>>(call, [](TakenEvent taken) { return taken.take(); });
}

template <typename T>
T settled(std::future<T> future) {
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "a read of the call's events never completed";
    std::abort();
  }
  return future.get();
}

// Reads and waits: the event held (with the readers' turn), or the event handed on.
TakenEvent take_event(const Call& call) {
  return settled(begin_read<TakenEvent>(call, [](TakenEvent taken) { return taken; }));
}
std::optional<CallEvent> next_event(const Call& call) { return settled(begin_next(call)); }

// Everything a call's queue yields until it ends, as "Event:payload" texts; "end" for the close.
// Only for a call whose route is already gone: otherwise it would wait for ever.
std::vector<std::string> drain(const Call& call) {
  std::vector<std::string> seen;
  for (;;) {
    auto event = next_event(call);
    if (!event) {
      seen.push_back("end");
      return seen;
    }
    seen.push_back(std::string(event->kind.name()) + ":" + event->payload.dump());
  }
}

// The next call pushed onto an attached new-call queue.
Call take(AsyncQueue<Call>::Receiver& calls) {
  auto call = calls.try_receive();
  EXPECT_TRUE(call.has_value()) << "no call was dispatched";
  if (!call) std::abort();
  return std::move(*call);
}

// A facade with one call, "ch", routed over one connection: the set-up of the reader tests.
struct OneCall {
  std::shared_ptr<SipFacade> facade;
  std::shared_ptr<FakeTransport> transport;
  AsyncQueue<Call>::Receiver calls;
  Call call;
};

OneCall one_call() {
  auto facade = SipFacade::make();
  auto transport = std::make_shared<FakeTransport>();
  auto calls = facade->attach_stream();
  facade->handle_event(start("ch"), transport);
  Call call = take(calls);
  return OneCall{std::move(facade), std::move(transport), std::move(calls), std::move(call)};
}

// A reader for take_event_direct that hands its event to `fn`; it checks that it comes back
// owning itself.
template <typename F>
std::unique_ptr<Call::ParkedReader> reader(F fn) {
  struct Told final : Call::ParkedReader {
    explicit Told(F f) : fn(std::move(f)) {}
    void on_event(std::unique_ptr<ParkedReader> self, TakenEvent taken) override {
      EXPECT_EQ(self.get(), this);
      fn(std::move(taken));
    }
    F fn;
  };
  return std::make_unique<Told>(std::move(fn));
}

class FacadeTest : public ::testing::Test {
 protected:
  std::shared_ptr<SipFacade> facade = SipFacade::make();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  AsyncQueue<Call>::Receiver calls = facade->attach_stream();

  void feed(EventFrame f) { facade->handle_event(std::move(f), transport); }
};

TEST_F(FacadeTest, StasisStartMakesAHandleFromTheFrame) {
  EventFrame full = start("ch-1");
  full.call_id = "call-1";
  full.sip_call_id = "abc@host";
  full.app = "ivr";
  full.payload = Json{{"caller", "sip:a@x"}};
  feed(full);
  feed(start("ch-2"));  // no identity fields, no payload

  const Call first = take(calls);
  EXPECT_EQ(first.channel_id(), "ch-1");
  EXPECT_EQ(first.call_id(), "call-1");
  EXPECT_EQ(first.sip_call_id(), "abc@host");
  EXPECT_EQ(first.app(), "ivr");
  EXPECT_EQ(first.payload(), full.payload);
  EXPECT_FALSE(first.reattached());
  EXPECT_EQ(first.transport(), transport);

  const Call second = take(calls);
  EXPECT_EQ(second.channel_id(), "ch-2");
  EXPECT_FALSE(second.call_id() || second.sip_call_id() || second.app());
  EXPECT_TRUE(second.payload().is_null());
  EXPECT_FALSE(second.reattached());

  // The first event a handle reads is the frame after "StasisStart".
  feed(frame("ChannelDtmfReceived", "ch-1", Json{{"digit", "5"}}));
  auto event = next_event(first);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, SipEvent::named(SipEvent::Kind::ChannelDtmfReceived));
  EXPECT_EQ(event->frame.channel, "ch-1");
  EXPECT_EQ(event->payload, (Json{{"digit", "5"}}));
}

TEST_F(FacadeTest, EventsGoToTheirOwnCallAndStasisEndClosesTheQueue) {
  feed(start("a"));
  feed(start("b"));
  const Call a = take(calls);
  const Call b = take(calls);
  feed(frame("PlayStarted", "a", 1));
  feed(frame("PlayStarted", "b", 1));
  feed(frame("CustomThing", "a", 2));  // an unknown name is carried as received
  feed(frame("StasisEnd", "a", 3));
  feed(frame("PlayFinished", "a", 4));  // after the end: dropped
  feed(frame("PlayFinished", "b", 2));
  feed(frame("StasisEnd", "b"));

  EXPECT_EQ(drain(a), (std::vector<std::string>{"PlayStarted:1", "CustomThing:2", "StasisEnd:3", "end"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"PlayStarted:1", "PlayFinished:2", "StasisEnd:null", "end"}));
  EXPECT_EQ(a.end_reason(), EndReason::Hangup);
  EXPECT_EQ(end_reason_name(b.end_reason()), "hangup");
  EXPECT_FALSE(next_event(a));  // and none for ever after
  EXPECT_EQ(facade->route_count(), 0u);
}

TEST_F(FacadeTest, ASecondStasisStartReplacesTheFirstHandlesQueue) {
  feed(start("ch"));
  const Call first = take(calls);
  feed(frame("PlayStarted", "ch", 1));
  feed(start("ch"));
  const Call second = take(calls);
  EXPECT_EQ(first.end_reason(), EndReason::Replaced);
  EXPECT_EQ(second.end_reason(), EndReason::None);  // while events may come
  feed(frame("PlayStarted", "ch", 2));
  feed(frame("StasisEnd", "ch"));

  EXPECT_EQ(drain(first), (std::vector<std::string>{"PlayStarted:1", "end"}));
  EXPECT_EQ(drain(second), (std::vector<std::string>{"PlayStarted:2", "StasisEnd:null", "end"}));
}

TEST_F(FacadeTest, FramesWithoutAChannelAreAppEvents) {
  std::vector<AppEvent> seen;
  facade->set_app_handler([&](AppEvent event) { seen.push_back(std::move(event)); });
  feed(frame("DialogStateChanged", std::nullopt, Json{{"state", "early"}}));
  feed(frame("EndpointStateChange", std::nullopt));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, SipEvent::named(SipEvent::Kind::DialogStateChanged));
  EXPECT_EQ(seen[0].payload, (Json{{"state", "early"}}));
  EXPECT_EQ(seen[1].kind.name(), "EndpointStateChange");
  EXPECT_EQ(seen[1].frame.event, "EndpointStateChange");
}

TEST(Facade, EveryDropLogsExactlyItsRecord) {
  using log::Level;
  struct Expected {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  struct Case {
    std::string_view name;
    std::function<void(SipFacade&, std::shared_ptr<CommandTransport>)> act;
    std::vector<Expected> records;
  };
  const auto t = [](SipFacade& f, const std::shared_ptr<CommandTransport>& tr, EventFrame fr) {
    f.handle_event(std::move(fr), tr);
  };
  const Case cases[] = {
      {"StasisStart without a channel",
       [&](SipFacade& f, auto tr) { t(f, tr, frame("StasisStart", std::nullopt)); },
       {{Level::Warn, kSipTarget, "control(sip): StasisStart without a channel \u2014 dropping", {}}}},
      {"no handler and no new-call queue: held, not dropped",
       [&](SipFacade& f, auto tr) {
         t(f, tr, start("ch-7"));
         EXPECT_TRUE(f.has_route("ch-7"));
         EXPECT_EQ(f.held_count(), 1u);
       },
       {{Level::Debug, kSipTarget, "control(sip): no handler yet \u2014 call held", {{"channel", "ch-7"}}}}},
      {"new-call queue closed",
       [&](SipFacade& f, auto tr) {
         { auto gone = f.attach_stream(); }
         t(f, tr, start("ch-7"));
       },
       {{Level::Debug, kSipTarget, "control(sip): call queue closed \u2014 dropping call", {{"channel", "ch-7"}}}}},
      {"application event without a handler",
       [&](SipFacade& f, auto tr) { t(f, tr, frame("DialogStateChanged", std::nullopt)); },
       {{Level::Debug, kAppEventTarget, "control(sip): no app event handler \u2014 dropped",
         {{"event", "DialogStateChanged"}}}}},
      {"silent drops",
       [&](SipFacade& f, auto tr) {
         auto calls = f.attach_stream();
         t(f, tr, frame("StasisEnd", std::nullopt));
         t(f, tr, frame("PlayStarted", "unknown"));
         t(f, tr, frame("StasisEnd", "unknown"));
         t(f, tr, start("released"));
         { auto released = calls.try_receive(); }
         t(f, tr, frame("PlayStarted", "released"));
         EXPECT_TRUE(f.has_route("released"));  // released handles do not remove the route
       },
       {}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto facade = SipFacade::make();
    c.act(*facade, std::make_shared<FakeTransport>());
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].level, c.records[i].level) << c.name;
      EXPECT_EQ(entries[i].target, c.records[i].target) << c.name;
      EXPECT_EQ(entries[i].message, c.records[i].message) << c.name;
      EXPECT_EQ(entries[i].fields, c.records[i].fields) << c.name;
    }
  }
}

TEST(Facade, TheHandlerRunsInATaskOfItsOwnAndItsErrorIsLogged) {
  log::Capture capture;
  auto facade = SipFacade::make();
  auto transport = std::make_shared<FakeTransport>();
  Event release;
  std::mutex mutex;
  std::vector<Call> handled;
  facade->set_handler([&](Call call) -> asio::awaitable<Outcome<>> {
    {
      std::lock_guard lock(mutex);
      handled.push_back(call);
    }
    co_await release.async_wait(asio::use_awaitable);
    co_return std::unexpected(ControlError::closed());
  });
  const auto handled_count = [&] {
    std::lock_guard lock(mutex);
    return handled.size();
  };

  facade->handle_event(start("ch"), transport);
  facade->handle_event(frame("PlayStarted", "ch", 1), transport);
  ASSERT_TRUE(eventually([&] { return handled_count() == 1; }));
  // The handler is still waiting, yet routing went on.
  auto event = next_event(handled[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, 1);
  EXPECT_TRUE(capture.with_message("control(sip): call handler returned an error").empty());

  release.set();
  ASSERT_TRUE(eventually([&] { return !capture.with_message("control(sip): call handler returned an error").empty(); }));
  const auto records = capture.with_message("control(sip): call handler returned an error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, kSipTarget);
  ASSERT_TRUE(records[0].field("error"));
  EXPECT_EQ(*records[0].field("error"), ControlError::closed().message());

  // An empty handler removes it: the next call waits for another one.
  facade->set_handler({});
  facade->handle_event(start("ch-2"), transport);
  EXPECT_EQ(facade->held_count(), 1u);
  EXPECT_EQ(handled_count(), 1u);
}

// Calls that come while nothing is there to take them are held, at most kMaxHeldCalls of them, and
// handed to the handler once one is installed, with the events that came for them meanwhile.
TEST(Facade, CallsWithNothingToTakeThemAreHeldBoundedAndHandedToTheHandler) {
  log::Capture capture;
  auto facade = SipFacade::make();
  auto transport = std::make_shared<FakeTransport>();
  for (std::size_t i = 0; i <= kMaxHeldCalls; ++i) facade->handle_event(start("ch-" + std::to_string(i)), transport);
  facade->handle_event(frame("PlayStarted", "ch-0", 1), transport);

  EXPECT_EQ(facade->held_count(), kMaxHeldCalls);
  EXPECT_EQ(facade->route_count(), kMaxHeldCalls + 1);  // the one beyond stays parked and routed
  EXPECT_EQ(facade->event_stats().dropped_no_handler, 1u);
  const auto dropped = capture.with_message("control(sip): no handler/stream \u2014 call dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  EXPECT_EQ(dropped[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"channel", "ch-" + std::to_string(kMaxHeldCalls)},
                                   {"held", std::to_string(kMaxHeldCalls)}}));

  std::mutex mutex;
  std::vector<Call> handled;
  facade->set_handler([&](Call call) -> asio::awaitable<Outcome<>> {
    std::lock_guard lock(mutex);
    handled.push_back(std::move(call));
    co_return Outcome<>{};
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return handled.size() == kMaxHeldCalls;
  }));
  EXPECT_EQ(facade->held_count(), 0u);
  std::set<std::string> channels;
  for (const Call& call : handled) channels.insert(call.channel_id());
  EXPECT_EQ(channels.size(), kMaxHeldCalls);
  EXPECT_FALSE(channels.contains("ch-" + std::to_string(kMaxHeldCalls)));
  const auto first = std::ranges::find(handled, std::string("ch-0"), &Call::channel_id);
  ASSERT_NE(first, handled.end());
  EXPECT_EQ(next_event(*first)->payload, 1);
  EXPECT_EQ(facade->event_stats().delivered, kMaxHeldCalls + 1);  // the calls handed over and the event
}

// What becomes of held calls: a new-call queue takes them in arrival order; a removed route (the
// client's end, the end of the call's connection, a resync that no longer lists it) releases its
// call, counted as dropped.
TEST(Facade, HeldCallsGoToANewCallQueueOrAreReleasedWithTheirRoute) {
  struct Case {
    std::string_view name;
    std::function<void(SipFacade&, const std::shared_ptr<CommandTransport>&)> act;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"nothing happens", [](SipFacade&, const auto&) {}, {"a", "b"}},
      {"an empty handler installed", [](SipFacade& f, const auto&) { f.set_handler({}); }, {"a", "b"}},
      {"the client ended", [](SipFacade& f, const auto&) { f.client_ended(false); }, {}},
      {"a's connection ended", [](SipFacade& f, const auto& tr) { f.connection_closed("a", tr); }, {"b"}},
      {"another connection ended",
       [](SipFacade& f, const auto&) {
         f.connection_closed("a", std::weak_ptr<CommandTransport>(std::make_shared<FakeTransport>()));
       },
       {"a", "b"}},
      {"a resync listed b alone",
       [](SipFacade& f, const auto&) {
         f.resync_started();
         const std::vector<std::string> listed{"b"};
         f.resync_completed(listed);
       },
       {"b"}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto facade = SipFacade::make();
    std::shared_ptr<CommandTransport> transport = std::make_shared<FakeTransport>();
    facade->handle_event(start("a"), transport);
    facade->handle_event(start("b"), transport);
    c.act(*facade, transport);
    auto calls = facade->attach_stream();
    std::vector<std::string> handed;
    while (auto call = calls.try_receive()) handed.push_back(call->channel_id());
    EXPECT_EQ(handed, c.handed) << c.name;
    EXPECT_EQ(facade->held_count(), 0u) << c.name;
    const std::uint64_t released = 2 - c.handed.size();
    EXPECT_EQ(facade->event_stats().dropped_no_handler, released) << c.name;
    EXPECT_EQ(facade->event_stats().delivered, c.handed.size()) << c.name;
    EXPECT_EQ(capture.with_message("control(sip): held call released \u2014 its route is gone").size(), released)
        << c.name;
  }
}

TEST(Facade, ConcurrentReadersOfOneCallAreServedInTheOrderTheyBeganWaiting) {
  auto [facade, transport, calls, call] = one_call();

  // Begun one after another, so they begin waiting in that order.
  std::vector<std::future<std::optional<CallEvent>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(begin_next(call));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readers[i].wait_for(0s), std::future_status::timeout);
  }
  for (int i = 1; i <= 3; ++i) facade->handle_event(frame("PlayStarted", "ch", i), transport);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(readers[i].wait_for(5s), std::future_status::ready);
    auto event = readers[i].get();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, i + 1);
  }
}

TEST(Facade, ATakenEventDroppedUnreadGoesBackFirstAndHoldsTheNextReader) {
  auto [facade, transport, calls, call] = one_call();
  for (int i = 1; i <= 2; ++i) facade->handle_event(frame("PlayStarted", "ch", i), transport);

  auto taken = std::make_optional(take_event(call));
  ASSERT_TRUE(taken->event());
  EXPECT_EQ(taken->event()->payload, 1);
  // While it is held, no other reader is served, not even one that would not wait.
  EXPECT_FALSE(call.poll_event());
  auto behind = begin_next(call);
  EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);
  taken.reset();  // given up: the event goes back in its place
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(behind.get()->payload, 1);

  // One handed on is gone for good; the end of the queue is known without waiting.
  TakenEvent next = take_event(call);
  EXPECT_EQ(next.take()->payload, 2);
  facade->handle_event(frame("StasisEnd", "ch"), transport);
  auto last = call.poll_event();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->kind.name(), "StasisEnd");
  auto ended = call.poll_event();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST(Facade, CallbackReadersAreServedInTurnAndOneCancelledWhileWaitingTakesNothing) {
  auto [facade, transport, calls, call] = one_call();
  auto strand = asio::make_strand(Runtime::get().io());
  asio::cancellation_signal cancel;  // emitted on the strand only
  std::promise<Json> first, third;
  std::promise<bool> second_aborted;

  asio::post(strand, [&] {
    call.async_take_event({}, strand, [&](error_code ec, TakenEvent taken) {
      first.set_value(ec || !taken.event() ? Json() : taken.take()->payload);
    });
    call.async_take_event(cancel.slot(), strand, [&](error_code ec, TakenEvent taken) {
      second_aborted.set_value(ec == asio::error::operation_aborted && !taken.event());
    });
    call.async_take_event({}, strand, [&](error_code ec, TakenEvent taken) {
      third.set_value(ec || !taken.event() ? Json() : taken.take()->payload);
    });
    cancel.emit(asio::cancellation_type::terminal);  // the second gives up while it waits its turn
  });
  auto second = second_aborted.get_future();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());

  for (int i = 1; i <= 2; ++i) facade->handle_event(frame("PlayStarted", "ch", i), transport);
  auto one = first.get_future();
  auto three = third.get_future();
  ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(three.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(one.get(), 1);
  EXPECT_EQ(three.get(), 2);  // nothing was lost to the reader that gave up
}

TEST(Facade, DirectReaderIsToldOnTheFeedingThreadAndWhatItDropsGoesToTheNextReader) {
  auto [facade, transport, calls, call] = one_call();
  using Waiting = Call::Waiting;

  // Nothing queued: the reader parks, holding the turn.
  std::promise<TakenEvent> told;
  auto parked = call.take_event_direct(reader([&](TakenEvent taken) { told.set_value(std::move(taken)); }));
  ASSERT_TRUE(std::holds_alternative<Waiting>(parked));
  EXPECT_EQ(std::get<Waiting>(parked), Waiting::Parked);
  EXPECT_FALSE(call.poll_event());
  auto busy = call.take_event_direct(reader([](TakenEvent) { ADD_FAILURE() << "a reader behind was told"; }));
  EXPECT_EQ(std::get<Waiting>(busy), Waiting::Busy);
  auto behind = begin_next(call);

  // Fed from other threads, as a connection's reader would.
  std::thread([&] {
    for (int i = 1; i <= 2; ++i) facade->handle_event(frame("PlayStarted", "ch", i), transport);
  }).join();
  auto taken = std::make_optional(told.get_future().get());
  ASSERT_TRUE(taken->event());
  EXPECT_EQ(taken->event()->payload, 1);
  EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);  // the turn is still held
  taken.reset();  // given up: the event goes back first, then the turn passes on
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(behind.get()->payload, 1);

  // Queued already: handed over at once, and `done` is never called.
  auto now = call.take_event_direct(reader([](TakenEvent) { ADD_FAILURE() << "told of a queued event"; }));
  ASSERT_TRUE(std::holds_alternative<std::optional<CallEvent>>(now));
  EXPECT_EQ(std::get<std::optional<CallEvent>>(now)->payload, 2);

  // The last event reaches a parked reader too; after it the end is known at once.
  std::promise<std::string> last;
  auto parked_again = call.take_event_direct(reader([&](TakenEvent got) {
    last.set_value(got.event() ? std::string(got.take()->kind.name()) : "nothing");
  }));
  EXPECT_EQ(std::get<Waiting>(parked_again), Waiting::Parked);
  std::thread([&] { facade->handle_event(frame("StasisEnd", "ch"), transport); }).join();
  EXPECT_EQ(last.get_future().get(), "StasisEnd");
  auto ended = call.take_event_direct(reader([](TakenEvent) { ADD_FAILURE() << "told after the end"; }));
  ASSERT_TRUE(std::holds_alternative<std::optional<CallEvent>>(ended));
  EXPECT_FALSE(std::get<std::optional<CallEvent>>(ended));
}

// Whether `probe` (which takes a lock of the facade) completes on another thread, rather than
// waiting for a lock the calling thread holds. Bounded, so that a held lock fails the test
// instead of hanging it; the probe's thread then finishes once the lock is released.
bool completes_elsewhere(std::function<void()> probe) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([probe = std::move(probe), done] {
    probe();
    done->set_value();
  }).detach();
  return finished.wait_for(2s) == std::future_status::ready;
}

// A reader told on the feeding thread may enter Python there, which can wait for a long time:
// it is told once the facade has let go of its locks, whatever hands it its item.
TEST(Facade, AWaitingReaderIsToldWithNoLockOfTheFacadeHeld) {
  struct Case {
    std::string_view name;
    bool new_call;      // the reader waits on the new-call queue rather than on the call's queue
    EventFrame frame;   // what the feeding thread routes
  };
  const Case cases[] = {
      {"an event", false, frame("PlayStarted", "ch", 1)},
      {"StasisEnd", false, frame("StasisEnd", "ch")},
      {"a new call", true, start("other")},
  };
  for (const auto& c : cases) {
    auto [facade, transport, calls, call] = one_call();
    std::promise<bool> unlocked;
    auto told = [&unlocked, facade = facade] {
      // Both the routes lock and the handler lock (taken around the new-call queue) are free.
      unlocked.set_value(completes_elsewhere([facade] { (void)facade->route_count(); }) &&
                         completes_elsewhere([facade] { facade->set_handler(nullptr); }));
    };
    if (c.new_call) {
      ASSERT_FALSE(calls.receive_or_park([&](std::optional<Call>) { told(); })) << c.name;
    } else {
      auto parked = call.take_event_direct(reader([&](TakenEvent) { told(); }));
      ASSERT_EQ(std::get<Call::Waiting>(parked), Call::Waiting::Parked) << c.name;
    }
    std::thread([&] { facade->handle_event(c.frame, transport); }).join();
    auto result = unlocked.get_future();
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << c.name << ": the reader was not told";
    EXPECT_TRUE(result.get()) << c.name << ": told while the facade held its lock";
  }
}

TEST(Facade, ManyThreadsFeedOneFacade) {
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25;
  constexpr int kEventsPerCall = 40;
  auto facade = SipFacade::make();
  auto calls = facade->attach_stream();
  std::atomic<int> app_events{0};
  facade->set_app_handler([&](AppEvent) { ++app_events; });

  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t) {
    feeders.emplace_back([&, t] {
      auto transport = std::make_shared<FakeTransport>();  // one connection per thread
      for (int c = 0; c < kCallsPerThread; ++c) {
        const std::string channel = std::to_string(t) + "-" + std::to_string(c);
        facade->handle_event(start(channel), transport);
        for (int e = 0; e < kEventsPerCall; ++e) {
          facade->handle_event(frame("PlayStarted", channel, e), transport);
          if (e % 10 == 0) facade->handle_event(frame("DialogStateChanged", std::nullopt), transport);
        }
        facade->handle_event(frame("StasisEnd", channel), transport);
      }
    });
  }
  for (auto& f : feeders) f.join();

  EXPECT_EQ(app_events.load(), kThreads * kCallsPerThread * (kEventsPerCall / 10));
  EXPECT_EQ(facade->route_count(), 0u);
  int seen_calls = 0;
  while (auto call = calls.try_receive()) {
    ++seen_calls;
    const auto events = drain(*call);
    ASSERT_EQ(events.size(), kEventsPerCall + 2u) << call->channel_id();
    for (int e = 0; e < kEventsPerCall; ++e) EXPECT_EQ(events[e], "PlayStarted:" + std::to_string(e));
    EXPECT_EQ(events[kEventsPerCall], "StasisEnd:null");
  }
  EXPECT_EQ(seen_calls, kThreads * kCallsPerThread);
}

TEST(Facade, ReattachRecordsBecomeReattachedCalls) {
  auto facade = SipFacade::make();
  auto calls = facade->attach_stream();
  auto commander = std::make_shared<FakeTransport>();
  const ClientCallback callback = client_callback(facade, commander);

  ChannelSnapshot snapshot{"ch-1", "call-1", "abc@host", "up", {{"lang", "de"}}};
  callback(ClientFrame{start("ch-1")});
  const Call before = take(calls);
  callback(ClientReattached{snapshot});
  const Call call = take(calls);
  callback(ClientFrame{frame("PlayStarted", "ch-1", 1)});

  EXPECT_TRUE(call.reattached());
  EXPECT_EQ(call.channel_id(), "ch-1");
  EXPECT_EQ(call.call_id(), "call-1");
  EXPECT_EQ(call.sip_call_id(), "abc@host");
  EXPECT_FALSE(call.app());
  EXPECT_EQ(call.payload(), snapshot.to_json());
  std::vector<std::string> keys;
  for (const auto& [key, value] : call.payload().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"call_id", "channel", "sip_call_id", "state", "vars"}));
  EXPECT_EQ(call.transport(), commander);
  // The record replaced the earlier route; later frames go to the re-attached call.
  EXPECT_EQ(drain(before), std::vector<std::string>{"end"});
  auto event = next_event(call);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, 1);
}

// A call whose connection ends without "StasisEnd" reads what was queued and then nothing.
TEST(Facade, TheEndOfACallsConnectionClosesItsQueue) {
  auto facade = SipFacade::make();
  auto calls = facade->attach_stream();
  const ServerHooks hooks = server_hooks(facade);
  auto first = std::make_shared<FakeTransport>();
  auto second = std::make_shared<FakeTransport>();
  auto other = std::make_shared<FakeTransport>();

  hooks.sink(start("a"), first);
  const Call a = take(calls);
  hooks.sink(frame("PlayStarted", "a", 1), first);
  // "b" starts on the first connection, then again on the second, which now owns its route.
  hooks.sink(start("b"), first);
  const Call b_old = take(calls);
  hooks.sink(start("b"), second);
  const Call b_new = take(calls);
  hooks.sink(start("c"), other);
  const Call c = take(calls);

  hooks.closed(first);
  EXPECT_FALSE(facade->has_route("a"));
  EXPECT_EQ(a.end_reason(), EndReason::ConnectionLost);
  EXPECT_EQ(b_old.end_reason(), EndReason::Replaced);  // the first reason stays
  EXPECT_EQ(b_new.end_reason(), EndReason::None);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"PlayStarted:1", "end"}));
  EXPECT_EQ(drain(b_old), std::vector<std::string>{"end"});
  // Neither the newer route of "b" nor the call of another connection is touched.
  hooks.sink(frame("PlayStarted", "b", 2), second);
  auto event = next_event(b_new);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, 2);
  EXPECT_TRUE(facade->has_route("c"));

  hooks.closed(second);
  hooks.closed(second);  // told twice, or for a connection that started no call: nothing happens
  hooks.closed(std::make_shared<FakeTransport>());
  EXPECT_EQ(drain(b_new), std::vector<std::string>{"end"});
  EXPECT_EQ(facade->route_count(), 1u);
}

// The outbound client's connection ended for good: every call reads what was queued, then nothing,
// and a reader already waiting is told; a later call is routed as usual.
TEST(Facade, TheEndOfTheClientsConnectionEndsEveryCall) {
  auto facade = SipFacade::make();
  auto calls = facade->attach_stream();
  auto commander = std::make_shared<FakeTransport>();
  const ClientCallback callback = client_callback(facade, commander);
  callback(ClientFrame{start("a")});
  callback(ClientFrame{start("b")});
  const Call a = take(calls);
  const Call b = take(calls);
  callback(ClientFrame{frame("PlayStarted", "a", 1)});
  std::promise<bool> b_told_end;
  auto parked = b.take_event_direct(reader([&](TakenEvent taken) { b_told_end.set_value(!taken.event()); }));
  ASSERT_EQ(std::get<Call::Waiting>(parked), Call::Waiting::Parked);

  facade->client_ended(false);
  EXPECT_EQ(facade->route_count(), 0u);
  EXPECT_EQ(a.end_reason(), EndReason::ConnectionLost);
  auto told = b_told_end.get_future();
  ASSERT_EQ(told.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(told.get());
  EXPECT_EQ(drain(a), (std::vector<std::string>{"PlayStarted:1", "end"}));
  facade->client_ended(true);  // told again (now shut down): nothing more happens
  EXPECT_EQ(b.end_reason(), EndReason::ConnectionLost);

  callback(ClientFrame{start("c")});
  const Call c = take(calls);
  callback(ClientFrame{frame("PlayStarted", "c", 2)});
  EXPECT_EQ(next_event(c)->payload, 2);
}

TEST(Facade, AResyncClosesTheCallsTheServerNoLongerHolds) {
  struct Case {
    std::string_view name;
    bool started;
    std::vector<std::string> kept;
  };
  // "held" and "lost" were routed before the reconnect; "fresh" began on the new session.
  const Case cases[] = {
      {"resync completed", true, {"fresh", "held"}},
      {"no resync started (a failed resync closes nothing)", false, {"fresh", "held", "lost"}},
  };
  for (const auto& c : cases) {
    auto facade = SipFacade::make();
    auto calls = facade->attach_stream();
    auto commander = std::make_shared<FakeTransport>();
    facade->handle_event(start("held"), commander);
    facade->handle_event(start("lost"), commander);
    const Call held = take(calls);
    const Call lost = take(calls);
    facade->handle_event(frame("PlayStarted", "lost", 1), commander);
    if (c.started) facade->resync_started();
    facade->handle_event(start("fresh"), commander);
    const Call fresh = take(calls);
    facade->handle_reattached(ChannelSnapshot{"held", "c", "s", "up", {}}, commander);
    const Call reattached = take(calls);
    const std::vector<std::string> listed{"held"};
    facade->resync_completed(listed);

    std::vector<std::string> kept;
    for (const auto* channel : {"fresh", "held", "lost"}) {
      if (facade->has_route(channel)) kept.push_back(channel);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    if (c.started) {
      EXPECT_EQ(drain(lost), (std::vector<std::string>{"PlayStarted:1", "end"}));
      EXPECT_EQ(lost.end_reason(), EndReason::ConnectionLost) << c.name;
    }
    EXPECT_EQ(held.end_reason(), EndReason::Replaced) << c.name;
    EXPECT_EQ(reattached.end_reason(), EndReason::None) << c.name;
  }
}


// Every frame is counted once: delivered, or dropped with its reason; the deepest queue is the
// most events that waited at once in one call's queue.
TEST_F(FacadeTest, EventStatsCountEveryFrameOnce) {
  feed(start("ch"));
  std::optional<Call> call = take(calls);
  for (int i = 0; i < 3; ++i) feed(frame("ChannelDtmfReceived", "ch", i));
  feed(frame("ChannelDtmfReceived", "nobody"));
  feed(frame("StasisEnd", std::nullopt));
  feed(frame("StasisStart", std::nullopt));
  feed(frame("DialogStateChanged", std::nullopt));  // no app-event handler
  EXPECT_TRUE(next_event(*call).has_value());
  feed(frame("PlayStarted", "ch"));
  feed(start("gone"));
  std::optional<Call> gone = take(calls);
  gone.reset();  // every handle gone: its events are refused by the queue
  feed(frame("PlayStarted", "gone"));

  const SipFacade::EventStats stats = facade->event_stats();
  EXPECT_EQ(stats.delivered, 6u);  // two new calls, four events of "ch"
  EXPECT_EQ(stats.dropped_unknown_channel, 2u);
  EXPECT_EQ(stats.dropped_no_handler, 1u);
  EXPECT_EQ(stats.dropped_malformed, 1u);
  EXPECT_EQ(stats.dropped_call_gone, 1u);
  EXPECT_EQ(stats.deepest_queue, 3u);
}

}  // namespace
}  // namespace quarlo::sip
