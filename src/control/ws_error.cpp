#include "control/ws_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quarlo {

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
         ec == boost::asio::ssl::error::stream_truncated;
}

ControlError from_ws_error(const boost::system::error_code& ec) {
  namespace websocket = boost::beast::websocket;
  if (ec == websocket::error::closed || is_end_of_stream(ec)) return ControlError::closed();
  return ControlError::websocket(ec.message());
}

}  // namespace quarlo
