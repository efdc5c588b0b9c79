#include <cmath>
#include <gtest/gtest.h>

#include "proto/frames.hpp"

namespace quarlo {
namespace {

Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

TEST(CommandFrame, WritesKeysInWireOrder) {
  struct Case {
    CommandFrame frame;
    std::string_view text;
  };
  const Case cases[] = {
      {{.id = "c-1", .module = std::nullopt, .verb = "hello", .target = nullptr,
        .args = Json{{"app", "demo"}, {"protocol", 1}}},
       R"({"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"demo","protocol":1}})"},
      {{.id = "c-2", .module = std::nullopt, .verb = "describe", .target = nullptr, .args = nullptr},
       R"({"id":"c-2","type":"command","verb":"describe","target":null,"args":null})"},
      {{.id = "c-3", .module = "sip", .verb = "answer", .target = Json{{"channel", "ch-1"}}, .args = Json::object()},
       R"({"id":"c-3","type":"command","module":"sip","verb":"answer","target":{"channel":"ch-1"},"args":{}})"},
      // Nested objects are written with sorted keys.
      {{.id = "c-4", .module = std::nullopt, .verb = "x",
        .target = Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}, .args = nullptr},
       R"({"id":"c-4","type":"command","verb":"x","target":{"a":{"b":3,"y":2},"z":1},"args":null})"},
  };
  for (const auto& c : cases) {
    auto text = c.frame.encode();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(CommandFrame, EscapesOnlyWhatJsonRequires) {
  const std::string tricky = std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + "\x7f" + "é€😀";
  auto text = CommandFrame{.id = "c-1", .module = std::nullopt, .verb = "v", .target = Json(tricky), .args = nullptr}
                  .encode();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"id\":\"c-1\",\"type\":\"command\",\"verb\":\"v\",\"target\":"
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f" "é€😀\",\"args\":null}");
}

TEST(CommandFrame, InvalidUtf8FailsToEncode) {
  auto text = CommandFrame{.id = "c-1", .module = std::nullopt, .verb = "v", .target = Json(std::string("\xff")),
                           .args = nullptr}
                  .encode();
  EXPECT_FALSE(text.has_value());
}

TEST(ReplyFrame, Decodes) {
  auto ok = ReplyFrame::decode(parse(R"({"id":"c-3","type":"reply","status":"ok"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "c-3");
  EXPECT_EQ(ok->status, ReplyStatus::Ok);
  EXPECT_FALSE(ok->result);
  EXPECT_FALSE(ok->error);

  auto null_result = ReplyFrame::decode(parse(R"({"id":"c-3","type":"reply","status":"ok","result":null,"error":null})"));
  ASSERT_TRUE(null_result);
  EXPECT_FALSE(null_result->result);
  EXPECT_FALSE(null_result->error);

  auto err = ReplyFrame::decode(parse(
      R"({"status":"error","id":"c-9","type":"reply","error":{"code":"invalid_state","message":"m","details":{"x":1}},"extra":1})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, ReplyStatus::Error);
  ASSERT_TRUE(err->error);
  EXPECT_EQ(*err->error, (ReplyError{ControlErrorCode::InvalidState, "m"}));

  // The last of a repeated key wins.
  auto repeated = ReplyFrame::decode(parse(R"({"id":"c-1","id":"c-2","type":"reply","status":"ok","result":[1]})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->id, "c-2");
  EXPECT_EQ(repeated->result, Json::parse("[1]"));
}

TEST(ReplyFrame, RefusesBadRecords) {
  struct Case {
    std::string_view text;
    std::string_view mentions;
  };
  const Case cases[] = {
      {R"({"type":"reply","status":"ok"})", "`id`"},
      {R"({"id":3,"type":"reply","status":"ok"})", "`id`"},
      {R"({"id":null,"type":"reply","status":"ok"})", "`id`"},
      {R"({"id":"c-1","type":"reply","status":"OK"})", "`OK`"},
      {R"({"id":"c-1","type":"Reply","status":"ok"})", "`Reply`"},
      {R"({"id":"c-1","type":"reply"})", "`status`"},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"teapot","message":"x"}})", "`teapot`"},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found"}})", "`message`"},
      {R"({"id":"c-1","type":"reply","status":"error","error":"boom"})", "error"},
      {R"([1,2])", "reply"},
  };
  for (const auto& c : cases) {
    auto r = ReplyFrame::decode(parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(EventFrame, Decodes) {
  auto minimal = EventFrame::decode(parse(R"({"type":"event","event":"StasisStart"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->event, "StasisStart");
  EXPECT_FALSE(minimal->channel || minimal->app || minimal->call_id || minimal->sip_call_id);
  EXPECT_TRUE(minimal->payload.is_null());
  EXPECT_EQ(minimal->sip_kind(), SipEvent::named(SipEvent::Kind::StasisStart));

  auto full = EventFrame::decode(parse(
      R"({"type":"event","event":"X","channel":"ch","app":"a","call_id":"c","sip_call_id":"s","payload":[1,{"b":2}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->channel, "ch");
  EXPECT_EQ(full->app, "a");
  EXPECT_EQ(full->call_id, "c");
  EXPECT_EQ(full->sip_call_id, "s");
  EXPECT_EQ(full->payload, Json::parse(R"([1,{"b":2}])"));

  auto nulls = EventFrame::decode(parse(R"({"type":"event","event":"X","channel":null,"app":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->channel);

  for (std::string_view bad : {R"({"type":"event"})", R"({"type":"event","event":"X","channel":5})",
                               R"({"type":"event","event":null})", R"({"event":"X"})"}) {
    EXPECT_FALSE(EventFrame::decode(parse(bad))) << bad;
  }
}

TEST(HelloResult, ReadsProtocolAsUnsigned32) {
  auto ok = HelloResult::decode(parse(R"({"app":"demo","protocol":7,"subprotocol":"quarlo-control.v1"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->protocol, 7u);
  EXPECT_TRUE(HelloResult::decode(parse(R"({"app":"a","protocol":4294967295,"subprotocol":"s"})")));
  for (std::string_view bad : {
           R"({"app":"a","protocol":1})",
           R"({"app":"a","protocol":-1,"subprotocol":"s"})",
           R"({"app":"a","protocol":1.5,"subprotocol":"s"})",
           R"({"app":"a","protocol":4294967296,"subprotocol":"s"})",
           R"({"app":"a","protocol":"1","subprotocol":"s"})",
           R"({"protocol":1,"subprotocol":"s"})",
       }) {
    EXPECT_FALSE(HelloResult::decode(parse(bad))) << bad;
  }
  auto missing = HelloResult::decode(parse(R"({"app":"a","protocol":1})"));
  EXPECT_EQ(missing.error(), "missing field `subprotocol`");
}

TEST(ChannelSnapshot, DefaultsAndRoundTrip) {
  auto only_channel = ChannelSnapshot::decode(parse(R"({"channel":"ch-1"})"));
  ASSERT_TRUE(only_channel);
  EXPECT_EQ(*only_channel, (ChannelSnapshot{"ch-1", "", "", "", {}}));
  EXPECT_EQ(only_channel->to_json().dump(),
            R"({"call_id":"","channel":"ch-1","sip_call_id":"","state":"","vars":{}})");

  auto full = ChannelSnapshot::decode(
      parse(R"({"channel":"c","call_id":"i","sip_call_id":"s","state":"Up","vars":{"b":"2","a":"1"}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->to_json().dump(),
            R"({"call_id":"i","channel":"c","sip_call_id":"s","state":"Up","vars":{"a":"1","b":"2"}})");

  for (std::string_view bad : {R"({"channel":"c","vars":{"a":1}})", R"({"channel":"c","state":null})",
                               R"({"channel":"c","vars":null})", R"({"call_id":"x"})"}) {
    EXPECT_FALSE(ChannelSnapshot::decode(parse(bad))) << bad;
  }
}

TEST(ResyncResult, ReadsChannelsInOrder) {
  auto empty = ResyncResult::decode(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());
  auto two = ResyncResult::decode(parse(R"({"channels":[{"channel":"b"},{"channel":"a"}]})"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->channels.size(), 2u);
  EXPECT_EQ(two->channels[0].channel, "b");
  EXPECT_EQ(two->channels[1].channel, "a");
  EXPECT_FALSE(ResyncResult::decode(parse(R"({"channels":null})")));
  EXPECT_FALSE(ResyncResult::decode(parse(R"({"channels":[{"channel":"a"},{"state":"x"}]})")));
}

TEST(DialBranchPayload, ReadsAndWrites) {
  auto b = DialBranchPayload::decode(parse(R"({"leg_id":"l","leg_sip_call_id":"s","target":"t"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_json().dump(), R"({"leg_id":"l","leg_sip_call_id":"s","target":"t"})");
  auto with_aor = DialBranchPayload::decode(parse(R"({"leg_id":"l","leg_sip_call_id":"s","target":"t","aor":"a"})"));
  ASSERT_TRUE(with_aor);
  EXPECT_EQ(with_aor->to_json().dump(), R"({"aor":"a","leg_id":"l","leg_sip_call_id":"s","target":"t"})");
  EXPECT_FALSE(DialBranchPayload::decode(parse(R"({"leg_sip_call_id":"s","target":"t"})")));
  EXPECT_FALSE(DialBranchPayload::decode(parse(R"({"leg_id":1,"leg_sip_call_id":"s","target":"t"})")));
}

TEST(ControlErrorCode, SpellingsRoundTrip) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"unauthorized", "Unauthorized"},     {"forbidden", "Forbidden"},
      {"not_found", "NotFound"},            {"bad_request", "BadRequest"},
      {"conflict", "Conflict"},             {"invalid_state", "InvalidState"},
      {"rate_limited", "RateLimited"},      {"originate_denied", "OriginateDenied"},
      {"unsupported_verb", "UnsupportedVerb"}, {"unsupported_version", "UnsupportedVersion"},
      {"protocol_error", "ProtocolError"},  {"unavailable", "Unavailable"},
  };
  for (const auto& [wire, name] : table) {
    auto code = code_from_wire(wire);
    ASSERT_TRUE(code) << wire;
    EXPECT_EQ(wire_spelling(*code), wire);
    EXPECT_EQ(name_of(*code), name);
  }
  EXPECT_FALSE(code_from_wire("NotFound"));
  EXPECT_FALSE(code_from_wire("Not_found"));
}

TEST(Json, RefusesDeepNestingButAcceptsTheLimit) {
  const int limit = kMaxJsonDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_FALSE(parse_json(deep));
  // Hostile: a million opening brackets never reach the parser.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '{')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"" + "\"]"));
  EXPECT_FALSE(parse_json("{\"a\":"));
}

TEST(Json, ReadsWhatTheReferenceParserReadsAndRefusesWhatItRefuses) {
  // Long strings and keys with escapes arrive from the reader in parts.
  const std::string long_escaped = "\"" + std::string(5000, 'x') + "\\n\\u00e9" + std::string(5000, 'y') + "\"";
  const std::string texts[] = {
      R"({"type":"event","event":"ChannelDtmfReceived","channel":"b-1","payload":{"digit":"1"}})",
      R"({"b":1,"a":[true,false,null,{"c":[]}],"a":2})",  // a repeated key keeps its last value
      "0", "-0", "-0.0", "7", "-7", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1.5", "1e2", "1E-2",
      "0.1000000000000000055511151231257827", "1e-400", "1e400", "-1e400",
      R"("\u00e9\ud83d\ude00\t\"\\\/")", R"("\ud800")", R"("\udc00x")", "\"\xff\"", "\"\xed\xa0\x80\"",
      "\xEF\xBB\xBF[1]", " \t\r\n[1] \n", "[1,]", "[01]", "{\"a\" 1}", "{\"a\":1}x", "-", "", "tru", "[1]]",
      "{" + long_escaped + ":" + long_escaped + "}", "[" + long_escaped + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto ours = parse_json(text);
    const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(static_cast<bool>(ours), !reference.is_discarded()) << (ours ? "" : ours.error());
    if (!ours) continue;
    EXPECT_EQ(*ours, reference);
    EXPECT_EQ(ours->dump(), reference.dump());
    if (reference.is_number()) {  // the same kind of number, not only an equal one
      EXPECT_EQ(ours->type(), reference.type());
      EXPECT_EQ(std::signbit(ours->get<double>()), std::signbit(reference.get<double>()));
    }
  }
  auto refused = parse_json("[1,]");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("at offset 3"), std::string::npos) << refused.error();
}

// read_inbound classifies a frame once: the event or reply that decoding parse_json's value by
// its "type" makes, or why there is none, whether the frame took the short way or not.
TEST(ReadInbound, AgreesWithDecodingTheParsedValue) {
  enum Read { Event, Reply, Unusable };
  using Why = UnusableFrame::Why;
  // Long strings and keys with escapes arrive from the reader in parts.
  const std::string long_channel = std::string(3000, 'c') + "\\n";
  const std::string long_key = std::string(3000, 'k') + "\\n";
  struct Case {
    std::string text;
    Read read;
  };
  const Case cases[] = {
      {R"({"type":"event","event":"ChannelDtmfReceived","channel":"b-1","payload":{"digit":"1"}})", Event},
      {R"({"payload":{"caller":"100","n":3},"sip_call_id":"s","call_id":"c","app":"a","channel":"b-1",)"
       R"("event":"StasisStart","type":"event","extra":[{"type":"x"}],"id":"i","status":"s"})", Event},
      {R"({"type":"event","event":"E"})", Event},
      {"{\"type\":\"event\",\"event\":\"E\",\"channel\":\"" + long_channel + "\"}", Event},
      {"{\"type\":\"event\",\"event\":\"E\",\"" + long_key + "\":\"v\"}", Event},
      // A repeated key keeps its last value, whether a string or not.
      {R"({"type":"event","event":"E","channel":5,"channel":"b-2"})", Event},
      {R"({"type":"event","event":"E","channel":"b-2","channel":{"x":1}})", Unusable},
      {R"({"type":"reply","type":"event","event":"E"})", Event},
      {R"({"type":"event","type":"reply","event":"E"})", Unusable},
      // Null reads as absent, a number is refused: both the way decoding says.
      {R"({"type":"event","event":"E","payload":null,"channel":null})", Event},
      {R"({"type":"event","event":"E","channel":5})", Unusable},
      {R"({"type":"event","channel":"b-1"})", Unusable},
      {R"({"type":"reply","id":"c-1","status":"ok","result":{"type":"event","event":"E"}})", Reply},
      {R"({"status":"error","id":"c-2","type":"reply","result":null,"channel":"b-1"})", Reply},
      {R"({"type":"reply","id":"c-3","status":"ok","error":null,"result":[1]})", Reply},
      // A reply's error goes the long way, which may refuse it.
      {R"({"type":"reply","id":"c-4","status":"error","error":{"code":"not_found","message":"m"}})", Reply},
      {R"({"type":"reply","id":"c-5","status":"error","error":{"code":7}})", Unusable},
      {R"({"type":"reply","id":"c-6","status":"maybe"})", Unusable},
      {R"({"type":"reply","id":7,"status":"ok"})", Unusable},
      {R"({"type":"reply","status":"ok"})", Unusable},
      {R"({"type":"command","event":"E"})", Unusable},
      {R"({"type":7,"event":"E"})", Unusable},
      {R"(["type","event"])", Unusable},
      {R"("event")", Unusable},
      {"{}", Unusable},
      {R"({"type":"event","event":"E",)", Unusable},
  };
  for (const auto& [text, read] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto value = parse_json(text);
    const auto inbound = read_inbound(text);
    ASSERT_EQ(inbound.has_value(), value.has_value());
    if (!value) {
      EXPECT_EQ(inbound.error(), value.error());
      continue;
    }
    ASSERT_EQ(inbound->index(), static_cast<std::size_t>(read));
    const Json* type = value->is_object() && value->contains("type") ? &(*value)["type"] : nullptr;
    const std::string name = type && type->is_string() ? type->get<std::string>() : "";
    if (name == "event") {
      const auto reference = EventFrame::decode(*value);
      if (reference) {
        EXPECT_EQ(std::get<EventFrame>(*inbound), *reference);
      } else {
        EXPECT_EQ(std::get<UnusableFrame>(*inbound), (UnusableFrame{Why::BadEvent, reference.error()}));
      }
    } else if (name == "reply") {
      const auto reference = ReplyFrame::decode(*value);
      if (reference) {
        EXPECT_EQ(std::get<ReplyFrame>(*inbound), *reference);
      } else {
        EXPECT_EQ(std::get<UnusableFrame>(*inbound), (UnusableFrame{Why::BadReply, reference.error()}));
      }
    } else {
      const auto expected = name.empty() ? std::nullopt : std::optional<std::string>(name);
      EXPECT_EQ(std::get<UnusableFrame>(*inbound), (UnusableFrame{Why::UnknownType, expected}));
    }
  }
}

TEST(Json, RefusesNulBytes) {
  using namespace std::string_view_literals;
  // A NUL must not end the text early: what follows it is part of the frame.
  EXPECT_FALSE(parse_json("[1]\0"sv));
  EXPECT_FALSE(parse_json("{\"id\":\"c-1\",\"type\":\"reply\",\"status\":\"ok\"}\0{\"x\""sv));
  EXPECT_FALSE(parse_json("\0"sv));
  EXPECT_FALSE(parse_json("[\"a\0b\"]"sv));
  auto refused = parse_json("1\0 2"sv);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "NUL byte at offset 1");
  // Escaped, it is an ordinary character.
  auto escaped = parse_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(Quoted, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quoted("ws://h/x"), "\"ws://h/x\"");
  EXPECT_EQ(quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quoted("é"), "\"é\"");
}

}  // namespace
}  // namespace quarlo
