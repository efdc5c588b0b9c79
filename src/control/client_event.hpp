// What the outbound client hands to its event callback.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <variant>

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

using ClientEvent = std::variant<ClientFrame, ClientReattached, ClientResyncStarted, ClientResynced>;
using ClientCallback = std::function<void(ClientEvent)>;

}  // namespace quarlo
