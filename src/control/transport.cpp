#include "control/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/one_shot.hpp"

namespace quarlo {

asio::awaitable<CommandResult> CommandTransport::command(std::string verb, std::optional<std::string> module,
                                                         Json target, Json args) {
  auto [tx, rx] = OneShot<CommandResult>::make();
  start_command(std::move(verb), std::move(module), std::move(target), std::move(args),
                [tx = std::move(tx)](CommandResult result) mutable { tx.send(std::move(result)); });
  auto [ec, result] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);  // cancelled: unwind the caller
  // A handler dropped unrun belongs to a transport that is going away.
  if (!result) co_return std::unexpected(ControlError::closed());
  co_return std::move(*result);
}

}  // namespace quarlo
