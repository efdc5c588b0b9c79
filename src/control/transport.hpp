// The command transport: the one operation through which everything above a connection sends
// commands, what it completes with, where a connection's event frames go, and the counter its
// command ids come from. Free of any WebSocket type: the call router and the binding see a
// connection through this header only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/control_error.hpp"
#include "proto/frames.hpp"
#include "proto/json.hpp"

namespace quarlo {

namespace asio = boost::asio;

using IdCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using CommandResult = std::expected<Json, ControlError>;

inline IdCounter make_id_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }

// Where event frames of a session go: called on the reader task, once per event, in order.
using EventSink = std::function<void(EventFrame)>;

// What a command ends with, handed to whoever sent it. Called exactly once, on whichever thread
// decides the outcome: the sender's own when the command fails before anything is sent, else a
// runtime thread (the reader that got the reply, the session's time-out sweep, the close). It
// must not block; it may send further commands.
using ReplyHandler = std::move_only_function<void(CommandResult)>;

// The one operation through which everything above a session sends commands.
class CommandTransport {
 public:
  virtual ~CommandTransport() = default;

  // Sends one command; `done` gets its outcome. Never blocks and never waits for the runtime.
  virtual void start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                             ReplyHandler done) = 0;

  // The same, awaited: resumes on the awaiting coroutine's executor.
  //
  // Cancellation: cancelling the awaiting coroutine stops the wait; the command stays sent and
  // its outcome, when it comes, is dropped.
  asio::awaitable<CommandResult> command(std::string verb, std::optional<std::string> module, Json target,
                                         Json args);
};

}  // namespace quarlo
