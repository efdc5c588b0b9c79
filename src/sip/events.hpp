// What the call router hands upwards: one event of a call (`CallEvent`, read from the call's own
// queue) or one application-level event that names no channel (`AppEvent`). Both carry the same
// three fields and are built the same way.
#pragma once

#include "proto/frames.hpp"
#include "proto/json.hpp"
#include "proto/sip_event.hpp"

namespace quarlo::sip {

// One event delivered to a call's queue.
struct CallEvent {
  EventFrame frame;  // the frame as received, but for its payload, which moves to `payload`
  SipEvent kind;     // the frame's name classified; an unknown name is carried as received
  Json payload;      // the frame's payload (null when the frame has none)

  // Classifies the name and moves the payload out of the frame. Cannot fail.
  static CallEvent from_frame(EventFrame frame);
  // The same for a frame whose name is classified already.
  static CallEvent from_frame(EventFrame frame, SipEvent kind);
};

// One application-level event: a frame other than "StasisStart"/"StasisEnd" that names no channel.
struct AppEvent {
  EventFrame frame;
  SipEvent kind;
  Json payload;

  static AppEvent from_frame(EventFrame frame);
  static AppEvent from_frame(EventFrame frame, SipEvent kind);
};

}  // namespace quarlo::sip
