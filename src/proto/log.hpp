// The logging facade: records with a target, a level, a fixed message and named fields.
//
// No sink is installed by default and then nothing is formatted: QUARLO_LOG checks one atomic
// before it evaluates any field. An application (or a test) installs a sink to see records.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3 };

std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` for records at `min_level` and above; an empty sink removes it. A record that is
// being emitted while the sink changes goes to the old or the new sink, never to a freed one.
void set_sink(Sink sink, Level min_level = Level::Trace);

namespace detail {
inline std::atomic<int> g_min_level{100};  // above every level: no sink
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// Targets of the connection layer.
inline constexpr std::string_view kSessionTarget = "quarlo_control_client::session";
inline constexpr std::string_view kClientTarget = "quarlo_control_client::client";
inline constexpr std::string_view kServerTarget = "quarlo_control_client::server";

// A sink that keeps every record, for tests. Installs itself; removes itself when destroyed.
class Capture {
 public:
  struct Entry {
    std::string target;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of field `name`, or nullptr.
    const std::string* field(std::string_view name) const;
  };

  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  // The records whose message is `message`.
  std::vector<Entry> with_message(std::string_view message) const;
  void clear();

 private:
  // Shared with the installed sink, so a record still being written by another thread after the
  // capture is gone lands in live memory.
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarlo::log

// QUARLO_LOG(Level::Warn, kSessionTarget, "control: ...", {"error", text}, ...)
// The fields are evaluated only when a sink wants the level.
#define QUARLO_LOG(level, target, message, ...)                                        \
  do {                                                                                  \
    if (::quarlo::log::enabled(level)) {                                                \
      ::quarlo::log::detail::emit(level, target, message, {__VA_ARGS__});               \
    }                                                                                   \
  } while (0)
