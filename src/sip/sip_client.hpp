// SipClient: the call router in front of an outbound client. Every call of the application shares
// the client's one connection and sends its commands through the client's commander, which always
// uses the current session, so a call survives reconnects. The channels a resync lists after a
// reconnect become re-attached calls. When the connection ends with no reconnect to follow (a
// shutdown, or a loss while no run() supervises the client) every call's events end.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "control/client_event.hpp"
#include "sip/facade.hpp"

namespace quarlo::sip {

class SipClient {
 public:
  // Connects a new client once (see ControlClient::connect). Before it dials, a new facade is
  // installed on it with the commander shared by every call of this client: the event callback
  // that feeds the facade, and the end hook that ends every call once the client's connection has
  // ended for good. So a call the server pushes right behind the hello reply reaches the facade.
  static asio::awaitable<std::expected<SipClient, ControlError>> connect(ClientConfig config);

  const ControlClient& client() const noexcept { return client_; }
  const std::shared_ptr<SipFacade>& facade() const noexcept { return facade_; }

  // Shuts the wrapped client down.
  void shutdown() const { client_.shutdown(); }

 private:
  SipClient(ControlClient client, std::shared_ptr<SipFacade> facade)
      : client_(std::move(client)), facade_(std::move(facade)) {}

  ControlClient client_;
  std::shared_ptr<SipFacade> facade_;
};

// The client's event callback: each frame goes to `facade` with `transport` as the transport of the
// calls it creates; each re-attach record becomes a re-attached call over `transport`. The
// callback holds both.
ClientCallback client_callback(std::shared_ptr<SipFacade> facade, std::shared_ptr<CommandTransport> transport);

}  // namespace quarlo::sip
