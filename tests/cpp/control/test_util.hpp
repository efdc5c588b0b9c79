// Helpers for driving coroutines from tests.
#pragma once

#include <chrono>
#include <future>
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

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quarlo::testing
