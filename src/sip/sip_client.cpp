#include "sip/sip_client.hpp"

namespace quarlo::sip {

SipClient SipClient::wrap(ControlClient client) {
  auto facade = SipFacade::make();
  client.install_event_callback(client_callback(facade, client.commander()));
  client.install_end_hook([facade] { facade->client_ended(); });
  return SipClient(std::move(client), std::move(facade));
}

asio::awaitable<std::expected<SipClient, ControlError>> SipClient::connect(ClientConfig config) {
  auto connected = co_await ControlClient::connect(std::move(config));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return wrap(std::move(*connected));
}

}  // namespace quarlo::sip
