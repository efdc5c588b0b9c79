// OneShot<T>: a single-value slot over Boost.Asio with one sender and one receiver; dropping the
// sender without a value wakes the receiver with "closed".
//
// The waits follow the cancellation rule of control/waiters.hpp.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
      return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
          [state = state_](auto handler) {
            std::unique_lock lock(state->mutex);
            if (state->finished) {
              auto value = std::move(state->value);
              lock.unlock();
              detail::post_completion(std::move(handler), error_code{}, std::move(value));
              return;
            }
            state->waiters.park(state, &State::waiters, std::move(handler), std::optional<T>{});
          },
          token);
    }

   private:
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
    detail::Waiters<void(error_code, std::optional<T>)> waiters;

    bool finish(std::optional<T> v) {
      Handler h;
      bool delivered;
      {
        std::lock_guard lock(mutex);
        finished = true;
        delivered = !receiver_gone && v.has_value();
        h = waiters.take_first();
        if (!h) value = std::move(v);
      }
      if (h) detail::post_completion(std::move(h), error_code{}, std::move(v));
      return delivered;
    }
  };
};

}  // namespace quarlo
