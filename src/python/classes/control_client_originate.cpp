// ControlClient.originate: places an outbound call under a channel id the application chooses.
// Every argument is checked before anything is sent; the reply (which comes as soon as the
// call's INVITE is on the wire) resolves to a dict describing the new channel.
#include <boost/asio/awaitable.hpp>

#include "python/convert/args.hpp"
#include "python/futures/bridge.hpp"
#include "sip/originate.hpp"
#include "sip/sip_client.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

// The client's connected SipClient, connecting first when needed (control_client.cpp).
asio::awaitable<std::expected<sip::SipClient, ControlError>> client_for_originate(PyObject* self);

namespace {

asio::awaitable<Outcome> originate_body(asio::awaitable<std::expected<sip::SipClient, ControlError>> connecting,
                                        sip::OriginateRequest request) {
  auto client = co_await std::move(connecting);
  if (!client) co_return outcome_error(to_pyerr(client.error()));
  auto result = co_await client->client().command("originate", std::string("sip"), nullptr, request.args());
  if (!result) co_return outcome_error(to_pyerr(result.error()));
  if (request.to_aor()) {
    co_return outcome_json(originated_group_to_json(sip::OriginatedGroup::from_reply(*result, request.channel)));
  }
  co_return outcome_json(originated_to_json(sip::Originated::from_reply(*result, request.channel)));
}

}  // namespace

PyObject* client_originate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[kOriginateArgCount];
  if (!kOriginateSpec.parse(args, nargs, kwnames, argv)) return nullptr;
  sip::OriginateRequest request;
  if (!parse_originate(argv, request)) return nullptr;
  return spawn_awaitable(originate_body(client_for_originate(self), std::move(request)));
}

}  // namespace quarlo::python
