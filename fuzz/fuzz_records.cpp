// Every reader of inbound records against arbitrary JSON: the frame readers (reply with its error
// body, event), the session-level results (hello, resync and its channel snapshots), the dial
// branch payload, the reply readers of the verb families, and the readers of single wire words
// (error codes, frame types, event names).
//
// The input is parsed once; each reader then sees the whole value and each of its direct members,
// since most of them read something nested in a frame ("result", "payload", "error").
//
// Properties: no reader throws or crashes; a refusal always says why; a record that reads and
// has a writer writes back to a value that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "control/session.hpp"
#include "proto/control_error.hpp"
#include "proto/frames.hpp"
#include "proto/json.hpp"
#include "proto/sip_event.hpp"
#include "sip/basic.hpp"
#include "sip/dial.hpp"
#include "sip/events.hpp"
#include "sip/media.hpp"
#include "sip/originate.hpp"
#include "sip/wire.hpp"

namespace {

using namespace quarlo;

template <typename T>
void check_refusal(const Decoded<T>& d) {
  if (!d) FUZZ_CHECK(!d.error().empty());
}

void read_reply(const Json& v) {
  auto reply = ReplyFrame::decode(v);
  check_refusal(reply);
  if (!reply) return;
  if (reply->error) FUZZ_CHECK(code_from_wire(wire_spelling(reply->error->code)) == reply->error->code);
  const CommandResult result = reply_to_result(std::move(*reply));
  if (!result) {
    FUZZ_CHECK(result.error().kind() == ControlErrorKind::Rejected);
    FUZZ_CHECK(!result.error().message().empty());
  }
}

void read_event(const Json& v) {
  auto event = EventFrame::decode(v);
  check_refusal(event);
  if (!event) return;
  FUZZ_CHECK(event->sip_kind().name() == event->event);
  const auto call_event = sip::CallEvent::from_frame(*event);
  FUZZ_CHECK(call_event.payload == event->payload);
  const auto app_event = sip::AppEvent::from_frame(std::move(*event));
  FUZZ_CHECK(app_event.kind == call_event.kind);
}

void read_snapshot(const Json& v) {
  auto snapshot = ChannelSnapshot::decode(v);
  check_refusal(snapshot);
  if (!snapshot) return;
  const auto back = ChannelSnapshot::decode(snapshot->to_json());
  FUZZ_CHECK(back && *back == *snapshot);
}

void read_session_results(const Json& v) {
  auto hello = HelloResult::decode(v);
  check_refusal(hello);

  auto resync = ResyncResult::decode(v);
  check_refusal(resync);
  if (resync) {
    for (const auto& channel : resync->channels) {
      const auto back = ChannelSnapshot::decode(channel.to_json());
      FUZZ_CHECK(back && *back == channel);
    }
  }
  read_snapshot(v);
}

void read_branch(const Json& v) {
  auto branch = DialBranchPayload::decode(v);
  check_refusal(branch);
  if (!branch) return;
  const auto back = DialBranchPayload::decode(branch->to_json());
  FUZZ_CHECK(back && *back == *branch);
}

void read_verb_replies(const Json& v) {
  constexpr std::string_view kOwn = "ch-own";
  const auto dialing = sip::Dialing::from_reply(v, kOwn);
  FUZZ_CHECK(v.is_object() || (dialing.channel == kOwn && dialing.branches.empty()));
  if (dialing.ringback) {
    FUZZ_CHECK(sip::Ringback::from_json(dialing.ringback->to_json()) == dialing.ringback);
  }
  const auto group = sip::OriginatedGroup::from_reply(v, kOwn);
  FUZZ_CHECK(group.branches == dialing.branches);
  const auto originated = sip::Originated::from_reply(v, kOwn);
  FUZZ_CHECK(originated.channel == group.channel);
  const auto recording = sip::Recording::from_reply(v, kOwn);
  FUZZ_CHECK(recording.channel == group.channel);
  (void)sip::string_value(v);
  (void)sip::unsigned_member<std::uint8_t>(v, "timeout");
  (void)sip::unsigned_member<std::uint16_t>(v, "code");
  if (auto ringback = sip::Ringback::from_json(v)) {
    FUZZ_CHECK(sip::Ringback::from_json(ringback->to_json()) == ringback);
  }
}

void read_words(const Json& v) {
  if (!v.is_string()) return;
  const auto& text = v.get_ref<const std::string&>();
  if (auto code = code_from_wire(text)) FUZZ_CHECK(wire_spelling(*code) == text);
  if (auto type = frame_type_from_wire(text)) FUZZ_CHECK(wire_spelling(*type) == text);
  FUZZ_CHECK(SipEvent::classify(text).name() == text);
  if (auto strategy = sip::DialStrategy::from_name(text)) {
    FUZZ_CHECK(sip::equals_ignoring_ascii_case(strategy->wire_name(), text));
  }
}

void read_all(const Json& v) {
  read_reply(v);
  read_event(v);
  read_session_results(v);
  read_branch(v);
  read_verb_replies(v);
  read_words(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  read_all(*value);
  if (value->is_structured()) {
    for (const auto& member : *value) read_all(member);
  }
  return 0;
}
