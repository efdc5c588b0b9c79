// The parking of completion handlers shared by the asynchronous primitives over Boost.Asio
// (control/event.hpp, one_shot.hpp, async_queue.hpp, async_mutex.hpp), usable from C++20
// coroutines and any other completion token.
//
// Cancellation rule, the same for every wait of these primitives: a wait whose completion handler
// has a connected cancellation slot can be cancelled (any cancellation type). A cancelled wait
// completes with operation_aborted and leaves the primitive as if it had never waited. A wait
// that has already been satisfied is not affected by a later cancellation.
//
// Every completion is posted to the waiter's associated executor, never run inline, so no
// handler ever runs under one of our locks or deeper in the stack of whoever woke it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

}  // namespace quarlo
