#include "control/wake_queue.hpp"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarlo {
namespace {

using Queue = WakeQueue<int>;
using Pushed = Queue::Pushed;

// The eventfd's counter, read without blocking (0 when it is not readable), which resets it.
std::uint64_t drain_counter(const WakeFd& wake) {
  std::uint64_t count = 0;
  if (::read(wake.fd(), &count, sizeof count) != sizeof count) return 0;
  return count;
}

// What take() swaps out, into a fresh vector.
template <typename T>
std::vector<T> taken(WakeQueue<T>& queue) {
  std::vector<T> batch;
  queue.take(batch);
  return batch;
}

template <typename T>
std::vector<T> taken_woken(WakeQueue<T>& queue, const WakeFd& wake) {
  std::vector<T> batch;
  queue.take_woken(wake, batch);
  return batch;
}

TEST(WakeQueue, TheFirstItemOfEachBatchWakesTheConsumerOnce) {
  struct Case {
    bool with_fd;
    Pushed first;
  };
  for (const Case& c : {Case{true, Pushed::Signalled}, Case{false, Pushed::WakeNeeded}}) {
    SCOPED_TRACE(c.with_fd ? "eventfd" : "no eventfd");
    Queue queue;
    auto wake = c.with_fd ? WakeFd::make() : nullptr;
    if (c.with_fd) {
      ASSERT_TRUE(wake);
      queue.set_wake_fd(wake);
    }
    for (int batch = 0; batch < 3; ++batch) {
      EXPECT_EQ(queue.push(batch * 10), c.first);
      EXPECT_EQ(queue.push(batch * 10 + 1), Pushed::Joined);
      EXPECT_EQ(queue.push(batch * 10 + 2), Pushed::Joined);
      if (wake) {
        EXPECT_EQ(drain_counter(*wake), 1u);  // one write for the whole batch
      }
      EXPECT_EQ(taken(queue), (std::vector<int>{batch * 10, batch * 10 + 1, batch * 10 + 2}));
    }
    EXPECT_TRUE(taken(queue).empty());
  }
}

TEST(WakeQueue, AConsumerThatHandsBackItsVectorLetsTheQueueReuseItsStorage) {
  Queue queue;
  std::vector<int> batch;
  for (int i = 0; i < 100; ++i) queue.push(i);
  queue.take(batch);
  ASSERT_EQ(batch.size(), 100u);
  const int* storage = batch.data();
  batch.clear();
  queue.take(batch);  // nothing queued: the queue keeps the storage for the next batch
  EXPECT_TRUE(batch.empty());
  for (int i = 0; i < 100; ++i) queue.push(i);
  queue.take(batch);
  EXPECT_EQ(batch.data(), storage);
  EXPECT_EQ(batch.size(), 100u);
}

TEST(WakeQueue, TakeWokenResetsTheCounterBeforeTakingTheBatch) {
  Queue queue;
  auto wake = WakeFd::make();
  ASSERT_TRUE(wake);
  queue.set_wake_fd(wake);
  ASSERT_EQ(queue.push(1), Pushed::Signalled);
  EXPECT_EQ(taken_woken(queue, *wake), std::vector<int>{1});
  EXPECT_EQ(drain_counter(*wake), 0u);
  // The next item arms a new wake-up, which the consumer sees.
  EXPECT_EQ(queue.push(2), Pushed::Signalled);
  EXPECT_EQ(drain_counter(*wake), 1u);
}

TEST(WakeQueue, AClosedQueueHandsBackWhatWasQueuedAndRefusesTheRest) {
  // Negative items are no loss: nobody waits for them any more.
  const auto is_loss = [](int item) { return item >= 0; };
  struct Case {
    std::vector<int> queued;
    Pushed first_refusal;  // a loss already reported by close() is not reported again
  };
  for (const Case& c : {Case{{}, Pushed::RefusedFirst}, Case{{1, 2}, Pushed::Refused}, Case{{-1}, Pushed::RefusedFirst},
                        Case{{-1, 2}, Pushed::Refused}}) {
    SCOPED_TRACE(::testing::PrintToString(c.queued));
    Queue queue;
    for (int item : c.queued) queue.push(item, is_loss(item));
    EXPECT_EQ(queue.close(is_loss), c.queued);
    EXPECT_TRUE(queue.is_closed());
    EXPECT_EQ(queue.push(-3, false), Pushed::Refused);  // refused without counting as the first
    EXPECT_EQ(queue.push(3), c.first_refusal);
    EXPECT_EQ(queue.push(4), Pushed::Refused);
    EXPECT_FALSE(Queue::queued(Pushed::Refused));
    EXPECT_FALSE(Queue::queued(Pushed::RefusedFirst));
    EXPECT_TRUE(taken(queue).empty());
  }
}

// An item whose destruction pushes to the queue it was refused by: it must be let go outside the
// queue's lock.
struct Reentrant {
  WakeQueue<Reentrant>* queue = nullptr;
  std::shared_ptr<std::atomic<int>> destroyed;
  Reentrant(WakeQueue<Reentrant>* q, std::shared_ptr<std::atomic<int>> d) : queue(q), destroyed(std::move(d)) {}
  Reentrant(Reentrant&& other) noexcept
      : queue(std::exchange(other.queue, nullptr)), destroyed(std::move(other.destroyed)) {}
  Reentrant& operator=(Reentrant&&) = delete;
  ~Reentrant() {
    if (!queue) return;
    ++*destroyed;
    queue->push(Reentrant(nullptr, nullptr));
  }
};

TEST(WakeQueue, ARefusedItemIsDestroyedOutsideTheLock) {
  WakeQueue<Reentrant> queue;
  queue.close();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(queue.push(Reentrant(&queue, destroyed)), WakeQueue<Reentrant>::Pushed::RefusedFirst);
  EXPECT_EQ(destroyed->load(), 1);
}

// Producers on several threads, one consumer that sleeps in poll() until the eventfd wakes it:
// every item arrives once, in each producer's order, and no wake-up is lost (a lost one would
// leave the consumer asleep for ever).
TEST(WakeQueue, ConcurrentProducersLoseNoItemAndNoWakeUp) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  Queue queue;
  auto wake = WakeFd::make();
  ASSERT_TRUE(wake);
  queue.set_wake_fd(wake);

  std::vector<std::thread> producers;
  std::atomic<int> unsignalled{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, &unsignalled, p] {
      for (int i = 0; i < kItems; ++i) {
        const Pushed pushed = queue.push(p * kItems + i);
        if (pushed == Pushed::WakeNeeded || !Queue::queued(pushed)) ++unsignalled;
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool in_order = true;
  while (received < kProducers * kItems) {
    pollfd ready{wake->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, -1), 1);
    for (int item : taken_woken(queue, *wake)) {
      const int p = item / kItems;
      in_order = in_order && item % kItems == next[p];
      ++next[p];
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kProducers * kItems);
  EXPECT_EQ(unsignalled.load(), 0);
  EXPECT_TRUE(taken(queue).empty());
}

}  // namespace
}  // namespace quarlo
