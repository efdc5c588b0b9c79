#include "dialer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

namespace quarlo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Dialer::Dialer(tcp::endpoint server, Options options)
    : options_(std::move(options)), work_(io_.get_executor()), ws_(io_) {
  asio::co_spawn(io_, dial(server), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Dialer::~Dialer() {
  // Pending operations are abandoned with the io_context; the server sees the socket close.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> Dialer::dial(tcp::endpoint server) {
  auto& lowest = beast::get_lowest_layer(ws_);
  lowest.expires_after(kEventLimit);
  auto [cec] = co_await lowest.async_connect(server, kTuple);
  if (!cec) {
    beast::error_code ignored;
    const auto local = lowest.socket().local_endpoint(ignored);
    std::lock_guard lock(mutex_);
    connected_ = true;
    peer_text_ = local.address().to_string() + ":" + std::to_string(local.port());
  }
  cv_.notify_all();

  bool upgraded = false;
  if (!cec && options_.raw_request) {
    co_await send_raw(*options_.raw_request);
  } else if (!cec) {
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      for (const auto& value : options_.authorization) req.insert(http::field::authorization, value);
      if (options_.subprotocol) req.set(http::field::sec_websocket_protocol, *options_.subprotocol);
    }));
    const std::string host = server.address().to_string() + ":" + std::to_string(server.port());
    lowest.expires_after(kEventLimit);
    auto [hec] = co_await ws_.async_handshake(answer_, host, options_.target, kTuple);
    lowest.expires_never();
    upgraded = !hec;
  }
  {
    std::lock_guard lock(mutex_);
    answered_ = true;
    upgraded_ = upgraded;
    ended_ = !upgraded;
  }
  cv_.notify_all();
  if (upgraded) co_await read_loop();
}

asio::awaitable<beast::error_code> Dialer::send_raw(const std::string& request) {
  auto& lowest = beast::get_lowest_layer(ws_);
  lowest.expires_after(kEventLimit);
  auto [wec, written] = co_await asio::async_write(lowest, asio::buffer(request), kTuple);
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  auto [rec, read] = co_await http::async_read(lowest, buffer, answer_, kTuple);
  co_return rec;
}

asio::awaitable<void> Dialer::read_loop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto frame = parse_json(text);
    if (!frame || !frame->is_object() || frame->value("type", "") != "command") continue;
    Rule rule;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(*frame);
      rule = rule_;
    }
    cv_.notify_all();
    if (!rule) continue;
    if (auto reply = rule(*frame)) {
      (*reply)["id"] = (*frame)["id"];
      enqueue(Out{reply->dump()});
    }
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

void Dialer::enqueue(Out out) {
  outbox_.push_back(std::move(out));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(io_, flush(), asio::detached);
  }
}

// One write (or the Close) at a time, in the order queued.
asio::awaitable<void> Dialer::flush() {
  while (!outbox_.empty()) {
    Out out = std::move(outbox_.front());
    outbox_.pop_front();
    if (out.close) {
      co_await ws_.async_close(websocket::close_code::normal, kTuple);
      continue;
    }
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(out.text), kTuple);
    if (ec) break;
  }
  writing_ = false;
}

bool Dialer::wait_answer(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return answered_; });
}

const http::response<http::string_body>& Dialer::answer() {
  if (!wait_answer()) {
    ADD_FAILURE() << "the upgrade was not answered in time";
    std::abort();
  }
  return answer_;
}

bool Dialer::upgraded() {
  answer();
  std::lock_guard lock(mutex_);
  return upgraded_;
}

std::string Dialer::peer_text() {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kEventLimit, [&] { return connected_ || answered_; }) || !connected_) {
    ADD_FAILURE() << "the dialer did not connect";
    return {};
  }
  return peer_text_;
}

void Dialer::send(std::string text) {
  if (!upgraded()) {
    ADD_FAILURE() << "send on a connection that was not upgraded";
    return;
  }
  asio::post(io_, [this, text = std::move(text)]() mutable { enqueue(Out{std::move(text)}); });
}

void Dialer::close() {
  if (!upgraded()) return;
  asio::post(io_, [this] { enqueue(Out{{}, true}); });
}

void Dialer::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

Dialer::Rule Dialer::answer_ok(Json result) {
  return [result = std::move(result)](const Json&) -> std::optional<Json> {
    Json reply{{"type", "reply"}, {"status", "ok"}};
    if (!result.is_null()) reply["result"] = result;
    return reply;
  };
}

std::vector<Json> Dialer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool Dialer::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool Dialer::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace quarlo::testing
