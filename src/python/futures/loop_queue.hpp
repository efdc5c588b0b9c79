// LoopQueue: outcomes and jobs on their way to one asyncio loop. Any thread queues; the first item
// of a batch wakes the loop once and everything queued until the loop drains is completed in that
// one callback, so a loop that is busy pays one hand-off per batch rather than one per operation.
//
// The batching and the eventfd are a WakeQueue (control/wake_queue.hpp); this class adds the
// Python side. The wake-up is a write to an eventfd the loop watches (`add_reader`): no thread but
// the loop's needs the interpreter for it. A loop without `add_reader` is woken the portable way
// instead: a blocking-pool thread attaches and calls `loop.call_soon_threadsafe(drain)`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "control/event.hpp"
#include "control/wake_queue.hpp"
#include "python/futures/bridge.hpp"

namespace quarlo::python {

struct Operation;

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // One item for the loop's thread: an operation's future to complete with its outcome (the item
  // keeps the operation alive until then), a bare future to complete with its outcome, or a job
  // to run.
  struct OperationDone {
    std::shared_ptr<Operation> op;
    Outcome outcome;  // none: None
  };
  struct FutureDone {
    SharedRef future;
    Outcome outcome;
  };
  using Job = std::move_only_function<void()>;
  using Delivery = std::variant<OperationDone, FutureDone, Job>;

  // Attached.
  LoopQueue(SharedRef loop, SharedRef done_context) : loop_(std::move(loop)), done_context_(std::move(done_context)) {}
  ~LoopQueue();

  // A context of this queue's own, for the done callbacks of its futures: they all run on the
  // loop's thread, one at a time, so they can share one.
  PyObject* done_context() const noexcept { return done_context_.get(); }
  PyObject* loop() const noexcept { return loop_.get(); }

  // On the loop's thread, attached, once after construction: asks the loop to watch an eventfd
  // for this queue. Without one (a loop that has no add_reader, or no descriptor left) the
  // queue wakes the loop the portable way.
  void watch();

  // Any thread, attached or not. false when the loop is closed: `delivery` is released on the
  // way out (the first such drop is logged).
  bool push(Delivery delivery);

  // On the loop's thread, from the eventfd's reader: resets the counter, then drains.
  void drain_woken(const WakeFd& wake);

  // On the loop's thread: completes everything queued so far.
  void drain();

  // The loop has dropped its watch (it was closed): nothing will run there any more. What is
  // queued, and whatever arrives later, is dropped. Attached.
  void lose_loop();
  // A portable wake-up was dropped unrun: lose_loop() when the loop is closed. Attached; leaves
  // the exception being raised, if any, as it was.
  void lose_loop_if_closed();

  // Set once the loop is known to be closed.
  Event lost() const { return lost_; }

 private:
  // Completes `batch` in order, then keeps its storage as the spare.
  void complete_all(std::vector<Delivery>&& batch);
  // On a blocking-pool thread: schedules `drain` on the loop.
  void wake();
  bool schedule_drain();

  SharedRef loop_;
  SharedRef done_context_;
  Event lost_;
  WakeQueue<Delivery> queue_;
  // The (empty) vector the next drain takes its batch into: the queue goes on with its storage, so
  // producers do not grow a new vector per batch. Loop's thread only.
  std::vector<Delivery> spare_;
};

// The queue of the calling thread's running loop. nullptr with asyncio's RuntimeError set when
// there is none. Attached.
std::shared_ptr<LoopQueue> running_loop_queue();

}  // namespace quarlo::python
