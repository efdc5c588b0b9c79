// One awaitable operation in flight: what its runtime task and its future's done callback share.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "control/runtime.hpp"
#include "python/futures/bridge.hpp"

namespace quarlo::python {

struct Operation {
  std::shared_ptr<LoopQueue> queue;
  SharedRef future;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal cancel;  // emitted on `strand` only
  // Its future was cancelled: nobody waits for the outcome, and dropping it loses nothing.
  std::atomic<bool> abandoned{false};

  explicit Operation(std::shared_ptr<LoopQueue> q)
      : queue(std::move(q)), strand(boost::asio::make_strand(Runtime::get().io())) {}
};

}  // namespace quarlo::python
