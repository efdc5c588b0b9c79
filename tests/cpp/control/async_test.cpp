#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/async_mutex.hpp"
#include "control/async_queue.hpp"
#include "control/event.hpp"
#include "control/one_shot.hpp"
#include "test_util.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;
using testing::sleep_for;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(Event, WakesEveryWaiterAndLatches) {
  Event event;
  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.async_wait(asio::use_awaitable);
    ++woken;
  };
  auto ex = asio::make_strand(Runtime::get().io());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) done.push_back(asio::co_spawn(ex, waiter(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  event.set();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 8);
  // Already set: completes at once.
  run(waiter());
  EXPECT_EQ(woken.load(), 9);
}

TEST(OneShot, DeliversValueOrClosed) {
  {
    auto [tx, rx] = OneShot<int>::make();
    std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).join();
    auto [ec, v] = run(rx.async_receive(kTuple));
    EXPECT_FALSE(ec);
    EXPECT_EQ(v, 42);
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    { auto dropped = std::move(tx); }
    auto [ec, v] = run(rx.async_receive(kTuple));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(v);
  }
  {
    // A receiver that is gone makes send report false.
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(AsyncQueue, KeepsOrderAcrossProducersAndClosesWhenSendersAreGone) {
  auto [tx, rx] = AsyncQueue<int>::make();
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([t, tx = tx]() {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send(t * kPerThread + i));
    });
  }
  { auto last = std::move(tx); }
  auto received = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto [ec, item] = co_await rx.async_receive(kTuple);
      if (ec || !item) break;
      out.push_back(*item);
    }
    co_return out;
  }());
  for (auto& p : producers) p.join();
  ASSERT_EQ(received.size(), 4u * kPerThread);
  std::vector<int> last(4, -1);
  for (int v : received) {
    const int t = v / kPerThread;
    EXPECT_GT(v, last[t]);  // each producer's items arrive in its order
    last[t] = v;
  }
}

TEST(AsyncQueue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = AsyncQueue<int>::make();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(AsyncQueue, TheReadinessHintAgreesWithPollOnceTheQueueIsStill) {
  auto [tx, rx] = AsyncQueue<int>::make();
  // After each step (nothing in flight on another thread) the hint says what poll() would find.
  auto agrees = [&rx](const char* step) {
    const bool hint = rx.maybe_ready();
    auto polled = rx.poll();
    if (polled && *polled) rx.unreceive(**polled);  // looked at, not taken
    EXPECT_EQ(hint, polled.has_value()) << step;
  };
  agrees("empty, a sender alive");
  ASSERT_TRUE(tx.send(1));
  agrees("one item");
  EXPECT_EQ(rx.try_receive(), 1);
  agrees("taken");
  rx.unreceive(1);
  agrees("put back");
  EXPECT_EQ(rx.poll(), std::optional<std::optional<int>>(1));
  agrees("polled away");
  { auto extra = tx; }
  agrees("a second sender come and gone");
  ASSERT_TRUE(tx.send(2));
  { auto last = std::move(tx); }
  agrees("an item left after the last sender");
  EXPECT_EQ(rx.poll(), std::optional<std::optional<int>>(2));
  agrees("ended");
  EXPECT_TRUE(rx.maybe_ready());
}

TEST(AsyncQueue, ParkedCallbackGetsTheNextItemAPutBackItemOrTheEnd) {
  auto [tx, rx] = AsyncQueue<int>::make();
  std::vector<std::optional<int>> told;
  auto tell = [&](std::optional<int> item) { told.push_back(item); };
  // Queued already: returned at once, the callback dropped.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.receive_or_park(tell), std::optional<std::optional<int>>(1));
  // Nothing queued: parked; the next send calls it (once), on the sending thread.
  EXPECT_FALSE(rx.receive_or_park(tell));
  std::thread([&, tx = tx] { ASSERT_TRUE(tx.send(2)); ASSERT_TRUE(tx.send(3)); }).join();
  ASSERT_EQ(told, (std::vector<std::optional<int>>{2}));
  // An item put back goes to a parked callback before the queue.
  EXPECT_EQ(rx.receive_or_park(tell), std::optional<std::optional<int>>(3));
  EXPECT_FALSE(rx.receive_or_park(tell));
  rx.unreceive(3);
  ASSERT_EQ(told, (std::vector<std::optional<int>>{2, 3}));
  // The end of the queue reaches a parked callback as nothing, and is known at once after.
  EXPECT_FALSE(rx.receive_or_park(tell));
  { auto last = std::move(tx); }
  ASSERT_EQ(told, (std::vector<std::optional<int>>{2, 3, std::nullopt}));
  EXPECT_EQ(rx.receive_or_park(tell), std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(Select, FirstOfTwoWinsAndTheLoserIsCancelledWithoutSideEffects) {
  auto [tx, rx] = AsyncQueue<int>::make();
  Event stop;
  // The timer wins; the queue wait is withdrawn, so the next item is still there afterwards.
  auto first = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (rx.async_receive(kTuple) || t.async_wait(kTuple));
    co_return r.index();
  }());
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(tx.send(7));
  auto second = run([&]() -> asio::awaitable<int> {
    auto r = co_await (rx.async_receive(kTuple) || stop.async_wait(kTuple));
    co_return r.index() == 0 ? std::get<1>(std::get<0>(r)).value_or(-1) : -2;
  }());
  EXPECT_EQ(second, 7);
  stop.set();
  auto third = run([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (rx.async_receive(kTuple) || stop.async_wait(kTuple));
    co_return r.index();
  }());
  EXPECT_EQ(third, 1u);
  EXPECT_TRUE(tx.send(8));
  EXPECT_EQ(rx.try_receive(), 8);
}

TEST(AsyncMutex, OnePermitFirstComeFirstServed) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<int> order;
  std::mutex order_mutex;
  auto worker = [&](int n) -> asio::awaitable<void> {
    co_await mutex.async_lock(asio::use_awaitable);
    const int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
    }
    co_await sleep_for(2ms);
    --inside;
    mutex.unlock();
  };
  ASSERT_TRUE(mutex.try_lock());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(Runtime::get().io()), worker(i), asio::use_future));
    std::this_thread::sleep_for(5ms);  // park them in a known order
  }
  mutex.unlock();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeThePermit) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  auto r = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto res = co_await (mutex.async_lock(kTuple) || t.async_wait(kTuple));
    co_return res.index();
  }());
  EXPECT_EQ(r, 1u);
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

// A lock handed down a long queue of waiters, each on its own strand: every hand-over must be
// posted, never run inside the stack of the previous holder (which would overflow the stack).
TEST(AsyncMutex, LongQueueOfWaitersDoesNotRecurse) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  constexpr int kWaiters = 20000;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(Runtime::get().io()),
        [&]() -> asio::awaitable<void> {
          co_await mutex.async_lock(asio::use_awaitable);
          mutex.unlock();
          if (++done == kWaiters) all.set_value();
        },
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mutex.unlock();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quarlo
