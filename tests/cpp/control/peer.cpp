#include "peer.hpp"

#include <deque>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quarlo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct TestPeer::Connection {
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Frames to send; written one at a time by the connection's writer.
  std::deque<std::pair<std::string, bool>> outbox;
  bool writing = false;
  bool closing = false;
  bool reading = true;  // on the peer's thread only
};

TestPeer::TestPeer(Options options) : options_(std::move(options)), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  hello_ = [](const Json& cmd) -> std::optional<Json> { return hello_reply(cmd); };
  rule_ = [](const Json& cmd) -> std::optional<Json> {
    if (cmd.value("verb", "") == "resync") return ok(Json{{"channels", Json::array()}});
    return ok();
  };
  start_accept();
  thread_ = std::thread([this] { io_.run(); });
}

TestPeer::~TestPeer() {
  io_.stop();
  thread_.join();
}

std::string TestPeer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Json TestPeer::ok(Json result) {
  Json r{{"type", "reply"}, {"status", "ok"}};
  if (!result.is_null()) r["result"] = std::move(result);
  return r;
}

Json TestPeer::error(std::string code, std::string message) {
  return Json{{"type", "reply"}, {"status", "error"}, {"error", {{"code", code}, {"message", message}}}};
}

Json TestPeer::hello_reply(const Json& hello) {
  const Json args = hello.value("args", Json::object());
  return ok(Json{{"app", args.is_object() ? args.value("app", "") : ""}, {"protocol", 1},
                 {"subprotocol", "quarlo-control.v1"}});
}

void TestPeer::set_hello(Rule rule) {
  std::lock_guard lock(mutex_);
  hello_ = std::move(rule);
}

void TestPeer::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

void TestPeer::set_refuse_status(unsigned status) {
  std::lock_guard lock(mutex_);
  options_.refuse_status = status;
}

void TestPeer::stop_listening() {
  asio::post(io_, [this] { acceptor_.close(); });
}

void TestPeer::changed() { cv_.notify_all(); }

bool TestPeer::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (true) {
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

std::vector<std::string> TestPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Json> TestPeer::commands() const {
  std::vector<Json> out;
  for (const auto& text : received()) {
    auto v = parse_json(text);
    if (v && v->is_object() && v->value("type", "") == "command") out.push_back(*v);
  }
  return out;
}

int TestPeer::upgrades() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

int TestPeer::closes_received() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::vector<std::string> TestPeer::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::shared_ptr<TestPeer::Connection> TestPeer::connection(int index) const {
  std::lock_guard lock(mutex_);
  if (connections_.empty()) return nullptr;
  if (index < 0) return connections_.back();
  return static_cast<std::size_t>(index) < connections_.size() ? connections_[index] : nullptr;
}

void TestPeer::start_accept() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          serve(std::make_shared<Connection>(std::move(socket)));
        }
      },
      asio::detached);
}

namespace {

// Writes the connection's outbox, one frame at a time.
asio::awaitable<void> flush(std::shared_ptr<TestPeer::Connection> c);

}  // namespace

void TestPeer::push(std::string text, int index, bool binary) {
  auto c = connection(index);
  ASSERT_TRUE(c) << "no connection";
  asio::post(io_, [c, text = std::move(text), binary]() mutable {
    c->outbox.emplace_back(std::move(text), binary);
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(c->ws.get_executor(), flush(c), asio::detached);
    }
  });
}

void TestPeer::close(int index) {
  auto c = connection(index);
  ASSERT_TRUE(c) << "no connection";
  asio::post(io_, [c] {
    c->closing = true;
    c->ws.async_close(websocket::close_code::normal, [c](beast::error_code) {});
  });
}

void TestPeer::stop_reading(int index) {
  auto c = connection(index);
  ASSERT_TRUE(c) << "no connection";
  asio::post(io_, [c] { c->reading = false; });
}

int TestPeer::pings_received() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

void TestPeer::drop(int index) {
  auto c = connection(index);
  ASSERT_TRUE(c) << "no connection";
  asio::post(io_, [c] {
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(c->ws).socket().close(ec);
  });
}

namespace {

asio::awaitable<void> flush(std::shared_ptr<TestPeer::Connection> c) {
  while (!c->outbox.empty()) {
    auto [text, binary] = std::move(c->outbox.front());
    c->outbox.pop_front();
    c->ws.binary(binary);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), kTuple);
    if (ec) break;
  }
  c->writing = false;
}

}  // namespace

void TestPeer::serve(std::shared_ptr<Connection> c) {
  asio::co_spawn(
      io_,
      [this, c]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, n] = co_await http::async_read(c->ws.next_layer(), buffer, req, kTuple);
        if (rec) co_return;
        unsigned refuse;
        std::optional<std::string> subprotocol;
        {
          std::lock_guard lock(mutex_);
          authorizations_.emplace_back(req[http::field::authorization]);
          refuse = options_.refuse_status;
          subprotocol = options_.subprotocol;
        }
        const bool token_ok = req[http::field::authorization] == "Bearer " + options_.token;
        if (refuse != 0 || !token_ok) {
          http::response<http::string_body> res{static_cast<http::status>(refuse != 0 ? refuse : 401), req.version()};
          res.body() = "refused";
          res.prepare_payload();
          co_await http::async_write(c->ws.next_layer(), res, kTuple);
          beast::error_code ec;
          c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
          changed();
          co_return;
        }
        c->ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
          if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::ping) return;
          {
            std::lock_guard lock(mutex_);
            ++pings_;
          }
          changed();
        });
        auto [aec] = co_await c->ws.async_accept(req, kTuple);
        if (aec) co_return;
        {
          std::lock_guard lock(mutex_);
          connections_.push_back(c);
          ++upgrades_;
        }
        changed();
        beast::flat_buffer frames;
        for (;;) {
          if (!c->reading) {
            // Held open, unread, until the peer goes away.
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(kTuple);
            co_return;
          }
          auto [ec, size] = co_await c->ws.async_read(frames, kTuple);
          if (ec) {
            if (ec == websocket::error::closed) {
              std::lock_guard lock(mutex_);
              ++closes_;
            }
            changed();
            co_return;
          }
          std::string text = beast::buffers_to_string(frames.data());
          frames.consume(frames.size());
          auto cmd = parse_json(text);
          const bool hello = cmd && cmd->is_object() && cmd->contains("verb") && cmd->at("verb") == "hello";
          Rule rule;
          {
            std::lock_guard lock(mutex_);
            received_.push_back(text);
            rule = hello ? hello_ : rule_;
          }
          changed();
          if (!cmd || !cmd->is_object()) continue;
          if (auto reply = rule(*cmd)) {
            if (!reply->contains("id")) (*reply)["id"] = (*cmd)["id"];
            c->outbox.emplace_back(reply->dump(), false);
            if (!c->writing) {
              c->writing = true;
              asio::co_spawn(c->ws.get_executor(), flush(c), asio::detached);
            }
          }
        }
      },
      asio::detached);
}

}  // namespace quarlo::testing
