// Reading inbound frames: time and heap allocations per frame, for the frames the events and
// command benchmarks carry, read the way the session reads them (read_inbound) side by side with
// the two-step reading (parse_json, then EventFrame::decode or ReplyFrame::decode).
//
//   frame_bench [rounds]
//
// Each reading runs `rounds` times per frame (default 1,000,000), on one thread, the two readings
// alternating in blocks so that a slow spell of the machine hits both alike. CPU time is the
// thread's own (CLOCK_THREAD_CPUTIME_ID).
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "proto/frames.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Every allocation of the program is counted.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quarlo;

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The two-step reading: the whole value, then the frame decoded from it.
bool read_in_two_steps(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return false;
  const std::string& type = (*value)["type"].get_ref<const std::string&>();
  if (type == "event") return EventFrame::decode(std::move(*value)).has_value();
  return ReplyFrame::decode(std::move(*value)).has_value();
}

// The session's reading.
bool read_as_the_session_does(std::string_view text) {
  auto frame = read_inbound(text);
  return frame && !std::holds_alternative<UnusableFrame>(*frame);
}

struct Figures {
  double cpu_ns = 0;
  long allocations = 0;
};

template <typename Read>
void run_block(Read read, std::string_view text, long count, Figures& into) {
  const long allocations = g_allocations.load(std::memory_order_relaxed);
  const double start = thread_cpu_ns();
  for (long i = 0; i < count; ++i) {
    if (!read(text)) {
      std::fprintf(stderr, "frame_bench: a frame failed to read: %.*s\n", static_cast<int>(text.size()), text.data());
      std::exit(1);
    }
  }
  into.cpu_ns += thread_cpu_ns() - start;
  into.allocations += g_allocations.load(std::memory_order_relaxed) - allocations;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: frame_bench [rounds]\n");
    return 2;
  }
  const struct {
    const char* name;
    std::string_view text;
  } frames[] = {
      {"ChannelDtmfReceived", R"({"channel":"b0-417","event":"ChannelDtmfReceived","payload":{"digit":"3"},"type":"event"})"},
      {"StasisStart",
       R"({"app":"bench","call_id":"call-b0-417","channel":"b0-417","event":"StasisStart","payload":{"caller":"100","n":417},"sip_call_id":"sip-b0-417","type":"event"})"},
      {"reply", R"({"id":"c-1234","result":null,"status":"ok","type":"reply"})"},
      {"reply with a result", R"({"id":"c-1235","result":{"value":"x-1"},"status":"ok","type":"reply"})"},
  };
  constexpr long kBlocks = 20;
  const long per_block = (rounds + kBlocks - 1) / kBlocks;
  std::printf("%-22s %28s %28s\n", "frame", "parse_json + decode", "read_inbound");
  for (const auto& frame : frames) {
    Figures two_steps;
    Figures session;
    for (long b = 0; b < kBlocks; ++b) {
      run_block(read_in_two_steps, frame.text, per_block, two_steps);
      run_block(read_as_the_session_does, frame.text, per_block, session);
    }
    const double n = static_cast<double>(per_block * kBlocks);
    std::printf("%-22s %12.0f ns %6.1f allocs %12.0f ns %6.1f allocs\n", frame.name, two_steps.cpu_ns / n,
                static_cast<double>(two_steps.allocations) / n, session.cpu_ns / n,
                static_cast<double>(session.allocations) / n);
  }
  return 0;
}
