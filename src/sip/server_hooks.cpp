// Kept apart from sip_server.cpp so that what uses the hooks alone does not pull in the listener.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sip/sip_server.hpp"

namespace quarlo::sip {

namespace {

// The channels each open connection has started, so that its end touches only its own calls.
// An entry lives from the connection's first "StasisStart" to the connection's end; the
// connection's session is alive all that time, so its address cannot be taken by another one.
struct ChannelsByConnection {
  std::mutex mutex;
  std::unordered_map<const CommandTransport*, std::vector<std::string>> channels;
};

}  // namespace

ServerHooks server_hooks(std::shared_ptr<SipFacade> facade) {
  auto table = std::make_shared<ChannelsByConnection>();
  ServerHooks hooks;
  hooks.sink = [facade, table](EventFrame frame, std::shared_ptr<CommandTransport> transport) {
    std::optional<std::string> started;
    if (frame.channel && frame.sip_kind().kind() == SipEvent::Kind::StasisStart) started = frame.channel;
    facade->handle_event(std::move(frame), transport);
    if (started) {
      std::lock_guard lock(table->mutex);
      table->channels[transport.get()].push_back(std::move(*started));
    }
  };
  hooks.closed = [facade, table](const std::shared_ptr<CommandTransport>& transport) {
    std::vector<std::string> channels;
    {
      std::lock_guard lock(table->mutex);
      auto node = table->channels.extract(transport.get());
      if (node.empty()) return;
      channels = std::move(node.mapped());
    }
    // A channel whose call has ended, or has been replaced over another connection, is left alone.
    for (const auto& channel : channels) facade->connection_closed(channel, transport);
  };
  return hooks;
}

}  // namespace quarlo::sip
