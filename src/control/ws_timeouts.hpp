// The time-outs of an upgraded WebSocket connection, outbound or accepted alike.
#pragma once

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "control/session.hpp"  // kCloseTimeout

namespace quarlo {

// From the upgrade on, the WebSocket layer times the closing handshake only (kCloseTimeout); an
// idle connection is watched by the session's own keepalive, whose pings and time-out are not
// the layer's (it would ping at half its idle time-out, and only when nothing arrives). Clears
// the time limit the opening ran under.
template <typename WebSocket>
void use_session_timeouts(WebSocket& ws) {
  namespace websocket = boost::beast::websocket;
  boost::beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

}  // namespace quarlo
