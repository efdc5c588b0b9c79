// The process-wide runtime: one io_context run by a worker thread per core but one (see
// worker_count in runtime.cpp), and a small separate pool of blocking threads (for work that may
// wait on something outside the runtime, such as handing results to Python).
//
// It is made on first use and never torn down: its threads are never joined at process exit,
// because a thread that is waiting to enter a finalizing interpreter would never return.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quarlo {

namespace asio = boost::asio;

class Runtime {
 public:
  static Runtime& get();

  // The threads of the blocking pool.
  static constexpr std::size_t kBlockingThreads = 2;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  unsigned workers() const { return workers_; }

 private:
  Runtime();
  asio::io_context io_;
  asio::thread_pool blocking_;
  unsigned workers_;
};

}  // namespace quarlo
