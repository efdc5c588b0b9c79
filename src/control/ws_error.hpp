// Failures of the WebSocket and transport layers as ControlErrors.
#pragma once

#include <boost/system/error_code.hpp>

#include "proto/control_error.hpp"

namespace quarlo {

// The stream ended without a Close handshake (EOF, a reset counts as a read error).
bool is_end_of_stream(const boost::system::error_code& ec);

// Closed for an already closed connection (or a stream that ended); WebSocket with the layer's
// description otherwise.
ControlError from_ws_error(const boost::system::error_code& ec);

}  // namespace quarlo
