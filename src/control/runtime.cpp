#include "control/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace quarlo {

namespace {
// One core is left to the application's own thread (the event loop), which drives the runtime
// and waits for it: on two cores a single worker saves a hand-over between workers (a wake-up
// costing tens of microseconds) on every command and event. QUARLO_IO_THREADS (1 to 64)
// overrides the count.
unsigned worker_count() {
  if (const char* env = std::getenv("QUARLO_IO_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1 && n <= 64) return static_cast<unsigned>(n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 1 : 1;
}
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
