#include "sip/sip_server.hpp"

namespace quarlo::sip {

std::expected<SipServer, ControlError> SipServer::bind(ServerConfig config) {
  auto facade = SipFacade::make(config.token);
  auto server = ControlServer::bind(std::move(config));
  if (!server) return std::unexpected(std::move(server.error()));
  ServerHooks hooks = server_hooks(facade);
  (*server)->on_connection_event(std::move(hooks.sink));
  (*server)->on_connection_closed(std::move(hooks.closed));
  return SipServer(std::move(*server), std::move(facade));
}

}  // namespace quarlo::sip
