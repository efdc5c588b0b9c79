// Event: a latch over Boost.Asio. Set once, it wakes every waiter; later waits complete at once.
//
// The waits follow the cancellation rule of control/waiters.hpp.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "control/waiters.hpp"

namespace quarlo {

class Event {
 public:
  Event() : state_(std::make_shared<State>()) {}

  // Sets the latch and wakes every waiter. Idempotent.
  void set() {
    std::map<std::uint64_t, Handler> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) return;
      state_->set = true;
      woken = state_->waiters.take_all();
    }
    for (auto& [_, h] : woken) detail::post_completion(std::move(h), error_code{});
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }

  // Completes with no error once the event is set.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->set) {
            lock.unlock();
            detail::post_completion(std::move(handler), error_code{});
            return;
          }
          state->waiters.park(state, &State::waiters, std::move(handler));
        },
        token);
  }

 private:
  using Handler = detail::Parked<void(error_code)>;
  struct State {
    std::mutex mutex;
    bool set = false;
    detail::Waiters<void(error_code)> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarlo
