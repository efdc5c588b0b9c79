// Kept apart from sip_client.cpp so that what uses the callback alone does not pull in the client.
#include <variant>

#include "sip/sip_client.hpp"

namespace quarlo::sip {

ClientCallback client_callback(std::shared_ptr<SipFacade> facade, std::shared_ptr<CommandTransport> transport) {
  return [facade = std::move(facade), transport = std::move(transport)](ClientEvent event) {
    if (auto* frame = std::get_if<ClientFrame>(&event)) {
      facade->handle_event(std::move(frame->frame), transport);
    } else if (auto* reattached = std::get_if<ClientReattached>(&event)) {
      facade->handle_reattached(reattached->snapshot, transport);
    } else if (std::holds_alternative<ClientResyncStarted>(event)) {
      facade->resync_started();
    } else if (auto* resynced = std::get_if<ClientResynced>(&event)) {
      facade->resync_completed(resynced->channels);
    }
  };
}

}  // namespace quarlo::sip
