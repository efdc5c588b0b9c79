// HandlerRunner: the threads that run an owner's blocking jobs (the application's synchronous
// handlers).
//
// A job may block for as long as it likes (on I/O, on a lock, on another job): every job waiting
// to start gets a thread of its own, up to a maximum per runner, so one blocked job never holds
// up the next. A thread idle for the runner's idle time retires.
//
// Jobs run inside a context the owner provides (`Hooks::enter`: for the binding, attached to the
// interpreter). A thread that has entered it runs every job queued by then before it leaves, as a
// worker of a plain thread pool does: each entry may be costly to wait for. When the owner
// declines the entry (the interpreter is going away), nothing queued will run: every queued job
// is dropped and told so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace quarlo {

class HandlerRunner : public std::enable_shared_from_this<HandlerRunner> {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr std::chrono::milliseconds kIdle{10000};

  using Job = std::move_only_function<void()>;       // run inside the owner's context
  using Done = std::move_only_function<void(bool)>;  // whether the job ran

  struct Hooks {
    // Runs `batch` inside the context jobs need and returns true, or declines (false) without
    // running it. Any thread of the runner.
    std::function<bool(const std::function<void()>& batch)> enter;
    // Called by a thread of the runner as it ends (after its last entry).
    std::function<void()> thread_ending;
  };

  explicit HandlerRunner(Hooks hooks, std::size_t max_threads = kMaxThreads,
                         std::chrono::milliseconds idle = kIdle)
      : hooks_(std::move(hooks)), max_threads_(max_threads), idle_time_(idle) {}
  virtual ~HandlerRunner() = default;

  // Completes with true once `job` has run, or false when the owner declined and it never will.
  template <typename Token>
  auto async_run(Job job, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Job queued) {
          submit(std::move(queued), [handler = std::move(handler)](bool ran) mutable {
            boost::asio::post(boost::asio::append(std::move(handler), ran));
          });
        },
        token, std::move(job));
  }

  // Queues `job`; `done` is called on the thread that ran (or dropped) it.
  void submit(Job job, Done done);

  // Threads alive now (for tests and diagnostics).
  std::size_t thread_count();

 private:
  struct Item {
    Job job;
    Done done;
  };

  void work();
  // The next queued item, waiting up to the idle time for one when `wait`; false when there is
  // none (with `wait`: the thread should retire, and is no longer counted).
  bool next(Item& item, bool wait);

  const Hooks hooks_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;   // guarded by mutex_
  std::size_t threads_ = 0;  // guarded by mutex_
  std::size_t idle_ = 0;     // threads waiting for an item; guarded by mutex_
};

}  // namespace quarlo
