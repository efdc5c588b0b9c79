#include "control/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "control/client_request.hpp"
#include "control/runtime.hpp"
#include "control/session_loops.hpp"
#include "control/syntax.hpp"
#include "control/ws_timeouts.hpp"
#include "proto/log.hpp"

namespace quarlo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The TLS client context: the system's public roots, peers verified.
ssl::context& tls_context() {
  static ssl::context* const ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// Closes a session nobody will use: its writer sends Close, its waiters fail.
void abandon(const std::shared_ptr<SessionCore>& session) {
  if (!session) return;
  session->stop_writer();
  session->mark_closed("closed by the application");
}

// Upgrades the connection. The server's answer is the peer's text: `secret` (the token, which
// a careless server might echo back) is redacted from anything of it that reaches an error.
template <typename Ws>
asio::awaitable<std::expected<std::shared_ptr<Ws>, ControlError>> upgrade(std::shared_ptr<Ws> ws,
                                                                           const ClientRequest& req,
                                                                           std::string_view secret) {
  ws->set_option(websocket::stream_base::decorator([headers = req.request.base()](websocket::request_type& r) {
    for (const auto& field : headers) r.set(field.name_string(), field.value());
  }));
  websocket::response_type response;
  auto [ec] = co_await ws->async_handshake(response, req.request[http::field::host], req.target, kTuple);
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      co_return std::unexpected(ControlError::unauthorized(static_cast<std::uint16_t>(response.result_int())));
    }
    co_return std::unexpected(from_ws_error(ec));
  }
  auto offered = response.find(http::field::sec_websocket_protocol);
  if (offered == response.end()) {
    co_return std::unexpected(ControlError::websocket("the server did not answer the subprotocol"));
  }
  if (offered->value() != kSubprotocol) {
    co_return std::unexpected(
        ControlError::websocket("the server answered an unknown subprotocol " +
                                quarlo::quoted(redact(std::string(offered->value()), secret)))
            .redacted(secret));
  }
  use_session_timeouts(*ws);
  co_return ws;
}

// Opens the connection of `ws` within `opening_limit`: TCP, then TLS for a TLS stream (the
// server name sent and verified), then the upgrade.
template <typename Ws>
asio::awaitable<std::expected<std::shared_ptr<Ws>, ControlError>> open_connection(
    std::shared_ptr<Ws> ws, const tcp::resolver::results_type& endpoints, Duration opening_limit,
    const ClientRequest& req, std::string_view secret) {
  beast::get_lowest_layer(*ws).expires_after(opening_limit);
  auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, kTuple);
  if (cec) co_return std::unexpected(ControlError::websocket(cec.message()));
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws->next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), req.host.c_str())) {
      co_return std::unexpected(ControlError::websocket("TLS: cannot set the server name"));
    }
    tls.set_verify_callback(ssl::host_name_verification(req.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tec) co_return std::unexpected(ControlError::websocket(tec.message()));
  }
  co_return co_await upgrade(std::move(ws), req, secret);
}

}  // namespace

std::expected<ClientRequest, ControlError> build_client_request(std::string_view url, std::string_view token) {
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(ControlError::configuration("invalid control url " + quarlo::quoted(url) + ": " +
                                                       std::string(reason)));
  };
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return invalid("invalid character in URL");
  }
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid("relative URL without a scheme");
  const std::string_view scheme = url.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return invalid("invalid scheme");
  for (const char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return invalid("invalid scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid("URL has no host");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return invalid("credentials in the URL are not supported");

  ClientRequest out;
  out.scheme = lower_ascii(scheme);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("invalid port number");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return invalid("invalid IPv6 address");
  } else {
    const auto port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return invalid("URL has no host");
  if (!port.empty() || authority.ends_with(':')) {
    if (!parse_port(port)) return invalid("invalid port number");
  }
  out.host = std::string(host);
  if (!port.empty()) {
    out.port = std::string(port);
  } else if (out.scheme == "ws") {
    out.port = "80";
  } else if (out.scheme == "wss") {
    out.port = "443";
  }
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);

  std::string authorization = "Bearer ";
  authorization += token;
  if (!valid_header_value(authorization)) {
    return std::unexpected(ControlError::configuration("invalid token header: failed to parse header value"));
  }

  out.request.method(http::verb::get);
  out.request.target(out.target);
  out.request.version(11);
  out.request.set(http::field::host, authority);
  out.request.set(http::field::authorization, authorization);
  out.request.set(http::field::sec_websocket_protocol, kSubprotocol);
  return out;
}

ClientShared::ClientShared(ClientConfig config) : config_(std::move(config)), counter_(make_id_counter()) {}

SessionOptions ClientShared::session_options() const {
  return SessionOptions{Keepalive{config_.ping_interval, config_.ping_timeout}, config_.token, stats_,
                        config_.max_queued_bytes};
}

std::string_view state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
    case ConnectionState::Closed: return "closed";
  }
  return "disconnected";
}

std::string_view kind_name(ConnectionChange::Kind kind) {
  switch (kind) {
    case ConnectionChange::Kind::Connected: return "connected";
    case ConnectionChange::Kind::Lost: return "lost";
    case ConnectionChange::Kind::Reconnecting: return "reconnecting";
    case ConnectionChange::Kind::Resynced: return "resynced";
    case ConnectionChange::Kind::Closed: return "closed";
  }
  return "lost";
}

void ClientShared::install_connection_hook(ConnectionHook hook) {
  auto next = hook ? std::make_shared<ConnectionHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(callback_mutex_);
  connection_hook_.swap(next);
}

void ClientShared::notify(const ConnectionChange& change) {
  std::lock_guard lock(callback_mutex_);
  if (connection_hook_ && *connection_hook_) (*connection_hook_)(change);
}

ConnectionState ClientShared::state() const {
  if (is_shut_down()) return ConnectionState::Closed;
  std::lock_guard lock(session_mutex_);
  if (session_ && !session_->is_closed()) return ConnectionState::Connected;
  return supervisors_ > 0 ? ConnectionState::Reconnecting : ConnectionState::Disconnected;
}

bool ClientShared::supervised() const {
  std::lock_guard lock(session_mutex_);
  return supervisors_ > 0;
}

std::shared_ptr<SessionCore> ClientShared::current_session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void ClientShared::set_session(std::shared_ptr<SessionCore> session) {
  std::shared_ptr<SessionCore> old;
  std::lock_guard lock(session_mutex_);
  old = std::exchange(session_, std::move(session));
}

std::shared_ptr<SessionCore> ClientShared::take_session() {
  std::lock_guard lock(session_mutex_);
  return std::exchange(session_, nullptr);
}

EventSink ClientShared::session_event_sink() {
  return [self = shared_from_this()](EventFrame frame) { self->emit(ClientFrame{std::move(frame)}); };
}

void ClientShared::emit(ClientEvent event) {
  std::lock_guard lock(callback_mutex_);
  if (is_shut_down()) return;
  if (callback_) (*callback_)(std::move(event));
}

void ClientShared::install_end_hook(std::function<void(bool shut_down)> hook) {
  auto next = std::make_shared<std::function<void(bool shut_down)>>(std::move(hook));
  std::shared_ptr<std::function<void(bool shut_down)>> old;
  std::lock_guard lock(callback_mutex_);
  old = std::exchange(end_hook_, std::move(next));
}

void ClientShared::begin_supervision() {
  std::lock_guard lock(session_mutex_);
  ++supervisors_;
}

void ClientShared::end_supervision() {
  {
    std::lock_guard lock(session_mutex_);
    --supervisors_;
  }
  // Decided on a runtime thread of its own: this may run while a cancelled run() unwinds.
  asio::post(Runtime::get().io(), [self = shared_from_this()] { self->end_if_unsupervised(); });
}

void ClientShared::end_if_unsupervised() {
  std::lock_guard callback_lock(callback_mutex_);
  {
    std::lock_guard lock(session_mutex_);
    if (supervisors_ > 0) return;
    if (!is_shut_down() && session_ && !session_->is_closed()) return;
  }
  if (end_hook_ && *end_hook_) (*end_hook_)(is_shut_down());
}

void ClientShared::install_event_callback(ClientCallback callback) {
  auto next = std::make_shared<ClientCallback>(std::move(callback));
  std::shared_ptr<ClientCallback> old;
  std::lock_guard lock(callback_mutex_);
  old = std::exchange(callback_, std::move(next));
}

void ClientShared::shutdown() {
  const bool first = !shutdown_flag_.exchange(true, std::memory_order_acq_rel);
  shutdown_signal_.set();
  abandon(take_session());
  if (first) notify({.kind = ConnectionChange::Kind::Closed, .state = ConnectionState::Closed, .reason = {}});
}

asio::awaitable<std::expected<std::shared_ptr<SessionCore>, ControlError>> ClientShared::connect_and_handshake() {
  auto req = build_client_request(config_.url, config_.token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (req->scheme != "ws" && req->scheme != "wss") {
    co_return std::unexpected(ControlError::websocket("URL error: unsupported URL scheme " + quarlo::quoted(req->scheme)));
  }

  // Every operation on this connection runs on one strand. Opening it (TCP, TLS, the upgrade)
  // is bounded by the reply time-out: a peer that accepts and then says nothing must not hold a
  // connect or a reconnect for ever.
  auto strand = asio::make_strand(Runtime::get().io());
  const auto opening_limit = std::min<Duration>(config_.reply_timeout, std::chrono::hours(24 * 365));
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(req->host, req->port, kTuple);
  if (rec) co_return std::unexpected(ControlError::websocket(rec.message()));

  auto start = [this](auto opened) -> std::expected<std::shared_ptr<SessionCore>, ControlError> {
    if (!opened) return std::unexpected(std::move(opened.error()));
    return spawn_session(std::move(*opened), counter_, config_.reply_timeout, session_event_sink(), session_options());
  };
  auto started = req->scheme == "ws"
                     ? start(co_await open_connection(std::make_shared<PlainWs>(strand), endpoints, opening_limit,
                                                      *req, config_.token))
                     : start(co_await open_connection(std::make_shared<TlsWs>(strand, tls_context()), endpoints,
                                                      opening_limit, *req, config_.token));
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<SessionCore> session = std::move(*started);

  // From here on, any way out but success closes the new session, including the coroutine
  // being cancelled while it waits for the hello reply.
  struct AbandonUnlessKept {
    std::shared_ptr<SessionCore>* session;
    ~AbandonUnlessKept() {
      if (session != nullptr) abandon(*session);
    }
  } guard{&session};

  auto hello = co_await session->command(
      "hello", std::nullopt, nullptr, Json{{"app", config_.app}, {"protocol", config_.protocol}});
  // Everything of the answer is the peer's text (the session has already redacted a rejection).
  const std::string_view secret = config_.token;
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  auto result = HelloResult::decode(*hello);
  if (!result) {
    co_return std::unexpected(ControlError::handshake("bad hello reply: " + result.error()).redacted(secret));
  }
  if (result->subprotocol != kSubprotocol) {
    co_return std::unexpected(
        ControlError::handshake("server negotiated subprotocol " + quarlo::quoted(redact(result->subprotocol, secret)) +
                                ", expected " + quarlo::quoted(kSubprotocol))
            .redacted(secret));
  }
  QUARLO_LOG(log::Level::Info, log::kClientTarget, "control: handshake complete", {"app", config_.app},
             {"protocol", std::to_string(result->protocol)});
  guard.session = nullptr;
  // Once the session closes, its calls end unless a run() is there to reconnect (which then
  // reports the loss itself).
  session->async_wait_closed(asio::bind_executor(
      Runtime::get().io(), [weak = weak_from_this(), closed = std::weak_ptr<SessionCore>(session)](error_code) {
        auto self = weak.lock();
        if (!self) return;
        auto gone = closed.lock();
        if (gone && !self->is_shut_down() && !self->supervised()) {
          self->notify({.kind = ConnectionChange::Kind::Lost,
                        .state = ConnectionState::Disconnected,
                        .reason = gone->close_reason()});
        }
        self->end_if_unsupervised();
      }));
  co_return session;
}

asio::awaitable<std::optional<std::size_t>> ClientShared::resync_and_reattach(std::shared_ptr<SessionCore> session) {
  emit(ClientResyncStarted{});
  auto reply = co_await session->command("resync", std::nullopt, nullptr, nullptr);
  if (!reply) {
    QUARLO_LOG(log::Level::Warn, log::kClientTarget, "control: resync after reconnect failed",
               {"error", reply.error().message()});
    co_return std::nullopt;
  }
  auto result = ResyncResult::decode(*reply);
  if (!result) {
    QUARLO_LOG(log::Level::Warn, log::kClientTarget, "control: resync result unparseable",
               {"error", redact(std::move(result.error()), config_.token)});
    co_return std::nullopt;
  }
  const std::size_t count = result->channels.size();
  ClientResynced listed;
  listed.channels.reserve(count);
  for (auto& snapshot : result->channels) {
    listed.channels.push_back(snapshot.channel);
    emit(ClientReattached{std::move(snapshot)});
  }
  emit(std::move(listed));
  if (count > 0) {
    QUARLO_LOG(log::Level::Info, log::kClientTarget, "control: reattached channels after reconnect",
               {"count", std::to_string(count)});
  }
  co_return count;
}

void ClientCommander::start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                                    ReplyHandler done) {
  auto session = shared_->current_session();
  if (!session) return done(std::unexpected(ControlError::closed()));
  session->start_command(std::move(verb), std::move(module), std::move(target), std::move(args), std::move(done));
}

asio::awaitable<std::expected<ControlClient, ControlError>> ControlClient::connect(
    ClientConfig config, std::function<void(const ControlClient&)> prepare) {
  auto shared = std::make_shared<ClientShared>(std::move(config));
  if (prepare) prepare(ControlClient(shared));
  auto session = co_await shared->connect_and_handshake();
  if (!session) co_return std::unexpected(std::move(session.error()));
  shared->set_session(std::move(*session));
  co_return ControlClient(std::move(shared));
}

asio::awaitable<CommandResult> ControlClient::command(std::string verb, std::optional<std::string> module, Json target,
                                                      Json args) const {
  ClientCommander commander(shared_);
  co_return co_await commander.command(std::move(verb), std::move(module), std::move(target), std::move(args));
}

void ControlClient::start_command(std::string verb, std::optional<std::string> module, Json target, Json args,
                                  ReplyHandler done) const {
  ClientCommander(shared_).start_command(std::move(verb), std::move(module), std::move(target), std::move(args),
                                         std::move(done));
}

asio::awaitable<std::optional<ControlError>> ControlClient::run() const {
  auto shared = shared_;
  auto ex = co_await asio::this_coro::executor;
  shared->begin_supervision();
  struct Supervising {
    ClientShared* shared;
    ~Supervising() { shared->end_supervision(); }
  } supervising{shared.get()};
  // The attempts made since the client last had a live session, and why it has none.
  std::uint64_t attempt = 0;
  std::string reason = "not connected";
  const auto backoff = std::min<Duration>(shared->config().reconnect_backoff, std::chrono::hours(24 * 365));
  // Whether the first attempt after a loss waits the back-off too. Dialling again at once suits a
  // connection that had lived; one that died young (a server that greets and drops) is no sign of
  // health, and redialling it at once would be a busy loop.
  bool hold_off = false;
  // A session seen closed is reported once and leaves the slot, unless something else has
  // already replaced it there.
  auto forget_closed = [&](const std::shared_ptr<SessionCore>& closed) {
    QUARLO_LOG(log::Level::Warn, log::kClientTarget, "control: connection closed \u2014 reconnecting");
    auto current = shared->take_session();
    if (current != closed) shared->set_session(std::move(current));
    reason = closed->close_reason();
    hold_off = SessionCore::Clock::now() - closed->opened_at() < backoff;
    shared->notify({.kind = ConnectionChange::Kind::Lost, .state = ConnectionState::Reconnecting, .reason = reason});
  };
  // Waits the back-off; false when a shutdown ended the wait.
  auto back_off = [&]() -> asio::awaitable<bool> {
    asio::steady_timer backoff_timer(ex);
    backoff_timer.expires_after(backoff);
    auto waited = co_await (backoff_timer.async_wait(kTuple) || shared->shutdown_signal().async_wait(kTuple));
    co_return waited.index() == 0;
  };
  for (;;) {
    std::shared_ptr<SessionCore> live = shared->current_session();
    if (live && live->is_closed()) {
      // Closed before this loop started watching it (or while a resync ran).
      forget_closed(live);
      live = nullptr;
    }

    if (!live) {
      if (shared->is_shut_down()) co_return std::nullopt;
      if (++attempt == 1) {
        const bool wait_first = std::exchange(hold_off, false);
        shared->notify({.kind = ConnectionChange::Kind::Reconnecting,
                        .state = ConnectionState::Reconnecting,
                        .reason = reason,
                        .attempt = 1,
                        .delay = wait_first ? backoff : Duration{}});
        if (wait_first && !co_await back_off()) co_return std::nullopt;
      }

      // Connect, unless a shutdown comes first. The attempt parks its session in `obtained` the
      // moment it has one, so a session that loses the race to a shutdown is still closed.
      auto obtained = std::make_shared<std::shared_ptr<SessionCore>>();
      auto attempt_once = [](std::shared_ptr<ClientShared> s, std::shared_ptr<std::shared_ptr<SessionCore>> out)
          -> asio::awaitable<std::expected<std::shared_ptr<SessionCore>, ControlError>> {
        auto r = co_await s->connect_and_handshake();
        if (r) *out = *r;
        co_return r;
      };
      auto first = co_await (attempt_once(shared, obtained) || shared->shutdown_signal().async_wait(kTuple));
      if (first.index() == 1 || shared->is_shut_down()) {
        abandon(*obtained);
        co_return std::nullopt;
      }
      auto connected = std::get<0>(std::move(first));
      if (connected) {
        shared->set_session(*connected);
        // A shutdown between the check above and the install must not leave the session open.
        if (shared->is_shut_down()) {
          abandon(shared->take_session());
          co_return std::nullopt;
        }
        ControlStats::bump(shared->stats()->reconnects);
        QUARLO_LOG(log::Level::Info, log::kClientTarget, "control: reconnected", {"count", std::to_string(attempt)});
        shared->notify({.kind = ConnectionChange::Kind::Connected,
                        .state = ConnectionState::Connected,
                        .reason = {},
                        .attempt = attempt});
        attempt = 0;
        if (auto calls = co_await shared->resync_and_reattach(*connected)) {
          shared->notify({.kind = ConnectionChange::Kind::Resynced,
                          .state = ConnectionState::Connected,
                          .reason = {},
                          .calls = *calls});
        }
        continue;
      }
      if (connected.error().kind() == ControlErrorKind::Unauthorized) co_return std::move(connected.error());
      QUARLO_LOG(log::Level::Warn, log::kClientTarget, "control: reconnect failed \u2014 backing off",
                 {"error", connected.error().message()});
      reason = connected.error().message();
      shared->notify({.kind = ConnectionChange::Kind::Reconnecting,
                      .state = ConnectionState::Reconnecting,
                      .reason = reason,
                      .attempt = attempt + 1,
                      .delay = backoff});
      if (!co_await back_off()) co_return std::nullopt;
      continue;
    }

    auto woke = co_await (live->async_wait_closed(kTuple) || shared->shutdown_signal().async_wait(kTuple));
    if (woke.index() == 1 || shared->is_shut_down()) co_return std::nullopt;
    // Woken with the session still open: the wait was cancelled, and the session stays in use.
    if (!live->is_closed()) throw boost::system::system_error(asio::error::operation_aborted);
    forget_closed(live);
  }
}

}  // namespace quarlo
