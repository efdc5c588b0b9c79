#include "python/futures/retire.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "control/runtime.hpp"

namespace quarlo::python {

namespace {

constexpr std::size_t kBatch = 256;

struct Retired {
  std::vector<Json> values;
  std::vector<sip::CallEvent> events;
  std::vector<sip::Call> calls;

  bool empty() const noexcept { return values.empty() && events.empty() && calls.empty(); }

  void flush() {
    if (empty()) return;
    asio::post(Runtime::get().io(),
               [values = std::move(values), events = std::move(events), calls = std::move(calls)] {});
    values.clear();  // moved-from: made valid and empty again
    events.clear();
    calls.clear();
  }

  // Whatever is left when the thread ends is freed right here.
};

thread_local Retired t_retired;

}  // namespace

void retire(Json&& value) {
  if (value.is_null() || value.is_boolean() || value.is_number()) return;  // nothing on the heap
  t_retired.values.push_back(std::move(value));
  if (t_retired.values.size() >= kBatch) t_retired.flush();
}

void retire(sip::CallEvent&& event) {
  t_retired.events.push_back(std::move(event));
  if (t_retired.events.size() >= kBatch) t_retired.flush();
}

void retire(sip::Call&& call) {
  t_retired.calls.push_back(std::move(call));
  t_retired.flush();
}

void flush_retired() { t_retired.flush(); }

}  // namespace quarlo::python
