// What the outbound client hands to its event callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <variant>

#include "proto/control_error.hpp"
#include "proto/frames.hpp"

namespace quarlo {

// An event frame read from the current session.
struct ClientFrame {
  EventFrame frame;
};

// A channel the server still holds after a reconnect, as listed by "resync".
struct ClientReattached {
  ChannelSnapshot snapshot;
};

// A resync is about to be sent on a fresh session.
struct ClientResyncStarted {};

// The resync succeeded and listed these channels (after their ClientReattached events): the
// server will send nothing more for a channel it did not list.
struct ClientResynced {
  std::vector<std::string> channels;
};

// Where a client's connection stands. Disconnected: its connection was lost with no run() to make
// a new one; Reconnecting: a run() is making a new one.
enum class ConnectionState { Disconnected, Connected, Reconnecting, Closed };

// "disconnected", "connected", "reconnecting", "closed".
std::string_view state_name(ConnectionState state);

// One change of a client's connection, told to its connection hook.
struct ConnectionChange {
  enum class Kind { Connected, Lost, Reconnecting, Resynced, Closed };
  Kind kind;
  ConnectionState state;      // the client's state once the change is made
  std::string reason;         // Lost: why; Reconnecting: why the client has no connection
  std::uint64_t attempt = 0;  // Reconnecting, Connected: the attempt's number since the loss, from 1
  Duration delay{};           // Reconnecting: the wait before the attempt starts
  std::size_t calls = 0;      // Resynced: the channels the server still held, re-attached
};

// "connected", "lost", "reconnecting", "resynced", "closed".
std::string_view kind_name(ConnectionChange::Kind kind);

using ConnectionHook = std::function<void(const ConnectionChange&)>;

using ClientEvent = std::variant<ClientFrame, ClientReattached, ClientResyncStarted, ClientResynced>;
using ClientCallback = std::function<void(ClientEvent)>;

}  // namespace quarlo
