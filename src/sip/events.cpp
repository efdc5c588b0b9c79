#include "sip/events.hpp"

#include <utility>

namespace quarlo::sip {

namespace {

template <typename Event>
Event event_from(EventFrame frame, SipEvent kind) {
  Json payload = std::move(frame.payload);
  return Event{std::move(frame), std::move(kind), std::move(payload)};
}

}  // namespace

CallEvent CallEvent::from_frame(EventFrame frame) {
  SipEvent kind = frame.sip_kind();
  return event_from<CallEvent>(std::move(frame), std::move(kind));
}

CallEvent CallEvent::from_frame(EventFrame frame, SipEvent kind) {
  return event_from<CallEvent>(std::move(frame), std::move(kind));
}

AppEvent AppEvent::from_frame(EventFrame frame) {
  SipEvent kind = frame.sip_kind();
  return event_from<AppEvent>(std::move(frame), std::move(kind));
}

AppEvent AppEvent::from_frame(EventFrame frame, SipEvent kind) {
  return event_from<AppEvent>(std::move(frame), std::move(kind));
}

}  // namespace quarlo::sip
