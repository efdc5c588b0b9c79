#include "proto/log.hpp"

namespace quarlo::log {

namespace {

struct Installed {
  Sink sink;
};

// The current sink. Readers take a reference under the atomic, so a sink replaced while a record
// is being written stays alive until that record is done. Never destroyed: the runtime's threads
// are never joined and may still write a record while static destructors run at exit.
std::atomic<std::shared_ptr<const Installed>>& sink_slot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const Installed>>();
  return *slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
  }
  return "?";
}

void set_sink(Sink sink, Level min_level) {
  if (!sink) {
    detail::g_min_level.store(100, std::memory_order_relaxed);
    sink_slot().store(nullptr);
    return;
  }
  sink_slot().store(std::make_shared<const Installed>(Installed{std::move(sink)}));
  detail::g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

namespace detail {

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const std::shared_ptr<const Installed> installed = sink_slot().load();
  if (!installed) return;
  installed->sink(Record{target, level, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace detail

const std::string* Capture::Entry::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

Capture::Capture() {
  set_sink([state = state_](const Record& r) {
    Entry e{std::string(r.target), r.level, std::string(r.message), {}};
    for (const Field& f : r.fields) e.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(state->mutex);
    state->entries.push_back(std::move(e));
  });
}

Capture::~Capture() { set_sink(nullptr); }

std::vector<Capture::Entry> Capture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::vector<Capture::Entry> Capture::with_message(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Entry> out;
  for (const auto& e : state_->entries) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace quarlo::log
