// AsyncMutex: an asynchronous lock over Boost.Asio with one permit, first come first served.
//
// The waits follow the cancellation rule of control/waiters.hpp.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "control/waiters.hpp"

namespace quarlo {

class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Holds the permit until destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : owner_(std::move(other.owner_)), mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<void> owner, AsyncMutex* m) : owner_(std::move(owner)), mutex_(m) {}
    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
      owner_.reset();
    }
    std::shared_ptr<void> owner_;
    AsyncMutex* mutex_ = nullptr;
  };

  // Completes once the permit is ours; the caller then owns it until it calls unlock().
  // (Prefer `lock` below, which hands out a Guard.)
  template <typename Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            detail::post_completion(std::move(handler), error_code{});
            return;
          }
          state->waiters.park(state, &State::waiters, std::move(handler));
        },
        token);
  }

  bool try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return false;
    state_->locked = true;
    return true;
  }

  // Hands the permit to the next waiter, or frees it.
  void unlock() {
    detail::Parked<void(error_code)> next;
    {
      std::lock_guard lock(state_->mutex);
      next = state_->waiters.take_first();
      if (!next) state_->locked = false;
    }
    if (next) detail::post_completion(std::move(next), error_code{});
  }

  // A guard for a permit obtained by async_lock or try_lock.
  Guard adopt(std::shared_ptr<void> keep_alive = {}) { return Guard(std::move(keep_alive), this); }

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::Waiters<void(error_code)> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarlo
