// Command round trips through the session layer, against a bare Beast client as the floor.
//
//   session_bench [sequential] [pipelined]
//   session_bench --peer PORT [sequential] [pipelined] [calls events_per_call]
//
// An in-process peer on its own thread answers every command at once with an ok reply carrying
// the command's id. Over one loopback connection each, two clients send the same command frames:
//
//   ours   ControlClient::connect + ControlClient::command on the runtime: the client's commander,
//          the session's pending map, one-shot reply slots with their time-outs, the outbound
//          queue and the session's reader and writer tasks.
//   floor  a Beast WebSocket client on one strand of the same runtime: a write loop draining a
//          queue, a read loop that parses each reply and finds its id in a plain map, nothing
//          else. Same threads, same peer: the difference is the session layer's own work.
//
// Measured: the round-trip time of `sequential` commands one after the other (default 20,000;
// median and p99), then commands per second with 1, 100 and 10,000 commands in flight (default
// `pipelined` = 200,000 commands per figure, 20,000 with one in flight). The last column is
// ours divided by the floor: above 1 for times and below 1 for rates means the session layer
// costs that much. Both clients share the peer, so its cost is in both figures.
//
// With --peer, only the floor client runs, against a peer already listening on 127.0.0.1:PORT
// (bench/peer.py, for bench/compare.py), and the figures are printed as one line of JSON:
// {"rtt_med", "rtt_p99"} in microseconds, {"rate_100", "rate_10000"} in commands per second,
// "rate_ev" in events per second (the peer pushes `calls` calls of `events_per_call` events,
// default 1,000 and 10, read as the events scenario of compare.py reads them: each call's events
// and its StasisEnd count), and {"cpu_rtt", "cpu_100", "cpu_10000", "cpu_ev"}: the CPU time of
// the whole process (all its threads) per command or event over each of those figures, in
// microseconds.
//
// On a machine with few cores the single round trips are dominated by waking sleeping threads on
// another core, which favours whichever side happens to keep more threads busy; run it under
// `taskset -c 0` to see the work alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "control/client.hpp"
#include "control/runtime.hpp"

namespace {

using namespace quarlo;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

// Frames waiting for one connection's writer; touched on that connection's thread only.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}

  void push(std::string text) {
    items.push_back(std::move(text));
    if (waiting) wake.cancel();
  }
  void close() {
    closed = true;
    if (waiting) wake.cancel();
  }

  std::deque<std::string> items;
  asio::steady_timer wake;
  bool waiting = false;
  bool closed = false;
};

// Writes the outbox one frame at a time until it is closed or a write fails.
asio::awaitable<void> drain(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> box) {
  for (;;) {
    while (!box->items.empty()) {
      std::string text = std::move(box->items.front());
      box->items.pop_front();
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
      if (ec) co_return;
    }
    if (box->closed) co_return;
    box->waiting = true;
    co_await box->wake.async_wait(kTuple);
    box->waiting = false;
  }
}

// ---------------------------------------------------------------------------------------------
// The peer

// The ok reply to one command frame. Command frames are written with their id first.
std::string reply_for(std::string_view text) {
  constexpr std::string_view kIdKey = "{\"id\":\"";
  if (!text.starts_with(kIdKey)) return {};
  const auto end = text.find('"', kIdKey.size());
  if (end == std::string_view::npos) return {};
  std::string reply = "{\"type\":\"reply\",\"id\":\"";
  reply += text.substr(kIdKey.size(), end - kIdKey.size());
  reply += "\",\"status\":\"ok\"";
  if (text.find("\"verb\":\"hello\"") != std::string_view::npos) {
    reply += ",\"result\":{\"app\":\"bench\",\"protocol\":1,\"subprotocol\":\"quarlo-control.v1\"}";
  }
  reply += '}';
  return reply;
}

class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<Ws>(std::move(socket));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kSubprotocol); }));
    auto [aec] = co_await ws->async_accept(kTuple);
    if (aec) co_return;
    auto box = std::make_shared<Outbox>(ws->get_executor());
    asio::co_spawn(ws->get_executor(), drain(ws, box), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      const auto data = buffer.cdata();
      std::string reply = reply_for(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (!reply.empty()) box->push(std::move(reply));
    }
    box->close();
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Ours

Json target() { return Json{{"channel", "ch-1"}}; }

ControlClient connect_ours(unsigned short port) {
  ClientConfig config;
  config.url = "ws://127.0.0.1:" + std::to_string(port) + "/control/ws";
  config.app = "bench";
  config.token = "bench";
  config.reply_timeout = std::chrono::seconds(60);
  auto connected = asio::co_spawn(asio::make_strand(Runtime::get().io()),
                                  [config]() -> asio::awaitable<std::optional<ControlClient>> {
                                    auto c = co_await ControlClient::connect(config);
                                    if (!c) die("connect: " + c.error().message());
                                    co_return std::move(*c);
                                  }(),
                                  asio::use_future)
                       .get();
  return std::move(*connected);
}

std::vector<double> ours_sequential(const ControlClient& client, int count) {
  auto body = [](ControlClient c, int n) -> asio::awaitable<std::vector<double>> {
    std::vector<double> samples;
    samples.reserve(n);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto r = co_await c.command("answer", "sip", target(), Json::object());
      samples.push_back(micros(Clock::now() - t0));
      if (!r) die("command: " + r.error().message());
    }
    co_return samples;
  };
  return asio::co_spawn(asio::make_strand(Runtime::get().io()), body(client, count), asio::use_future).get();
}

// `window` tasks, each sending its share of `total` commands one after the other.
double ours_pipelined(const ControlClient& client, int total, int window) {
  struct Done {
    std::atomic<int> left;
    std::promise<void> all;
  };
  auto done = std::make_shared<Done>();
  done->left = window;
  auto worker = [](ControlClient c, int n, std::shared_ptr<Done> d) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto r = co_await c.command("answer", "sip", target(), Json::object());
      if (!r) die("command: " + r.error().message());
    }
    if (d->left.fetch_sub(1) == 1) d->all.set_value();
  };
  auto finished = done->all.get_future();
  const auto t0 = Clock::now();
  for (int w = 0; w < window; ++w) {
    const int n = total / window + (w < total % window ? 1 : 0);
    asio::co_spawn(asio::make_strand(Runtime::get().io()), worker(client, n, done), asio::detached);
  }
  finished.get();
  return total / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// The floor

class FloorClient {
 public:
  explicit FloorClient(unsigned short port)
      : ws_(std::make_shared<Ws>(strand_)), box_(std::make_shared<Outbox>(strand_)) {
    asio::co_spawn(strand_, connect(port), asio::use_future).get();
  }
  ~FloorClient() {
    asio::co_spawn(strand_, close(), asio::use_future).get();
  }

  // `count` commands one after the other; the time of each from sending to its reply.
  std::vector<double> sequential(int count) {
    std::vector<double> samples;
    samples.reserve(count);
    exchange(count, 1, &samples);
    return samples;
  }
  double pipelined(int total, int window) {
    const auto t0 = Clock::now();
    exchange(total, window, nullptr);
    return total / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Asks the peer to push `calls` calls of `per_call` events each (bench/peer.py's "bench_push":
  // a StasisStart, the events, a StasisEnd per call) and reads every frame of them, each parsed
  // and its channel looked up in a plain map of live calls. Returns the seconds from the command
  // to the last frame.
  double events(int calls, int per_call) {
    auto x = std::make_shared<Exchange>();
    x->events_left = static_cast<long>(calls) * (per_call + 2);
    auto finished = x->finished.get_future();
    const auto t0 = Clock::now();
    asio::post(strand_, [this, x, calls, per_call] {
      exchange_ = x;
      Json args = {{"calls", calls}, {"events_per_call", per_call}, {"end", true},
                   {"tag", "f" + std::to_string(next_id_)}};
      auto text = CommandFrame{"c-" + std::to_string(next_id_++), std::string("bench"), "bench_push", nullptr,
                               std::move(args)}
                      .encode();
      box_->push(std::move(*text));
    });
    finished.get();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  // One measured exchange. The read loop sends the next command as soon as a reply frees a place
  // in the window, so no wake-up of any other task sits in the loop.
  struct Exchange {
    int total = 0;
    int window = 0;
    int sent = 0;
    int done = 0;
    std::vector<double>* samples = nullptr;
    std::promise<void> finished;
    long events_left = 0;  // event frames still to come in an events exchange
  };

  void exchange(int total, int window, std::vector<double>* samples) {
    // Shared with the strand, which keeps it until the next exchange: the promise outlives the
    // read loop's set_value.
    auto x = std::make_shared<Exchange>(total, window, 0, 0, samples);
    auto finished = x->finished.get_future();
    asio::post(strand_, [this, x] {
      exchange_ = x;
      fill();
    });
    finished.get();
  }

  asio::awaitable<void> connect(unsigned short port) {
    auto& lowest = beast::get_lowest_layer(*ws_);
    auto [cec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) die("floor connect: " + cec.message());
    lowest.socket().set_option(tcp::no_delay(true));
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer bench");
      req.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    auto [hec] = co_await ws_->async_handshake("127.0.0.1:" + std::to_string(port), "/control/ws", kTuple);
    if (hec) die("floor handshake: " + hec.message());
    asio::co_spawn(strand_, drain(ws_, box_), asio::detached);
    asio::co_spawn(strand_, read_loop(), asio::detached);
  }

  asio::awaitable<void> close() {
    box_->close();
    co_await ws_->async_close(websocket::close_code::normal, kTuple);
  }

  void fill() {
    Exchange& x = *exchange_;
    while (x.sent < x.total && static_cast<int>(pending_.size()) < x.window) {
      std::string id = "c-" + std::to_string(next_id_++);
      auto text = CommandFrame{id, std::string("sip"), "answer", target(), Json::object()}.encode();
      pending_.emplace(std::move(id), Clock::now());
      box_->push(std::move(*text));
      ++x.sent;
    }
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_->async_read(buffer, kTuple);
      if (ec) co_return;
      const auto data = buffer.cdata();
      auto reply = parse_json(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (!reply || !reply->is_object()) continue;
      if (const auto type = reply->find("type"); type != reply->end() && *type == "event") {
        on_event(*reply);
        continue;
      }
      const auto id = reply->find("id");
      const auto status = reply->find("status");
      if (id == reply->end() || !id->is_string() || status == reply->end() || *status != "ok") continue;
      const auto it = pending_.find(id->get_ref<const std::string&>());
      if (it == pending_.end()) continue;  // (the ok reply of an events exchange's push, too)
      Exchange& x = *exchange_;
      if (x.samples) x.samples->push_back(micros(Clock::now() - it->second));
      pending_.erase(it);
      if (++x.done == x.total) {
        x.finished.set_value();
      } else {
        fill();
      }
    }
  }

  // What a client does with a pushed event at the least: finds its call by channel (opened by
  // StasisStart, closed by StasisEnd) and counts it there.
  void on_event(const Json& event) {
    const auto name = event.find("event");
    const auto channel = event.find("channel");
    if (name == event.end() || channel == event.end() || !channel->is_string()) return;
    const auto& id = channel->get_ref<const std::string&>();
    if (*name == "StasisStart") {
      calls_.emplace(id, 0);
    } else if (auto it = calls_.find(id); it != calls_.end()) {
      ++it->second;
      if (*name == "StasisEnd") calls_.erase(it);
    }
    Exchange& x = *exchange_;
    if (--x.events_left == 0) x.finished.set_value();
  }

  // Everything of the floor runs on one strand of the runtime, on the same threads as ours.
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(Runtime::get().io());
  std::shared_ptr<Ws> ws_;
  std::shared_ptr<Outbox> box_;
  std::shared_ptr<Exchange> exchange_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, Clock::time_point> pending_;
  std::unordered_map<std::string, int> calls_;  // live calls of an events exchange, by channel
};

// ---------------------------------------------------------------------------------------------

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[i];
}

void row(const char* name, double ours, double floor) {
  std::printf("%-32s %12.1f %12.1f %10.2f\n", name, ours, floor, ours / floor);
}

// CPU time of the whole process, every thread, in microseconds.
double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The floor client alone against an external peer; one line of JSON.
int floor_only(unsigned short port, int sequential, int pipelined, int calls, int per_call) {
  double med = 0, p99 = 0, rate_100 = 0, rate_10000 = 0, cpu_rtt = 0, cpu_100 = 0, cpu_10000 = 0;
  double rate_ev = 0, cpu_ev = 0;
  {
    FloorClient floor(port);
    floor.sequential(std::min(2000, sequential));
    double c0 = process_cpu_us();
    const auto rtt = floor.sequential(sequential);
    cpu_rtt = (process_cpu_us() - c0) / sequential;
    med = percentile(rtt, 0.5);
    p99 = percentile(rtt, 0.99);
    floor.pipelined(std::min(pipelined, 10000), 100);
    c0 = process_cpu_us();
    rate_100 = floor.pipelined(pipelined, 100);
    cpu_100 = (process_cpu_us() - c0) / pipelined;
    const int many = std::max(pipelined, 10000);
    c0 = process_cpu_us();
    rate_10000 = floor.pipelined(many, 10000);
    cpu_10000 = (process_cpu_us() - c0) / many;
    // Counted as the events scenario counts them: each call's events and its StasisEnd (its
    // StasisStart is read too, but as the call's arrival).
    floor.events(std::min(calls, 100), per_call);
    const double ops = static_cast<double>(calls) * (per_call + 1);
    c0 = process_cpu_us();
    rate_ev = ops / floor.events(calls, per_call);
    cpu_ev = (process_cpu_us() - c0) / ops;
  }
  std::printf("{\"rtt_med\": %.2f, \"rtt_p99\": %.2f, \"rate_100\": %.0f, \"rate_10000\": %.0f, "
              "\"rate_ev\": %.0f, \"cpu_rtt\": %.3f, \"cpu_100\": %.3f, \"cpu_10000\": %.3f, "
              "\"cpu_ev\": %.3f, \"workers\": %u}\n",
              med, p99, rate_100, rate_10000, rate_ev, cpu_rtt, cpu_100, cpu_10000, cpu_ev,
              Runtime::get().workers());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: session_bench [sequential] [pipelined]\n"
      "       session_bench --peer PORT [sequential] [pipelined] [calls events_per_call]";
  int peer_port = 0;
  int arg = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--peer") {
    if (argc < 3) die(kUsage);
    peer_port = std::atoi(argv[2]);
    if (peer_port < 1 || peer_port > 65535) die(kUsage);
    arg = 3;
  }
  const int sequential = argc > arg ? std::atoi(argv[arg]) : 20000;
  const int pipelined = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 200000;
  const int calls = argc > arg + 2 ? std::atoi(argv[arg + 2]) : 1000;
  const int per_call = argc > arg + 3 ? std::atoi(argv[arg + 3]) : 10;
  if (sequential < 1 || pipelined < 1 || calls < 1 || per_call < 0) die(kUsage);
  if (peer_port != 0) {
    return floor_only(static_cast<unsigned short>(peer_port), sequential, pipelined, calls, per_call);
  }

  EchoPeer peer;
  auto ours = connect_ours(peer.port());
  FloorClient floor(peer.port());

  // Warm both paths up: connections, allocators, the runtime's threads.
  ours_sequential(ours, 2000);
  floor.sequential(2000);

  const auto ours_rtt = ours_sequential(ours, sequential);
  const auto floor_rtt = floor.sequential(sequential);

  std::printf("%d sequential commands, %d pipelined per figure, %u runtime workers\n\n", sequential, pipelined,
              Runtime::get().workers());
  std::printf("%-32s %12s %12s %10s\n", "", "ours", "floor", "ours/floor");
  row("round trip, median (us)", percentile(ours_rtt, 0.5), percentile(floor_rtt, 0.5));
  row("round trip, p99 (us)", percentile(ours_rtt, 0.99), percentile(floor_rtt, 0.99));
  for (const int window : {1, 100, 10000}) {
    const int total = window == 1 ? std::min(pipelined, sequential) : std::max(pipelined, window);
    const double o = ours_pipelined(ours, total, window);
    const double f = floor.pipelined(total, window);
    const std::string name = "commands/s, " + std::to_string(window) + " in flight";
    row(name.c_str(), o, f);
  }
  ours.shutdown();
  return 0;
}
