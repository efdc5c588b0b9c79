// Gate: a flag that, once closed, stays closed, and whose closing waits for everything that had
// already passed it to be through.
//
// A pass is a short stretch of code that must either run entirely before `close()` returns or
// not at all: "check that we are still open, then commit to an action". `enter()` admits a pass
// unless the gate is closed; `leave()` ends it. `close()` shuts the gate and then blocks until
// every admitted pass has left, so once it returns no pass is between its check and its commit.
// Passes must be short and must never wait on whoever closes the gate.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarlo {

class Gate {
 public:
  // Admits a pass unless the gate is closed. Every true must be matched by one leave().
  bool enter() noexcept {
    if (state_.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
      leave();
      return false;
    }
    return true;
  }

  void leave() noexcept {
    // The last pass out of a closed gate wakes whoever is closing it.
    if (state_.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) state_.notify_all();
  }

  bool is_closed() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  // Closes the gate (idempotent) without waiting for the passes admitted before.
  void shut() noexcept { state_.fetch_or(kClosed, std::memory_order_acq_rel); }

  // Closes the gate (idempotent) and returns once no admitted pass is left. Thread-safe; must not
  // be called from inside a pass.
  void close() noexcept {
    std::uint64_t seen = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    while (seen != kClosed) {
      state_.wait(seen, std::memory_order_acquire);
      seen = state_.load(std::memory_order_acquire);
    }
  }

  // A pass for the scope's lifetime, or until left() is called.
  class Pass {
   public:
    explicit Pass(Gate& gate) noexcept : gate_(gate.enter() ? &gate : nullptr) {}
    ~Pass() { leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const noexcept { return gate_ != nullptr; }
    void leave() noexcept {
      if (gate_) gate_->leave();
      gate_ = nullptr;
    }

   private:
    Gate* gate_;
  };

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace quarlo
