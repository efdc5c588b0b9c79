// SipServer: the call router in front of a per-call-connect listener. Every accepted connection
// carries one call; the call sends its commands through that connection's own session.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/server.hpp"
#include "sip/facade.hpp"

namespace quarlo::sip {

class SipServer {
 public:
  // Binds the listener (a bind failure is returned as it is), makes a new facade and installs the
  // connection sink that feeds it.
  static std::expected<SipServer, ControlError> bind(ServerConfig config);

  std::expected<asio::ip::tcp::endpoint, ControlError> local_addr() const { return server_->local_addr(); }

  // The listener's accept loop; see ControlServer::run.
  asio::awaitable<ControlError> run() const { return server_->run(); }

  const std::shared_ptr<ControlServer>& server() const noexcept { return server_; }
  const std::shared_ptr<SipFacade>& facade() const noexcept { return facade_; }

 private:
  SipServer(std::shared_ptr<ControlServer> server, std::shared_ptr<SipFacade> facade)
      : server_(std::move(server)), facade_(std::move(facade)) {}

  std::shared_ptr<ControlServer> server_;
  std::shared_ptr<SipFacade> facade_;
};

// What a SipServer installs on its listener. `sink` hands every frame to `facade` with the
// connection's session as the transport. `closed`, told when a connection has ended (after its last
// frame went to the sink), removes the routes of the calls that connection started and that are
// still routed over it: such a call reads its queued events and then nothing, instead of waiting
// for ever for a "StasisEnd" that can no longer come.
struct ServerHooks {
  ConnectionSink sink;
  ConnectionClosedHook closed;
};
ServerHooks server_hooks(std::shared_ptr<SipFacade> facade);

}  // namespace quarlo::sip
