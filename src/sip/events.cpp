#include "sip/events.hpp"

#include <utility>

namespace quarlo::sip {

namespace {

template <typename Event>
Event event_from(EventFrame frame) {
  SipEvent kind = frame.sip_kind();
  Json payload = std::move(frame.payload);
  return Event{std::move(frame), std::move(kind), std::move(payload)};
}

}  // namespace

CallEvent CallEvent::from_frame(EventFrame frame) { return event_from<CallEvent>(std::move(frame)); }

AppEvent AppEvent::from_frame(EventFrame frame) { return event_from<AppEvent>(std::move(frame)); }

}  // namespace quarlo::sip
