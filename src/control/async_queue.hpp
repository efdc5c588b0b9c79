// AsyncQueue<T>: an unbounded multi-producer queue over Boost.Asio with one consumer; closed for
// the consumer once every sender is gone, closed for senders once the consumer is gone.
//
// The waits follow the cancellation rule of control/waiters.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "control/waiters.hpp"

namespace quarlo {

template <typename T>
class AsyncQueue {
  struct State;
  struct Taker;

 public:
  class Sender;

  // What a staged send leaves to do: hand the item to the receiver that was waiting for it
  // (nothing when none was). Done by give() or, at the latest, when the Handover goes; never
  // under the queue's lock.
  class Handover {
   public:
    Handover() = default;
    Handover(Handover&& other) noexcept
        : taker_(std::exchange(other.taker_, Taker{})),
          item_(std::exchange(other.item_, std::nullopt)),
          depth_(other.depth_) {}
    Handover& operator=(Handover&& other) noexcept {
      if (this != &other) {
        give();
        taker_ = std::exchange(other.taker_, Taker{});
        item_ = std::exchange(other.item_, std::nullopt);
        depth_ = other.depth_;
      }
      return *this;
    }
    ~Handover() { give(); }

    void give() {
      Taker taker = std::exchange(taker_, Taker{});
      if (taker) taker.give(std::exchange(item_, std::nullopt));
    }

    // How many items waited in the queue once the staged one took its place (counting it).
    std::size_t depth() const noexcept { return depth_; }

   private:
    friend class Sender;
    Taker taker_;
    std::optional<T> item_;
    std::size_t depth_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
      state_->note();
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (state_) state_->drop_sender();
    }

    // Queues `value`; false when the receiving end is gone. A receiver waiting for it is told
    // before this returns (a parked callback runs right here).
    bool send(T value) const { return stage(std::move(value)).has_value(); }

    // send() in two steps, for a caller that holds a lock of its own: `value` takes its place in
    // the queue now, in the order of these calls, and only the hand-over to a receiver waiting
    // for it is left to the returned Handover, for the caller to run once it holds no lock.
    // nullopt (and `value` dropped) when the receiving end is gone.
    std::optional<Handover> stage(T value) const {
      if (!state_) return std::nullopt;
      Handover handover;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return std::nullopt;
      handover.taker_ = state_->take_taker();
      if (handover.taker_) {
        handover.item_.emplace(std::move(value));
        handover.depth_ = 1;
      } else {
        state_->items.push_back(std::move(value));
        state_->note();
        handover.depth_ = state_->items.size();
      }
      return handover;
    }

    // Takes the items at the front of the queue out for as long as `pred` holds for the first
    // one, for a sender letting go of what nobody needs any more; they are returned, to be
    // destroyed outside the caller's locks. `pred` runs under the queue's lock.
    template <typename Pred>
    std::vector<T> take_front_while(Pred pred) const {
      std::vector<T> taken;
      if (!state_) return taken;
      std::lock_guard lock(state_->mutex);
      while (!state_->items.empty() && pred(std::as_const(state_->items.front()))) {
        taken.push_back(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->note();
      return taken;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      Direct direct;  // dropped after the lock
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
      direct = std::exchange(state_->direct, nullptr);
    }

    // Completes with the next item, or with nothing once the queue is empty and every sender
    // is gone.
    template <typename Token>
    auto async_receive(Token&& token) {
      return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
          [state = state_](auto handler) {
            std::unique_lock lock(state->mutex);
            if (auto now = state->ready()) {
              lock.unlock();
              detail::post_completion(std::move(handler), error_code{}, std::move(*now));
              return;
            }
            state->waiters.park(state, &State::waiters, std::move(handler), std::optional<T>{});
          },
          token);
    }

    // A receive told by a plain callback instead of a completion handler, for a receiver that
    // copes with a late call itself (it cannot be cancelled): with an item queued, or the queue
    // ended, returns what async_receive would complete with and drops `fn`; otherwise keeps
    // `fn` and returns nullopt, and `fn` is called once, on the thread that sends the next item
    // (or puts one back, or ends the queue), outside the queue's lock. Only for a receiver with
    // nobody else waiting on the queue.
    std::optional<std::optional<T>> receive_or_park(std::move_only_function<void(std::optional<T>)> fn) {
      std::lock_guard lock(state_->mutex);
      if (auto now = state_->ready()) return now;
      state_->direct = std::move(fn);
      return std::nullopt;
    }

    // The next item without waiting, if there is one.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->note();
      return item;
    }

    // Puts `value` back at the front, to be received next (by the first waiter, if one waits).
    // For an item received and then not handed on.
    void unreceive(T value) {
      Taker taker;
      {
        std::lock_guard lock(state_->mutex);
        taker = state_->take_taker();
        if (!taker) {
          state_->items.push_front(std::move(value));
          state_->note();
          return;
        }
      }
      taker.give(std::optional<T>(std::move(value)));
    }

    // What async_receive would complete with, when it would complete at once: the next item,
    // or nothing once the queue has ended. nullopt when a receive would have to wait.
    std::optional<std::optional<T>> poll() {
      std::lock_guard lock(state_->mutex);
      return state_->ready();
    }

    // Whether poll() would find an item or the end, read without the queue's lock: a hint that
    // may be stale either way (an item sent, or taken, as it looks), for a receiver that can do
    // without a locked poll() when it is most likely to find nothing.
    bool maybe_ready() const noexcept { return state_->ready_hint.load(std::memory_order_relaxed); }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

 private:
  using Handler = detail::Parked<void(error_code, std::optional<T>)>;
  using Direct = std::move_only_function<void(std::optional<T>)>;

  // Whoever is waiting for the next item: the first parked receive, else the parked callback.
  struct Taker {
    Handler handler;
    Direct direct;

    explicit operator bool() const noexcept { return static_cast<bool>(handler) || static_cast<bool>(direct); }
    // Outside the queue's lock.
    void give(std::optional<T> item) {
      if (handler) {
        detail::post_completion(std::move(handler), error_code{}, std::move(item));
      } else {
        direct(std::move(item));
      }
    }
  };

  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    detail::Waiters<void(error_code, std::optional<T>)> waiters;
    Direct direct;  // see receive_or_park; never set while `items` is not empty
    // Whether a receive would complete at once (see Receiver::maybe_ready); written under
    // `mutex` by every change of `items` or `senders`.
    std::atomic<bool> ready_hint{true};

    // Under `mutex`.
    void note() noexcept { ready_hint.store(!items.empty() || senders == 0, std::memory_order_relaxed); }

    // Under `mutex`: what a receive completes with at once, the next item or nothing once the
    // queue has ended; nullopt when it would wait.
    std::optional<std::optional<T>> ready() {
      if (!items.empty()) {
        std::optional<std::optional<T>> item(std::in_place, std::move(items.front()));
        items.pop_front();
        note();
        return item;
      }
      if (senders == 0) return std::optional<std::optional<T>>(std::in_place);
      return std::nullopt;
    }

    // Under `mutex`.
    Taker take_taker() {
      Taker taker{waiters.take_first(), nullptr};
      if (!taker.handler) taker.direct = std::exchange(direct, nullptr);
      return taker;
    }

    void drop_sender() {
      Taker taker;
      {
        std::lock_guard lock(mutex);
        --senders;
        note();
        if (senders != 0 || !items.empty()) return;
        taker = take_taker();
      }
      if (taker) taker.give(std::nullopt);
    }
  };
};

}  // namespace quarlo
