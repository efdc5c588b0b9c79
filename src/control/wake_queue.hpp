// WakeQueue<T>: items handed from any thread to one consumer thread, which is woken once per
// batch rather than once per item. The first item of a batch arms the wake-up; everything queued
// until the consumer takes the batch rides on that one wake-up.
//
// The wake-up is a write to an eventfd the consumer watches (WakeFd) when one is attached; without
// one, or when the write fails, the producer is told to wake the consumer itself. Once closed (the
// consumer is gone for good) the queue refuses every item, and says so the first time only.
//
// Items are destroyed outside the queue's lock: whatever they hold may be released there.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarlo {

// An eventfd that wakes a consumer. Shared by the queue (which writes to it from any thread) and
// the consumer's registration (which reads it): closed when both are gone, so neither ever
// touches a descriptor number that has been reused meanwhile.
class WakeFd {
 public:
  // A new non-blocking eventfd, or null when none can be had.
  static std::shared_ptr<WakeFd> make() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<WakeFd>(fd);
  }

  explicit WakeFd(int fd) noexcept : fd_(fd) {}
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() { ::close(fd_); }

  int fd() const noexcept { return fd_; }

  // Makes the descriptor readable; false when the write failed.
  bool signal() const noexcept {
    const std::uint64_t one = 1;
    return ::write(fd_, &one, sizeof one) == sizeof one;
  }

  // Makes it unreadable again (the counter back to zero).
  void reset() const noexcept {
    std::uint64_t count;
    (void)::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

template <typename T>
class WakeQueue {
 public:
  enum class Pushed {
    Joined,        // queued in a batch whose wake-up is on its way already
    Signalled,     // queued, first of its batch: the eventfd was written
    WakeNeeded,    // queued, first of its batch, no eventfd to write: the caller wakes the consumer
    Refused,       // the queue is closed: the item was dropped
    RefusedFirst,  // the same, and the first lost item refused since the queue closed with no loss
  };

  static bool queued(Pushed p) noexcept { return p != Pushed::Refused && p != Pushed::RefusedFirst; }

  // Attaches the eventfd later wake-ups write to. Before any producer can see the queue.
  void set_wake_fd(std::shared_ptr<WakeFd> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  std::shared_ptr<WakeFd> wake_fd() const {
    std::lock_guard lock(mutex_);
    return wake_;
  }

  // Any thread. A refused item is destroyed on the way out, after the lock. `loss`: whether
  // refusing it loses something (an item nobody waits for any more is refused silently).
  Pushed push(T item, bool loss = true) {
    std::shared_ptr<WakeFd> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return !loss || std::exchange(reported_drop_, true) ? Pushed::Refused : Pushed::RefusedFirst;
      }
      pending_.push_back(std::move(item));
      if (std::exchange(armed_, true)) return Pushed::Joined;
      wake = wake_;
    }
    // A full counter cannot happen (one write per batch); anything else: the caller's way.
    if (wake && wake->signal()) return Pushed::Signalled;
    return Pushed::WakeNeeded;
  }

  // On the consumer's thread: swaps the batch queued so far into `batch`, which must be empty;
  // the next item arms a new wake-up. The queue goes on with `batch`'s storage, so a consumer that
  // hands back the same vector each time spares the producers growing a new one per batch.
  void take(std::vector<T>& batch) {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    armed_ = false;
  }

  // take(), for a consumer woken by the eventfd: the counter is reset before the batch is taken,
  // so a wake-up armed after the take is never lost.
  void take_woken(const WakeFd& wake, std::vector<T>& batch) {
    wake.reset();
    take(batch);
  }

  // The consumer is gone for good: returns what was queued and refuses everything from now on.
  // Any queued item for which `is_loss` holds is a loss the caller reports, and no refusal
  // counts as the first after it.
  template <typename IsLoss>
  std::vector<T> close(IsLoss is_loss) {
    std::vector<T> lost;
    std::lock_guard lock(mutex_);
    lost.swap(pending_);
    closed_ = true;
    for (const T& item : lost) {
      if (is_loss(item)) reported_drop_ = true;
    }
    return lost;
  }
  std::vector<T> close() {
    return close([](const T&) { return true; });
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> pending_;
  std::shared_ptr<WakeFd> wake_;
  bool armed_ = false;
  bool closed_ = false;
  bool reported_drop_ = false;
};

}  // namespace quarlo
