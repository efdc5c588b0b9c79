// Counters of a client or a listener, for an application to export: what its commands came to,
// and what became of the event frames its connections read. Relaxed atomic increments only; a
// snapshot read while traffic flows is consistent per counter, not across counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/control_error.hpp"

namespace quarlo {

// The number of rejection codes a reply may carry.
inline constexpr std::size_t kControlErrorCodeCount = static_cast<std::size_t>(ControlErrorCode::Unavailable) + 1;

struct ControlStats {
  using Counter = std::atomic<std::uint64_t>;

  // Commands handed to a connection's writer, and what each one ended with. A command still
  // waiting for its reply, or whose caller gave up waiting, is in none of the outcomes.
  Counter commands_sent{0};
  Counter replies_ok{0};
  std::array<Counter, kControlErrorCodeCount> replies_rejected{};  // by ControlErrorCode
  Counter replies_timed_out{0};
  Counter commands_failed{0};  // the connection closed before the reply came

  // Inbound text frames dropped before they were read as a reply or an event (not JSON, not a
  // reply or event that decodes, or of an unknown type).
  Counter frames_dropped{0};

  // Reconnections made by a supervised outbound client.
  Counter reconnects{0};

  static void bump(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }
};

using ControlStatsPtr = std::shared_ptr<ControlStats>;

}  // namespace quarlo
