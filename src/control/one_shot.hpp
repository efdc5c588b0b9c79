// OneShot<T>: a single-value slot over Boost.Asio with one sender and one receiver; dropping the
// sender without a value wakes the receiver with "closed". The receiver can bound its wait.
//
// The waits follow the cancellation rule of control/waiters.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "control/waiters.hpp"

namespace quarlo {

template <typename T>
class OneShot {
  struct State;

 public:
  // The sending end. Dropping it without sending closes the slot.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; false when the receiver is gone (the value is then dropped).
    bool send(T value) {
      auto s = std::exchange(state_, nullptr);
      if (!s) return false;
      return s->finish(std::optional<T>(std::move(value)));
    }

   private:
    void close() {
      if (auto s = std::exchange(state_, nullptr)) s->finish(std::nullopt);
    }
    std::shared_ptr<State> state_;
  };

  // The receiving end.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
      }
    }

    // Completes with (error, value): no error and the value; no error and nothing when the sender
    // was dropped; operation_aborted when cancelled. Waits for ever.
    template <typename Token>
    auto async_receive(Token&& token) {
      return start(std::nullopt, std::forward<Token>(token));
    }

    // As async_receive, but completes with timed_out once `limit` has passed without a value.
    // The clock starts now.
    template <typename Executor, typename Token>
    auto async_receive_for(const Executor& ex, std::chrono::nanoseconds limit, Token&& token) {
      return start(std::optional<asio::steady_timer>(std::in_place, ex, clamp(limit)),
                   std::forward<Token>(token));
    }

   private:
    static std::chrono::steady_clock::duration clamp(std::chrono::nanoseconds limit) {
      // A limit too large for the clock means "wait very long", never an overflow.
      constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
      return limit > kMax ? std::chrono::steady_clock::duration(kMax)
                          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    }

    template <typename Token>
    auto start(std::optional<asio::steady_timer> timer, Token&& token) {
      return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
          [state = state_](auto handler, std::optional<asio::steady_timer> t) {
            std::unique_lock lock(state->mutex);
            if (state->finished) {
              auto value = std::move(state->value);
              lock.unlock();
              detail::post_completion(std::move(handler), error_code{}, std::move(value));
              return;
            }
            state->waiters.park(state, &State::waiters, std::move(handler), std::optional<T>{});
            if (t) {
              state->timer = std::move(t);
              state->timer->async_wait([weak = std::weak_ptr<State>(state)](error_code ec) {
                if (ec) return;  // cancelled: the value (or the sender's drop) came first
                if (auto s = weak.lock()) s->expire();
              });
            }
          },
          token, std::move(timer));
    }

    std::shared_ptr<State> state_;
  };

  // A connected pair.
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

 private:
  using Handler = detail::Parked<void(error_code, std::optional<T>)>;
  struct State {
    std::mutex mutex;
    bool finished = false;
    bool receiver_gone = false;
    std::optional<T> value;
    std::optional<asio::steady_timer> timer;
    detail::Waiters<void(error_code, std::optional<T>)> waiters;

    bool finish(std::optional<T> v) {
      Handler h;
      bool delivered;
      {
        std::lock_guard lock(mutex);
        finished = true;
        delivered = !receiver_gone && v.has_value();
        h = waiters.take_first();
        if (timer) timer->cancel();
        if (!h) value = std::move(v);
      }
      if (h) detail::post_completion(std::move(h), error_code{}, std::move(v));
      return delivered;
    }

    void expire() {
      Handler h;
      {
        std::lock_guard lock(mutex);
        h = waiters.take_first();
      }
      if (h) detail::post_completion(std::move(h), error_code(asio::error::timed_out), std::optional<T>{});
    }
  };
};

}  // namespace quarlo
