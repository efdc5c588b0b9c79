#include "control/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace quarlo {

namespace {
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime() : io_(static_cast<int>(worker_count())), blocking_(kBlockingThreads), workers_(worker_count()) {
  for (unsigned i = 0; i < workers_; ++i) {
    std::thread([this] {
      auto work = asio::make_work_guard(io_);
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler let an exception escape; the runtime carries on with the next one.
        }
      }
    }).detach();
  }
}

Runtime& Runtime::get() {
  // Deliberately leaked: see the header.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

}  // namespace quarlo
