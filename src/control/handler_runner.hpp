// HandlerRunner: the threads that run an owner's blocking jobs (the application's synchronous
// handlers).
//
// A job may block for as long as it likes (on I/O, on a lock, on another job): jobs still waiting
// to start while every thread of the runner has been inside a job for `kPatience` get threads of
// their own (`kThreadsPerPatience` at a time), up to a maximum per runner, so one blocked job holds
// up the next for a few milliseconds at most. Most jobs block nobody: a burst of them is run by
// the threads already running (the first `kEagerThreads` start at once), rather than by a thread
// per job, each with its stack and, for the binding, the interpreter's per-thread memory; nor does
// a thread still waiting to enter the owner's context (the interpreter) call for another.
// A thread idle for the runner's idle time retires.
//
// Jobs run inside a context the owner provides (`Hooks::enter`: for the binding, attached to the
// interpreter). A thread that has entered it runs every job queued by then before it leaves, as a
// worker of a plain thread pool does: each entry may be costly to wait for. When the owner
// declines the entry (the interpreter is going away), nothing queued will run: every queued job
// is dropped and told so.
//
// When no thread can be started (a limit on processes or threads), the failure is logged once
// per runner and counted, and the job waits for a thread of this runner's own. Only a runner with
// no thread at all borrows one thread of the runtime's blocking pool, for as long as it has jobs
// queued and never more than one at a time: another runner's jobs are never held up behind this
// runner's, however long those block.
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
  static constexpr std::size_t kEagerThreads = 2;
  static constexpr std::chrono::milliseconds kPatience{2};
  static constexpr std::size_t kThreadsPerPatience = 4;

  using Job = std::move_only_function<void()>;       // run inside the owner's context
  using Done = std::move_only_function<void(bool)>;  // whether the job ran

  struct Hooks {
    // Runs `batch` inside the context jobs need and returns true, or declines (false) without
    // running it. Any thread of the runner.
    std::function<bool(const std::function<void()>& batch)> enter;
    // Called by a thread of the runner as it ends (after its last entry).
    std::function<void()> thread_ending;
    // Starts a thread running `body`, throwing std::system_error when none can be had. Empty: a
    // detached std::thread.
    std::function<void(std::move_only_function<void()> body)> start_thread;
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
  // Threads that could not be started.
  std::size_t thread_failures();

 private:
  struct Item {
    Job job;
    Done done;
  };

  void work();
  // Starts `count` threads (counted already); one that cannot be started goes to no_thread.
  void start_threads(std::size_t count);
  // Looks again at the jobs waiting once the patience is over.
  void be_patient();
  // Jobs still waiting while every thread is inside a job: a few more threads, and another look.
  void patience_over();
  // Runs `item`, and every item queued by then, in one entry of the owner's context.
  void run_entered(Item& item);
  // Runs what is queued now, on a borrowed thread, and returns once nothing is.
  void drain_borrowed();
  // A thread could not be started (`why`): logged once and counted; the jobs wait for a thread
  // of this runner, or for one borrowed thread when it has none.
  void no_thread(const char* why);
  // The next queued item, waiting up to the idle time for one when `wait`; false when there is
  // none (with `wait`: the thread should retire, and is no longer counted). `first` for a new
  // thread's first look.
  bool next(Item& item, bool wait, bool first = false);

  const Hooks hooks_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;   // guarded by mutex_
  std::size_t threads_ = 0;  // guarded by mutex_
  std::size_t idle_ = 0;     // threads waiting for an item; guarded by mutex_
  std::size_t starting_ = 0;  // threads started that have not looked for an item yet; guarded by mutex_
  std::size_t entering_ = 0;  // threads with an item, entering the owner's context; guarded by mutex_
  bool patient_ = false;      // a patience timer runs; guarded by mutex_
  std::size_t failures_ = 0;  // guarded by mutex_
  bool borrowing_ = false;    // a borrowed thread drains the queue; guarded by mutex_
};

}  // namespace quarlo
