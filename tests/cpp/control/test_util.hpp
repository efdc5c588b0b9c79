// Helpers for driving coroutines from tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/runtime.hpp"

namespace quarlo::testing {

// Runs `task` on a strand of the runtime and waits (bounded) for its result.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if constexpr (std::is_void_v<T>) {
    auto future = asio::co_spawn(asio::make_strand(Runtime::get().io()), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    future.get();
  } else {
    // Through an optional, so results that cannot be default-constructed travel too.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto future = asio::co_spawn(asio::make_strand(Runtime::get().io()), wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return std::move(*future.get());
  }
}

// This process's open TCP sockets whose remote end is `remote_port` (on loopback): how many, and
// the bytes sent on them that the other end has not taken yet.
struct SocketsTo {
  int count = 0;
  std::size_t unacknowledged = 0;
};
inline SocketsTo sockets_to(unsigned short remote_port) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  SocketsTo out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      cols >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!inodes.contains(inode) || state == "0A") continue;  // not ours, or listening
      if (std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16) != remote_port) continue;
      ++out.count;
      out.unacknowledged += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return out;
}

// Polls `pred` every 10 ms until it holds or `limit` has passed; its last value.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quarlo::testing
