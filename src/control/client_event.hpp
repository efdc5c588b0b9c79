// What the outbound client hands to its event callback.
#pragma once

#include <functional>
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

using ClientEvent = std::variant<ClientFrame, ClientReattached>;
using ClientCallback = std::function<void(ClientEvent)>;

}  // namespace quarlo
