// The inbound side of a session against arbitrary text: each input is a run of text messages,
// one per line, handed to dispatch_text one after the other, as the reader task would.
//
// Every input gets a fresh session core with two commands waiting ("c-1" and "c-2", the first two
// ids of a fresh counter), so replies can complete them, and a fresh call router behind the event
// sink, with a new-call queue and an application-event handler attached, so events go where a
// client's would: StasisStart opens a call, later frames for its channel go to its queue,
// StasisEnd closes it, frames without a channel go to the handler. A log sink wants every level,
// so every record's fields are built.
//
// Properties: nothing throws or crashes; a command completes only with its reply (never Closed or
// a time-out before the session closes), each exactly once; closing the session completes the rest
// with Closed; afterwards no work is left behind and nothing leaks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "check.hpp"
#include "control/session.hpp"
#include "proto/log.hpp"
#include "sip/facade.hpp"

namespace {

using namespace quarlo;

constexpr int kWaiting = 2;

std::size_t g_log_bytes = 0;

// Shared by every input; each one leaves it without work.
asio::io_context& io() {
  static asio::io_context context;
  return context;
}

void run_ready() {
  io().restart();
  io().poll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_sink(
      [](const log::Record& r) {
        g_log_bytes += r.target.size() + r.message.size();
        for (const auto& f : r.fields) g_log_bytes += f.name.size() + f.value.size();
      },
      log::Level::Trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto [outbound, written] = AsyncQueue<OutboundFrame>::make();
  auto core = std::make_shared<SessionCore>(make_id_counter(), std::move(outbound),
                                            std::chrono::seconds(60), Event());

  std::optional<CommandResult> results[kWaiting];
  int completions = 0;
  for (auto& slot : results) {
    core->start_command("answer", "sip", Json{{"channel", "ch-1"}}, Json::object(),
                        [&slot, &completions](CommandResult r) {
                          FUZZ_CHECK(!slot);
                          slot = std::move(r);
                          ++completions;
                        });
  }
  run_ready();
  FUZZ_CHECK(core->pending_count() == kWaiting);
  for (int i = 0; i < kWaiting; ++i) FUZZ_CHECK(written.try_receive().has_value());

  auto router = sip::SipFacade::make();
  auto calls = router->attach_stream();
  int app_events = 0;
  router->set_app_handler([&app_events](sip::AppEvent event) {
    FUZZ_CHECK(!event.frame.channel);
    ++app_events;
  });
  int events = 0;
  const EventSink sink = [&](EventFrame frame) {
    ++events;
    router->handle_event(std::move(frame), core);
  };

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    dispatch_text(input.substr(start, end - start), *core, sink);
    start = end + 1;
  }
  run_ready();

  FUZZ_CHECK(app_events <= events);
  FUZZ_CHECK(completions + static_cast<int>(core->pending_count()) == kWaiting);
  for (const auto& r : results) {
    if (r && !*r) {
      FUZZ_CHECK(r->error().kind() == ControlErrorKind::Rejected);
      FUZZ_CHECK(!r->error().message().empty());
    }
  }
  while (auto call = calls.try_receive()) FUZZ_CHECK(call->transport() == core);

  core->mark_closed();
  run_ready();
  FUZZ_CHECK(completions == kWaiting);
  FUZZ_CHECK(core->pending_count() == 0);
  // Nothing was written but the item that wakes the writer to stop.
  auto wake = written.try_receive();
  FUZZ_CHECK(wake && wake->text.empty());
  FUZZ_CHECK(!written.try_receive());

  router.reset();
  core.reset();
  run_ready();
  FUZZ_CHECK(io().stopped());
  return 0;
}
