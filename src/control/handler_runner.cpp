#include "control/handler_runner.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "control/runtime.hpp"

namespace quarlo {

void HandlerRunner::submit(Job job, Done done) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(job), std::move(done)});
    // More jobs waiting than idle threads to take them: one more thread.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      spawn = true;
    }
  }
  wake_.notify_one();
  if (!spawn) return;
  try {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: a blocking-pool thread serves until it has been idle for a while.
    boost::asio::post(Runtime::get().blocking(), [self = shared_from_this()] { self->work(); });
  }
}

std::size_t HandlerRunner::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool HandlerRunner::next(Item& item, bool wait) {
  std::unique_lock lock(mutex_);
  if (queue_.empty()) {
    if (!wait) return false;
    ++idle_;
    while (queue_.empty()) {
      if (wake_.wait_for(lock, idle_time_) == std::cv_status::timeout && queue_.empty()) {
        --idle_;
        --threads_;
        return false;
      }
    }
    --idle_;
  }
  item = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void HandlerRunner::work() {
  Item item;
  while (next(item, true)) {
    const bool entered = hooks_.enter([&] {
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
    if (!entered) {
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
  }
  if (hooks_.thread_ending) hooks_.thread_ending();
}

}  // namespace quarlo
