// Failures of the WebSocket and transport layers as ControlErrors.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/system/error_code.hpp>

#include "proto/control_error.hpp"

namespace quarlo {

// The stream ended without a Close handshake (EOF, a reset counts as a read error).
bool is_end_of_stream(const boost::system::error_code& ec);

// Closed for an already closed connection; Unauthorized when the upgrade was answered with an
// HTTP status (`upgrade_status`, other than 101); WebSocket with the layer's description
// otherwise.
ControlError from_ws_error(const boost::system::error_code& ec,
                           std::optional<std::uint16_t> upgrade_status = std::nullopt);

}  // namespace quarlo
