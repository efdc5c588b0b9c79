#include "control/handler_runner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarlo {
namespace {

// What the hooks saw, and a way to wait until every thread of a runner has ended (so that no
// thread outlives its test).
struct Observed {
  std::atomic<int> entries{0};
  std::atomic<bool> decline{false};
  std::mutex mutex;
  std::condition_variable ended_cv;
  int ended = 0;

  HandlerRunner::Hooks hooks() {
    HandlerRunner::Hooks h;
    h.enter = [this](const std::function<void()>& batch) {
      if (decline) return false;
      ++entries;
      batch();
      return true;
    };
    h.thread_ending = [this] {
      std::lock_guard lock(mutex);
      ++ended;
      ended_cv.notify_all();
    };
    return h;
  }

  void wait_threads_ended(int count) {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [&] { return ended >= count; });
  }
};

// A job that says it has started, then blocks until released.
struct Blocker {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

constexpr auto kShortIdle = std::chrono::milliseconds(1);

// Completion records for jobs: how many ran, how many were dropped.
struct Outcomes {
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  std::latch* all_done;
  HandlerRunner::Done done() {
    return [this](bool r) {
      ++(r ? ran : dropped);
      all_done->count_down();
    };
  }
};

TEST(HandlerRunner, EveryBlockedJobGetsAThreadOfItsOwn) {
  constexpr int kJobs = 24;
  Observed observed;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), HandlerRunner::kMaxThreads, kShortIdle);
  Blocker blocker;
  std::latch started(kJobs);
  std::latch done(kJobs);
  Outcomes outcomes{.all_done = &done};
  for (int i = 0; i < kJobs; ++i) {
    runner->submit(
        [&] {
          started.count_down();
          blocker.wait();
        },
        outcomes.done());
  }
  started.wait();  // all of them at once: none waits for another to end
  EXPECT_EQ(runner->thread_count(), static_cast<std::size_t>(kJobs));
  blocker.release();
  done.wait();
  EXPECT_EQ(outcomes.ran.load(), kJobs);
  observed.wait_threads_ended(kJobs);
  EXPECT_EQ(runner->thread_count(), 0u);
}

TEST(HandlerRunner, ThreadsStopAtTheMaximumAndTheRestWaitTheirTurn) {
  constexpr int kMax = 2;
  constexpr int kJobs = 6;
  Observed observed;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), kMax, kShortIdle);
  Blocker blocker;
  std::latch first_started(kMax);
  std::latch done(kJobs);
  Outcomes outcomes{.all_done = &done};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < kJobs; ++i) {
    runner->submit(
        [&, i] {
          const int now = ++running;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          if (i < kMax) {
            first_started.count_down();
            blocker.wait();
          }
          --running;
        },
        outcomes.done());
  }
  first_started.wait();
  EXPECT_EQ(runner->thread_count(), static_cast<std::size_t>(kMax));
  blocker.release();
  done.wait();
  EXPECT_EQ(outcomes.ran.load(), kJobs);
  EXPECT_EQ(most.load(), kMax);
  observed.wait_threads_ended(kMax);
}

TEST(HandlerRunner, AnEnteredThreadRunsEveryJobQueuedByThenInTheSameEntry) {
  Observed observed;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), 1, kShortIdle);
  Blocker blocker;
  std::latch first_started(1);
  std::latch done(3);
  Outcomes outcomes{.all_done = &done};
  std::vector<int> order;  // touched by the runner's one thread only
  runner->submit(
      [&] {
        first_started.count_down();
        blocker.wait();
        order.push_back(0);
      },
      outcomes.done());
  first_started.wait();
  runner->submit([&] { order.push_back(1); }, outcomes.done());
  runner->submit([&] { order.push_back(2); }, outcomes.done());
  blocker.release();
  done.wait();
  observed.wait_threads_ended(1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(observed.entries.load(), 1);
}

TEST(HandlerRunner, ADeclinedEntryDropsEveryQueuedJobUnrun) {
  Observed observed;
  observed.decline = true;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), 1, kShortIdle);
  constexpr int kJobs = 4;
  std::latch done(kJobs);
  Outcomes outcomes{.all_done = &done};
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) runner->submit([&] { ++ran; }, outcomes.done());
  done.wait();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(outcomes.dropped.load(), kJobs);
  EXPECT_EQ(outcomes.ran.load(), 0);
  observed.wait_threads_ended(1);
}

TEST(HandlerRunner, AJobThatThrowsEndsNeitherItsThreadNorTheJobsAfterIt) {
  Observed observed;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), 1, kShortIdle);
  Blocker blocker;
  std::latch first_started(1);
  std::latch done(3);
  Outcomes outcomes{.all_done = &done};
  runner->submit(
      [&] {
        first_started.count_down();
        blocker.wait();
        throw std::runtime_error("handler failed");
      },
      outcomes.done());
  first_started.wait();
  std::atomic<int> after{0};
  runner->submit([&] { ++after; }, outcomes.done());
  runner->submit([&] { ++after; }, outcomes.done());
  blocker.release();
  done.wait();
  EXPECT_EQ(outcomes.ran.load(), 3);
  EXPECT_EQ(after.load(), 2);
  observed.wait_threads_ended(1);
}

TEST(HandlerRunner, IdleThreadsRetireAndNewJobsStartNewOnes) {
  Observed observed;
  auto runner = std::make_shared<HandlerRunner>(observed.hooks(), HandlerRunner::kMaxThreads, kShortIdle);
  for (int round = 1; round <= 2; ++round) {
    std::latch done(1);
    Outcomes outcomes{.all_done = &done};
    runner->submit([] {}, outcomes.done());
    done.wait();
    observed.wait_threads_ended(round);  // it retires once idle
    EXPECT_EQ(runner->thread_count(), 0u);
    EXPECT_EQ(outcomes.ran.load(), 1);
  }
}

TEST(HandlerRunner, ABurstOfShortJobsIsServedByAFewThreads) {
  // Jobs that never block need no thread each: a thousand of them submitted at once are run by
  // the few threads started for the first ones (a thread per job would cost a thread's stack and
  // the interpreter's per-thread memory hundreds of times over).
  constexpr int kJobs = 1000;
  Observed observed;
  std::atomic<int> started{0};
  HandlerRunner::Hooks hooks = observed.hooks();
  hooks.start_thread = [&](std::move_only_function<void()> body) {
    ++started;
    std::thread(std::move(body)).detach();
  };
  auto runner = std::make_shared<HandlerRunner>(std::move(hooks), HandlerRunner::kMaxThreads, kShortIdle);
  std::latch done(kJobs);
  Outcomes outcomes{.all_done = &done};
  std::atomic<std::size_t> peak{0};
  for (int i = 0; i < kJobs; ++i) {
    runner->submit(
        [&] {
          const std::size_t now = runner->thread_count();
          std::size_t seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        },
        outcomes.done());
  }
  done.wait();
  EXPECT_EQ(outcomes.ran.load(), kJobs);
  // A few threads, not one per job. Each patience tick that finds every thread inside a job
  // adds kThreadsPerPatience more, and on a loaded machine (or under a sanitizer) a thread
  // preempted inside a short job looks busy: allow several ticks, far below a thread per job.
  EXPECT_LE(peak.load(), HandlerRunner::kEagerThreads + 6 * HandlerRunner::kThreadsPerPatience);
  observed.wait_threads_ended(started.load());
}

TEST(HandlerRunner, WithoutThreadsOneRunnersBlockedJobsHoldUpNoOtherRunner) {
  // No thread can be started (a process limit): each runner borrows at most one shared thread,
  // so runner A's blocked jobs leave room for runner B's, and B's job runs while A's still block.
  Observed observed_a;
  Observed observed_b;
  auto refuse = [](std::move_only_function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  HandlerRunner::Hooks hooks_a = observed_a.hooks();
  HandlerRunner::Hooks hooks_b = observed_b.hooks();
  hooks_a.start_thread = refuse;
  hooks_b.start_thread = refuse;
  auto a = std::make_shared<HandlerRunner>(std::move(hooks_a), HandlerRunner::kMaxThreads, kShortIdle);
  auto b = std::make_shared<HandlerRunner>(std::move(hooks_b), HandlerRunner::kMaxThreads, kShortIdle);
  constexpr int kBlocked = 4;
  Blocker blocker;
  std::latch a_started(1);
  std::latch a_done(kBlocked);
  Outcomes a_outcomes{.all_done = &a_done};
  for (int i = 0; i < kBlocked; ++i) {
    a->submit(
        [&] {
          a_started.count_down();
          blocker.wait();
        },
        a_outcomes.done());
  }
  a_started.wait();
  std::latch b_done(1);
  Outcomes b_outcomes{.all_done = &b_done};
  b->submit([] {}, b_outcomes.done());
  b_done.wait();  // with A's jobs still blocked
  EXPECT_EQ(b_outcomes.ran.load(), 1);
  EXPECT_EQ(a_outcomes.ran.load(), 0);
  EXPECT_GE(a->thread_failures(), 1u);
  EXPECT_EQ(b->thread_failures(), 1u);
  blocker.release();
  a_done.wait();  // A's jobs ran one after another on its one borrowed thread
  EXPECT_EQ(a_outcomes.ran.load(), kBlocked);
  EXPECT_EQ(a->thread_count(), 0u);
}

}  // namespace
}  // namespace quarlo
