// Routing throughput and memory per live call of the call router.
//
//   route_bench [calls] [events]
//
// Opens `calls` live calls (default 10,000) on one facade, then pushes `events` event frames
// (default 2,000,000) round-robin over them through handle_event, from one thread and then from
// two threads feeding disjoint halves of the calls. Frames are built before the clock starts and
// the queues are drained between batches with the clock stopped, so the figures are the router's
// own cost: classification, the route lookup under the lock, the event copy and the queue push.
// Memory per call is the heap growth (and the RSS growth) while opening the calls, with every
// handle held and every queue empty.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sip/facade.hpp"

namespace {

using namespace quarlo;
using namespace quarlo::sip;
using Clock = std::chrono::steady_clock;

class NullTransport final : public CommandTransport {
 public:
  void start_command(std::string, std::optional<std::string>, Json, Json, ReplyHandler done) override {
    done(std::unexpected(ControlError::closed()));
  }
};

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

std::string channel_name(std::size_t i) { return "chan-" + std::to_string(1000000 + i) + "-pbx01"; }

EventFrame event_for(const std::string& channel, std::size_t n) {
  EventFrame f;
  f.event = "ChannelDtmfReceived";
  f.channel = channel;
  f.payload = Json{{"digit", std::to_string(n % 10)}, {"duration_ms", 120}};
  return f;
}

void drain(std::vector<Call>& calls) {
  for (auto& call : calls) {
    while (call.inner()->events.try_receive()) {
    }
  }
}

// Feeds `total` events over calls [first, first + count) in batches; returns the seconds spent
// inside handle_event.
double feed(SipFacade& facade, const std::shared_ptr<CommandTransport>& transport,
            const std::vector<std::string>& channels, std::size_t first, std::size_t count, std::size_t total,
            std::vector<Call>* drain_calls) {
  constexpr std::size_t kBatch = 100'000;
  double seconds = 0;
  std::vector<EventFrame> batch;
  batch.reserve(kBatch);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kBatch, total - done);
    batch.clear();
    for (std::size_t i = 0; i < n; ++i) batch.push_back(event_for(channels[first + (done + i) % count], done + i));
    const auto begin = Clock::now();
    for (auto& f : batch) facade.handle_event(std::move(f), transport);
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    if (drain_calls) drain(*drain_calls);
    done += n;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const std::size_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;

  auto facade = SipFacade::make();
  auto stream = facade->attach_stream();
  std::shared_ptr<CommandTransport> transport = std::make_shared<NullTransport>();
  std::vector<std::string> channels;
  for (std::size_t i = 0; i < calls; ++i) channels.push_back(channel_name(i));
  std::vector<Call> live;
  live.reserve(calls);

  malloc_trim(0);
  const std::size_t heap_before = heap_bytes();
  const std::size_t rss_before = rss_bytes();
  for (std::size_t i = 0; i < calls; ++i) {
    EventFrame f;
    f.event = "StasisStart";
    f.channel = channels[i];
    f.call_id = "call-" + std::to_string(i);
    f.sip_call_id = std::to_string(i) + "-3c7a9e@10.0.0.1";
    f.app = "bench";
    f.payload = Json{{"caller", "sip:+4930123456@carrier.example"}, {"callee", "sip:100@pbx.example"}};
    facade->handle_event(std::move(f), transport);
    live.push_back(std::move(*stream.try_receive()));
  }
  const std::size_t heap_after = heap_bytes();
  const std::size_t rss_after = rss_bytes();

  std::printf("live calls: %zu (routes %zu)\n", calls, facade->route_count());
  std::printf("memory per live call: %.0f bytes heap, %.0f bytes RSS (handle held, queue empty)\n",
              double(heap_after - heap_before) / double(calls), double(rss_after - rss_before) / double(calls));

  // Warm-up, then one feeder.
  feed(*facade, transport, channels, 0, calls, std::min<std::size_t>(events, 200'000), &live);
  const double one = feed(*facade, transport, channels, 0, calls, events, &live);
  std::printf("1 feeder:  %zu events in %.3f s = %.2f M events/s (%.0f ns/event)\n", events, one,
              double(events) / one / 1e6, one * 1e9 / double(events));

  // Two feeders on disjoint halves; each drains nothing while the other runs, so drain afterwards.
  const std::size_t half = calls / 2;
  const std::size_t per_thread = std::min<std::size_t>(events / 2, half * 20);
  double seconds[2] = {0, 0};
  const auto wall_begin = Clock::now();
  std::thread second([&] { seconds[1] = feed(*facade, transport, channels, half, calls - half, per_thread, nullptr); });
  seconds[0] = feed(*facade, transport, channels, 0, half, per_thread, nullptr);
  second.join();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_begin).count();
  drain(live);
  const double busiest = std::max(seconds[0], seconds[1]);
  std::printf("2 feeders: %zu events, %.2f M events/s aggregate (inside handle_event; %.2f s wall incl. frame building)\n",
              2 * per_thread, double(2 * per_thread) / busiest / 1e6, wall);
  return 0;
}
