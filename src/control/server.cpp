#include "control/server.hpp"

#include <openssl/crypto.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "control/runtime.hpp"
#include "control/server_upgrade.hpp"
#include "control/session_loops.hpp"
#include "control/syntax.hpp"
#include "control/ws_timeouts.hpp"
#include "proto/log.hpp"

namespace quarlo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept failures that say the process or the system is out of descriptors or memory for the
// moment. Anyone who can reach the port can cause them (connections held open until the
// upgrade time-out), so they pause the accept loop instead of ending it.
bool exhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}
constexpr auto kExhaustedPause = std::chrono::milliseconds(100);
// How long a dialing peer may take to complete its upgrade (a closing handshake has kCloseTimeout).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

using Ws = websocket::stream<beast::tcp_stream>;

void log_rejected(const std::string& peer, const std::string& error) {
  QUARLO_LOG(log::Level::Debug, log::kServerTarget, "control: rejected per-call dial", {"peer", peer},
             {"error", error});
}

// The checks the WebSocket layer makes of an upgrade request before anything else looks at it.
bool is_valid_upgrade(const UpgradeRequest& req) {
  if (!websocket::is_upgrade(req)) return false;
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().empty()) return false;
  auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// Equal contents and length, in time that depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Accepted {
  std::string peer;
  std::string token;
  IdCounter counter;
  Duration reply_timeout;
  Keepalive keepalive;
  std::size_t max_queued_bytes;
  std::shared_ptr<ConnectionSink> sink;
  std::shared_ptr<ConnectionClosedHook> closed_hook;
  ControlStatsPtr stats;
};

asio::awaitable<void> drive_accepted(tcp::socket socket, Accepted a) {
  auto ws = std::make_shared<Ws>(std::move(socket));
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp_layer.expires_after(kHandshakeTimeout);

  beast::flat_buffer buffer;
  UpgradeRequest request;
  auto [rec, n] = co_await http::async_read(tcp_layer, buffer, request, kTuple);
  if (rec) {
    log_rejected(a.peer, rec.message());
    co_return;
  }
  if (!is_valid_upgrade(request)) {
    // The WebSocket layer answers an invalid upgrade itself and fails.
    auto [aec] = co_await ws->async_accept(request, kTuple);
    log_rejected(a.peer, aec ? aec.message() : "not a valid WebSocket upgrade request");
    co_return;
  }
  UpgradeDecision decision = authorize_upgrade(request, UpgradeResponse{}, a.token);
  if (!decision.accepted) {
    decision.response.version(request.version());
    decision.response.keep_alive(false);
    decision.response.prepare_payload();
    auto [wec, written] = co_await http::async_write(tcp_layer, decision.response, kTuple);
    error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
    log_rejected(a.peer, wec ? wec.message() : "upgrade refused with HTTP 401 Unauthorized");
    co_return;
  }
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kSubprotocol); }));
  auto [aec] = co_await ws->async_accept(request, kTuple);
  if (aec) {
    log_rejected(a.peer, aec.message());
    co_return;
  }
  QUARLO_LOG(log::Level::Info, log::kServerTarget, "control: per-call dial accepted", {"peer", a.peer});

  use_session_timeouts(*ws);

  // The connection's sink must know its session before the reader hands over the first frame:
  // the cell is filled before the session's tasks start.
  auto cell = std::make_shared<std::shared_ptr<SessionCore>>();
  EventSink sink;
  if (a.sink) {
    sink = [server_sink = a.sink, cell](EventFrame frame) { (*server_sink)(std::move(frame), *cell); };
  }
  auto session = spawn_session(std::move(ws), a.counter, a.reply_timeout, std::move(sink),
                               SessionOptions{a.keepalive, a.token, a.stats, a.max_queued_bytes},
                               [&cell](const std::shared_ptr<SessionCore>& core) { *cell = core; });
  co_await session->wait_closed();
  QUARLO_LOG(log::Level::Debug, log::kServerTarget, "control: per-call connection closed", {"peer", a.peer});
  if (a.closed_hook) (*a.closed_hook)(session);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return out + ":" + std::to_string(endpoint.port());
}

UpgradeDecision authorize_upgrade(const UpgradeRequest& request, UpgradeResponse response, std::string_view token) {
  bool ok = false;
  // find() yields the first of several headers of the same name.
  if (auto it = request.find(http::field::authorization); it != request.end()) {
    const std::string_view value = it->value();
    if (visible_header_value(value) && value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer "))) {
      ok = constant_time_equal(value.substr(7), token);
    }
  }
  if (ok) {
    response.set(http::field::sec_websocket_protocol, kSubprotocol);
    return {true, std::move(response)};
  }
  QUARLO_LOG(log::Level::Warn, log::kServerTarget, "control: per-call dial presented a bad/missing token");
  UpgradeResponse refusal;
  refusal.result(http::status::unauthorized);
  refusal.body() = "unauthorized";
  return {false, std::move(refusal)};
}

ControlServer::ControlServer(tcp::acceptor listener, ServerConfig config)
    : listener_(std::move(listener)),
      app_(std::move(config.app)),
      token_(std::move(config.token)),
      reply_timeout_(config.reply_timeout),
      keepalive_{config.ping_interval, config.ping_timeout},
      max_queued_bytes_(config.max_queued_bytes),
      bind_(config.bind),
      counter_(make_id_counter()) {}

std::expected<std::shared_ptr<ControlServer>, ControlError> ControlServer::bind(ServerConfig config) {
  tcp::acceptor acceptor(Runtime::get().io());
  error_code ec;
  auto fail = [&] {
    return std::unexpected(ControlError::configuration("bind " + endpoint_text(config.bind) + ": " + ec.message()));
  };
  acceptor.open(config.bind.protocol(), ec);
  if (ec) return fail();
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail();
  acceptor.bind(config.bind, ec);
  if (ec) return fail();
  acceptor.listen(128, ec);
  if (ec) return fail();
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(acceptor), std::move(config)));
}

std::expected<tcp::endpoint, ControlError> ControlServer::local_addr() const {
  error_code ec;
  auto endpoint = listener_.local_endpoint(ec);
  if (ec) return std::unexpected(ControlError::configuration(ec.message()));
  return endpoint;
}

void ControlServer::on_connection_event(ConnectionSink sink) {
  auto next = std::make_shared<ConnectionSink>(std::move(sink));
  std::shared_ptr<ConnectionSink> old;
  std::lock_guard lock(sink_mutex_);
  old = std::exchange(sink_, std::move(next));
}

void ControlServer::on_connection_closed(ConnectionClosedHook hook) {
  auto next = std::make_shared<ConnectionClosedHook>(std::move(hook));
  std::shared_ptr<ConnectionClosedHook> old;
  std::lock_guard lock(sink_mutex_);
  old = std::exchange(closed_hook_, std::move(next));
}

asio::awaitable<ControlError> ControlServer::run() {
  auto self = shared_from_this();
  QUARLO_LOG(log::Level::Info, log::kServerTarget, "control: per-call-connect server listening",
             {"listen", endpoint_text(bind_)}, {"app", app_});
  for (;;) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await listener_.async_accept(asio::make_strand(Runtime::get().io()), peer, kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
    if (exhausted(ec)) {
      QUARLO_LOG(log::Level::Warn, log::kServerTarget, "control: accept paused, out of resources",
                 {"error", ec.message()});
      asio::steady_timer pause(co_await asio::this_coro::executor, kExhaustedPause);
      auto [pec] = co_await pause.async_wait(kTuple);
      if (pec) throw boost::system::system_error(pec);  // cancelled
      continue;
    }
    if (ec) co_return ControlError::websocket("accept: " + ec.message());
    Accepted a{endpoint_text(peer), token_, counter_, reply_timeout_, keepalive_, max_queued_bytes_, nullptr, nullptr,
               stats_};
    {
      std::lock_guard lock(sink_mutex_);
      a.sink = sink_;
      a.closed_hook = closed_hook_;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, drive_accepted(std::move(socket), std::move(a)), asio::detached);
  }
}

}  // namespace quarlo
