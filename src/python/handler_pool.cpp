#include "python/handler_pool.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "control/runtime.hpp"
#include "python/bridge.hpp"

namespace quarlo::python {

void HandlerPool::submit(Job job, Done done) {
  bool spawn = false;
  {
    MutexLock lock(mutex_);
    queue_.push_back(Item{std::move(job), std::move(done)});
    // More calls waiting than idle threads to take them: one more thread.
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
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

std::size_t HandlerPool::thread_count() {
  MutexLock lock(mutex_);
  return threads_;
}

bool HandlerPool::next(Item& item, bool wait) {
  MutexLock lock(mutex_);
  if (queue_.empty()) {
    if (!wait) return false;
    ++idle_;
    while (queue_.empty()) {
      if (wake_.wait_for(mutex_, kIdle) == std::cv_status::timeout && queue_.empty()) {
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

void HandlerPool::work() {
  Item item;
  while (next(item, true)) {
    const bool attached = attach_if_running([&] {
      do {
        try {
          item.job();
        } catch (...) {
          // A job reports its own failures; nothing may escape into the thread.
        }
        item.job = nullptr;  // released while attached
        std::exchange(item.done, nullptr)(true);
      } while (next(item, false));
    });
    if (!attached) {
      // The interpreter is going away: nothing queued will run.
      std::deque<Item> dropped;
      {
        MutexLock lock(mutex_);
        dropped.swap(queue_);
      }
      std::exchange(item.done, nullptr)(false);
      for (Item& d : dropped) d.done(false);
    }
  }
  drop_thread_state();
}

}  // namespace quarlo::python
