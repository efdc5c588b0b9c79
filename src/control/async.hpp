// Small asynchronous primitives over Boost.Asio, usable from C++20 coroutines and any other
// completion token:
//
//   Event       a latch: set once, wakes every waiter, later waits complete at once.
//   OneShot<T>  a single-value slot with one sender and one receiver; dropping the sender
//               without a value wakes the receiver with "closed". The receiver can bound its wait.
//   AsyncQueue<T>  an unbounded multi-producer queue with one consumer; closed for the consumer
//               once every sender is gone, closed for senders once the consumer is gone.
//   AsyncMutex  an asynchronous lock with one permit, first come first served.
//
// Cancellation rule, the same for every wait below: a wait whose completion handler has a
// connected cancellation slot can be cancelled (any cancellation type). A cancelled wait
// completes with operation_aborted and leaves the primitive as if it had never waited. A wait
// that has already been satisfied is not affected by a later cancellation.
//
// Every completion is posted to the waiter's associated executor, never run inline, so no
// handler ever runs under one of our locks or deeper in the stack of whoever woke it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quarlo {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// Posts `handler(args...)` to the handler's associated executor.
template <typename Handler, typename... Args>
void post_completion(Handler&& handler, Args&&... args) {
  auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
  ex.execute([h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// A parked completion handler and the executor it was parked with. The erased handler's own
// executor type cannot express "never run inline", so completing through it could resume the
// waiter inside the stack of whoever woke it, and a chain of waiters (a lock handed down a queue
// of thousands) would then overflow the stack. The executor kept here can.
template <typename Signature>
struct Parked {
  asio::any_io_executor executor;
  asio::any_completion_handler<Signature> handler;

  explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

template <typename Signature, typename... Args>
void post_completion(Parked<Signature>&& parked, Args&&... args) {
  auto ex = asio::prefer(parked.executor, asio::execution::blocking.never);
  ex.execute([h = std::move(parked.handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// A set of parked completion handlers keyed by a ticket, each removable by cancellation.
// `State` must be a shared object holding `std::mutex mutex` and a `Waiters<Sig> waiters`
// member reachable through `Member`.
template <typename Signature>
class Waiters {
 public:
  using Handler = Parked<Signature>;

  bool empty() const { return handlers_.empty(); }
  std::size_t size() const { return handlers_.size(); }

  // Parks `handler`. Must be called with the owner's mutex held. The handler's cancellation slot
  // is connected here, before the handler becomes visible to any other thread, so a concurrent
  // completion can never race with the coroutine re-using its slot. A cancellation that arrives
  // after the handler was completed finds no ticket and does nothing.
  template <typename Owner, typename Member, typename H, typename... AbortArgs>
  void park(const std::shared_ptr<Owner>& owner, Member member, H&& handler,
            AbortArgs... abort_args) {
    const std::uint64_t ticket = next_ticket_++;
    // Type-erase first: the erased handler takes over the original slot and exposes a slot of
    // its own, which is the one to connect to.
    asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
    asio::any_completion_handler<Signature> erased(std::forward<H>(handler));
    auto slot = asio::get_associated_cancellation_slot(erased);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Owner>(owner), member, ticket,
                   ... abort = std::move(abort_args)](asio::cancellation_type) mutable {
        auto strong = weak.lock();
        if (!strong) return;
        Handler h;
        {
          std::lock_guard lock(strong->mutex);
          h = ((*strong).*member).take(ticket);
        }
        if (h) post_completion(std::move(h), asio::error::operation_aborted, std::move(abort)...);
      });
    }
    handlers_.emplace(ticket, Handler{std::move(executor), std::move(erased)});
  }

  Handler take(std::uint64_t ticket) {
    auto it = handlers_.find(ticket);
    if (it == handlers_.end()) return {};
    Handler h = std::move(it->second);
    handlers_.erase(it);
    return h;
  }

  // The oldest parked handler (empty when none).
  Handler take_first() {
    if (handlers_.empty()) return {};
    auto it = handlers_.begin();
    Handler h = std::move(it->second);
    handlers_.erase(it);
    return h;
  }

  std::map<std::uint64_t, Handler> take_all() { return std::exchange(handlers_, {}); }

 private:
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, Handler> handlers_;  // ordered by ticket: first come, first served
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Event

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

// ---------------------------------------------------------------------------------------------
// OneShot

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

// ---------------------------------------------------------------------------------------------
// AsyncQueue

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
        handover.depth_ = state_->items.size();
      }
      return handover;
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

    // Under `mutex`: what a receive completes with at once, the next item or nothing once the
    // queue has ended; nullopt when it would wait.
    std::optional<std::optional<T>> ready() {
      if (!items.empty()) {
        std::optional<std::optional<T>> item(std::in_place, std::move(items.front()));
        items.pop_front();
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
        if (--senders != 0 || !items.empty()) return;
        taker = take_taker();
      }
      if (taker) taker.give(std::nullopt);
    }
  };
};

// ---------------------------------------------------------------------------------------------
// AsyncMutex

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

  // Completes once the permit is ours; the caller then owns it until it calls unlock(), or
  // until the Guard that `adopt` below makes of it is destroyed.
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
