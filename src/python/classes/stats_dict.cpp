#include "python/classes/stats_dict.hpp"

#include <cstdint>
#include <string_view>

#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// Sets d[key] = n. False with an exception set.
bool set_count(PyObject* d, const char* key, std::uint64_t n) {
  Ref value(PyLong_FromUnsignedLongLong(n));
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

bool set_dict(PyObject* d, const char* key, const Ref& value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

}  // namespace

PyObject* stats_dict(const ControlStats* stats, const sip::SipFacade* facade, bool client) {
  const ControlStats none;
  const ControlStats& c = stats != nullptr ? *stats : none;
  const sip::SipFacade::EventStats events = facade != nullptr ? facade->event_stats() : sip::SipFacade::EventStats{};
  const std::uint64_t live_calls = facade != nullptr ? facade->route_count() : 0;

  Ref out(PyDict_New());
  Ref rejected(PyDict_New());
  Ref dropped(PyDict_New());
  if (!out || !rejected || !dropped) return nullptr;
  // Rejections by the server's error code, only the codes seen.
  for (std::size_t i = 0; i < kControlErrorCodeCount; ++i) {
    const std::uint64_t n = ControlStats::read(c.replies_rejected[i]);
    if (n == 0) continue;
    const std::string_view code = wire_spelling(static_cast<ControlErrorCode>(i));
    Ref key(PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
    Ref value(PyLong_FromUnsignedLongLong(n));
    if (!key || !value || PyDict_SetItem(rejected.get(), key.get(), value.get()) < 0) return nullptr;
  }
  const bool ok =
      set_count(dropped.get(), "unknown_channel", events.dropped_unknown_channel) &&
      set_count(dropped.get(), "call_gone", events.dropped_call_gone) &&
      set_count(dropped.get(), "no_handler", events.dropped_no_handler) &&
      set_count(dropped.get(), "malformed", events.dropped_malformed + ControlStats::read(c.frames_dropped)) &&
      set_count(out.get(), "commands_sent", ControlStats::read(c.commands_sent)) &&
      set_count(out.get(), "replies_ok", ControlStats::read(c.replies_ok)) &&
      set_dict(out.get(), "replies_rejected", rejected) &&
      set_count(out.get(), "replies_timed_out", ControlStats::read(c.replies_timed_out)) &&
      set_count(out.get(), "commands_failed", ControlStats::read(c.commands_failed)) &&
      set_count(out.get(), "events_delivered", events.delivered) && set_dict(out.get(), "events_dropped", dropped) &&
      (!client || set_count(out.get(), "reconnects", ControlStats::read(c.reconnects))) &&
      set_count(out.get(), "live_calls", live_calls) &&
      set_count(out.get(), "deepest_event_queue", events.deepest_queue);
  if (!ok) return nullptr;
  return out.release();
}

}  // namespace quarlo::python
