// parse_json against arbitrary bytes.
//
// Properties:
//  - it agrees with the underlying parser: whatever that parser refuses is refused, whatever it
//    accepts within the depth limit is accepted with the same value, and anything nested deeper
//    than the limit is refused (before the parser builds a value, so no recursive walk ever sees
//    it). The one planned difference: that parser stops at a NUL byte as if the text ended there,
//    and parse_json refuses any text holding one;
//  - an accepted value writes (dump_json never fails for it) and reads back as an equal value,
//    and writing that again gives the same text;
//  - the limit is exact: an accepted value wrapped up to the limit is accepted, one level more
//    is refused;
//  - read_inbound agrees with it: it fails where parse_json fails, and classifies the frame as
//    decoding parse_json's value by its "type" does (the frame, or the decoding's error);
//  - quoted() always gives one printable literal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "proto/frames.hpp"
#include "proto/json.hpp"

namespace {

using quarlo::Json;
using quarlo::kMaxJsonDepth;

// Nesting depth of a value, walked without recursion: the reference parser may hand back values
// far deeper than the limit.
int depth_of(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    const int inner = d + 1;
    if (inner > deepest) deepest = inner;
    for (const auto& child : *v) todo.emplace_back(&child, inner);
  }
  return deepest;
}

void check_quoted(std::string_view text) {
  const std::string q = quarlo::quoted(text);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (const unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

void check_inbound(std::string_view text, const Json* value) {
  const auto inbound = quarlo::read_inbound(text);
  FUZZ_CHECK(inbound.has_value() == (value != nullptr));
  if (!inbound) return;
  using Unusable = quarlo::UnusableFrame;
  const Json* type = value->is_object() && value->contains("type") ? &(*value)["type"] : nullptr;
  const std::string name = type && type->is_string() ? type->get<std::string>() : "";
  if (name == "event") {
    const auto reference = quarlo::EventFrame::decode(*value);
    if (reference) {
      FUZZ_CHECK(std::get<quarlo::EventFrame>(*inbound) == *reference);
    } else {
      FUZZ_CHECK(std::get<Unusable>(*inbound) == (Unusable{Unusable::Why::BadEvent, reference.error()}));
    }
  } else if (name == "reply") {
    const auto reference = quarlo::ReplyFrame::decode(*value);
    if (reference) {
      FUZZ_CHECK(std::get<quarlo::ReplyFrame>(*inbound) == *reference);
    } else {
      FUZZ_CHECK(std::get<Unusable>(*inbound) == (Unusable{Unusable::Why::BadReply, reference.error()}));
    }
  } else {
    const auto expected = name.empty() ? std::nullopt : std::optional<std::string>(name);
    FUZZ_CHECK(std::get<Unusable>(*inbound) == (Unusable{Unusable::Why::UnknownType, expected}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_quoted(text);

  const auto ours = quarlo::parse_json(text);
  check_inbound(text, ours ? &*ours : nullptr);
  if (text.find('\0') != std::string_view::npos || !Json::accept(text)) {
    FUZZ_CHECK(!ours);
    return 0;
  }
  const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!reference.is_discarded());
  const int depth = depth_of(reference);
  if (depth > kMaxJsonDepth) {
    FUZZ_CHECK(!ours);
    return 0;
  }
  FUZZ_CHECK(ours);
  FUZZ_CHECK(*ours == reference);

  const auto written = quarlo::dump_json(*ours);
  FUZZ_CHECK(written);
  const auto again = quarlo::parse_json(*written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *ours);
  const auto rewritten = quarlo::dump_json(*again);
  FUZZ_CHECK(rewritten && *rewritten == *written);

  // Wrapping is cheap only for small values; the fuzzer finds plenty of those.
  if (written->size() <= 4096) {
    const auto room = static_cast<std::size_t>(kMaxJsonDepth - depth);
    const std::string at_limit = std::string(room, '[') + *written + std::string(room, ']');
    const auto full = quarlo::parse_json(at_limit);
    FUZZ_CHECK(full);
    FUZZ_CHECK(depth_of(*full) == kMaxJsonDepth);
    FUZZ_CHECK(!quarlo::parse_json("[" + at_limit + "]"));
    FUZZ_CHECK(!quarlo::parse_json("{\"k\":" + at_limit + "}"));
  }
  return 0;
}
