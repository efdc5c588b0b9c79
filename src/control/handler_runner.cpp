#include "control/handler_runner.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/runtime.hpp"
#include "proto/log.hpp"

namespace quarlo {

void HandlerRunner::submit(Job job, Done done) {
  bool spawn = false;
  bool wait = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(job), std::move(done)});
    // More jobs waiting than threads about to take them: one more thread at once while there are
    // few, else once the jobs have waited for the patience.
    if (queue_.size() > idle_ + starting_ && threads_ < max_threads_) {
      if (threads_ < kEagerThreads) {
        ++threads_;
        ++starting_;
        spawn = true;
      } else if (!patient_) {
        patient_ = wait = true;
      }
    }
  }
  wake_.notify_one();
  if (spawn) start_threads(1);
  if (wait) be_patient();
}

void HandlerRunner::be_patient() {
  auto timer = std::make_shared<boost::asio::steady_timer>(Runtime::get().io(), kPatience);
  timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) { self->patience_over(); });
}

void HandlerRunner::patience_over() {
  std::size_t spawn = 0;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    patient_ = false;
    if (queue_.size() <= idle_ || threads_ >= max_threads_) return;
    // Jobs still wait. A thread still starting, or waiting to enter the owner's context (the
    // interpreter, which a busy loop may hold), will take them: one more would only wait beside
    // it. Otherwise every thread is inside a job that has run for the patience at least: a few
    // more threads, and another look after the patience.
    if (starting_ == 0 && entering_ == 0) {
      spawn = std::min({queue_.size() - idle_, kThreadsPerPatience, max_threads_ - threads_});
      threads_ += spawn;
      starting_ += spawn;
    }
    patient_ = again = true;
  }
  start_threads(spawn);
  if (again) be_patient();
}

void HandlerRunner::start_threads(std::size_t count) {
  for (; count > 0; --count) {
    try {
      std::move_only_function<void()> body = [self = shared_from_this()] { self->work(); };
      if (hooks_.start_thread) {
        hooks_.start_thread(std::move(body));
      } else {
        std::thread(std::move(body)).detach();
      }
    } catch (const std::system_error& e) {
      no_thread(e.what());
    }
  }
}

void HandlerRunner::no_thread(const char* why) {
  bool first = false;
  bool borrow = false;
  {
    std::lock_guard lock(mutex_);
    --threads_;
    --starting_;
    first = failures_++ == 0;
    // With a thread of its own the job waits for it; without, one borrowed thread drains.
    if (threads_ == 0 && !borrowing_ && !queue_.empty()) borrowing_ = borrow = true;
  }
  if (first) {
    QUARLO_LOG(log::Level::Warn, log::kClientTarget,
               "control: cannot start a handler thread \u2014 handlers wait for a running one", {"error", why});
  }
  if (borrow) boost::asio::post(Runtime::get().blocking(), [self = shared_from_this()] { self->drain_borrowed(); });
}

void HandlerRunner::drain_borrowed() {
  Item item;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        borrowing_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      ++entering_;
    }
    run_entered(item);
  }
}

std::size_t HandlerRunner::thread_failures() {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::size_t HandlerRunner::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool HandlerRunner::next(Item& item, bool wait, bool first) {
  std::unique_lock lock(mutex_);
  if (first) --starting_;
  if (wait) ++entering_;  // taken back once entered, or once there is nothing to enter for
  if (queue_.empty()) {
    if (!wait) return false;
    --entering_;
    ++idle_;
    while (queue_.empty()) {
      if (wake_.wait_for(lock, idle_time_) == std::cv_status::timeout && queue_.empty()) {
        --idle_;
        --threads_;
        return false;
      }
    }
    --idle_;
    ++entering_;
  }
  item = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void HandlerRunner::work() {
  Item item;
  for (bool first = true; next(item, true, first); first = false) run_entered(item);
  if (hooks_.thread_ending) hooks_.thread_ending();
}

void HandlerRunner::run_entered(Item& item) {
  bool counted = true;  // among the threads entering
  auto entered_now = [&] {
    if (!std::exchange(counted, false)) return;
    std::lock_guard lock(mutex_);
    --entering_;
  };
  const bool entered = hooks_.enter([&] {
    entered_now();
    do {
      try {
        item.job();
      } catch (...) {
        // A job reports its own failures; nothing may escape into the thread.
      }
      item.job = nullptr;  // released inside the context
      std::exchange(item.done, nullptr)(true);
    } while (next(item, false));
  });
  entered_now();
  if (entered) return;
  // The owner declined: nothing queued will run.
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  std::exchange(item.done, nullptr)(false);
  item.job = nullptr;
  for (Item& d : dropped) d.done(false);
}

}  // namespace quarlo
