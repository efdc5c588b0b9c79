#include "control/gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(Gate, AdmitsUntilClosedAndNeverAfter) {
  Gate gate;
  {
    Gate::Pass pass(gate);
    EXPECT_TRUE(pass);
  }
  gate.close();
  EXPECT_TRUE(gate.is_closed());
  Gate::Pass late(gate);
  EXPECT_FALSE(late);
  gate.close();  // idempotent, and returns at once with nothing inside
}

TEST(Gate, CloseWaitsForAdmittedPasses) {
  Gate gate;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread passer([&] {
    Gate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside = true;
    while (!release) std::this_thread::yield();
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed) << "close() returned while a pass was still inside";
  release = true;
  passer.join();
  closer.join();
  EXPECT_TRUE(closed);
}

// Passers check the gate, then commit; once close() has returned, no commit may follow.
TEST(Gate, NoCommitAfterCloseReturnsUnderContention) {
  for (int round = 0; round < 50; ++round) {
    Gate gate;
    std::atomic<bool> close_returned{false};
    std::atomic<int> late_commits{0};
    std::vector<std::thread> passers;
    for (int t = 0; t < 4; ++t) {
      passers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          Gate::Pass pass(gate);
          if (!pass) return;
          if (close_returned.load()) ++late_commits;  // the commit
        }
      });
    }
    std::this_thread::yield();
    gate.close();
    close_returned = true;
    for (auto& t : passers) t.join();
    EXPECT_EQ(late_commits.load(), 0);
  }
}

}  // namespace
}  // namespace quarlo
