// HandlerPool: the threads that call an owner's synchronous handlers (plain functions given to
// on_call and on_app_event).
//
// A handler may block for as long as it likes (on I/O, on a lock, on another handler): every
// handler call waiting to start gets a thread of its own, up to kMaxThreads per pool, so one
// blocked handler never holds up the next call. Each ControlClient and ControlServer has its own
// pool, so one owner's blocked handlers never hold up another's. A thread idle for kIdle retires
// (its interpreter thread state with it).
//
// A thread that has entered the interpreter runs every call queued by then before it leaves,
// as a worker of a plain Python thread pool does: with a loop that holds the interpreter most of
// the time, each entry can wait a switch interval or far longer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "python/locks.hpp"

namespace quarlo::python {

class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr std::chrono::seconds kIdle{10};

  using Job = std::move_only_function<void()>;       // run attached
  using Done = std::move_only_function<void(bool)>;  // whether the job ran

  static std::shared_ptr<HandlerPool> make() { return std::make_shared<HandlerPool>(); }

  // Completes with true once `job` has run, or false when the interpreter was going away and it
  // never will.
  template <typename Token>
  auto async_run(Job job, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Job job) {
          submit(std::move(job), [handler = std::move(handler)](bool ran) mutable {
            boost::asio::post(boost::asio::append(std::move(handler), ran));
          });
        },
        token, std::move(job));
  }

  // Queues `job`; `done` is called on the thread that ran (or dropped) it.
  void submit(Job job, Done done) QUARLO_EXCLUDES(mutex_);

  // Threads alive now (for tests and diagnostics).
  std::size_t thread_count() QUARLO_EXCLUDES(mutex_);

 private:
  struct Item {
    Job job;
    Done done;
  };

  void work() QUARLO_EXCLUDES(mutex_);
  // The next queued item, waiting up to kIdle for one; false when the thread should retire.
  bool next(Item& item, bool wait) QUARLO_EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Item> queue_ QUARLO_GUARDED_BY(mutex_);
  std::size_t threads_ QUARLO_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ QUARLO_GUARDED_BY(mutex_) = 0;  // threads waiting for an item
};

}  // namespace quarlo::python
