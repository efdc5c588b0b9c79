#include "sip/sip_client.hpp"

namespace quarlo::sip {

asio::awaitable<std::expected<SipClient, ControlError>> SipClient::connect(ClientConfig config) {
  auto facade = SipFacade::make(config.token);
  auto connected = co_await ControlClient::connect(std::move(config), [&facade](const ControlClient& client) {
    client.install_event_callback(client_callback(facade, client.commander()));
    client.install_end_hook([facade](bool shut_down) { facade->client_ended(shut_down); });
  });
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return SipClient(std::move(*connected), std::move(facade));
}

}  // namespace quarlo::sip
