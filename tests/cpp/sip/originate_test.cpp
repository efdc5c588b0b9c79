#include <gtest/gtest.h>

#include "wire_case.hpp"

#include "sip/originate.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

using Anchored = OriginateMedia::Anchored;
using Sdp = OriginateMedia::Sdp;
using Body = OriginateMedia::Body;

TEST(OriginateArgs, MediaPlans) {
  expect_wire({
      {originate_args("ch-1", "sip:a@x", Anchored{}, {}),
       R"({"channel":"ch-1","media":true,"to":"sip:a@x"})"},
      {originate_args("ch-1", "sip:a@x", Anchored{.profile = "webrtc", .ws_uri = "wss://m/x"}, {}),
       R"({"channel":"ch-1","media":true,"profile":"webrtc","to":"sip:a@x","ws_uri":"wss://m/x"})"},
      {originate_args("ch-1", "sip:a@x", Sdp{.offer = "v=0\r\n"}, {}),
       R"({"channel":"ch-1","sdp":"v=0\r\n","to":"sip:a@x"})"},
      {originate_args("ch-1", "sip:a@x", Body{.body = "", .content_type = "application/sdp"}, {}),
       R"({"body":"","channel":"ch-1","content_type":"application/sdp","to":"sip:a@x"})"},
  });
}

TEST(OriginateArgs, Options) {
  expect_wire({
      {originate_args("ch-1", "sip:a@x", Anchored{},
                      {.from = "sip:me@x",
                       .from_display = "Me",
                       .to_display = "You",
                       .next_hop = "sip:edge",
                       .p_asserted_identity = "sip:+1@x",
                       .on_lost = "hangup",
                       .privacy = Privacy::Restricted,
                       .timeout = 18446744073709551615u,
                       .headers = {{"X-A", "1"}, {"X-A", "2"}},
                       .vars = {{"k", "v"}},
                       .session_timer = SessionTimer{.expires = 1800,
                                                     .min_se = 90,
                                                     .refresher = SessionRefresher::B2bua}}),
       R"({"channel":"ch-1","from":"sip:me@x","from_display":"Me","headers":{"X-A":"2"},)"
       R"("media":true,"next_hop":"sip:edge","on_lost":"hangup","p_asserted_identity":"sip:+1@x",)"
       R"("privacy":"restricted","session_timer":{"expires":1800,"min_se":90,"refresher":"b2bua"},)"
       R"("timeout":18446744073709551615,"to":"sip:a@x","to_display":"You","vars":{"k":"v"}})"},
      // Empty lists write nothing; a session timer with no parts is still written.
      {originate_args("ch-1", "sip:a@x", Anchored{},
                      {.privacy = Privacy::Allowed, .timeout = 0, .session_timer = SessionTimer{}}),
       R"({"channel":"ch-1","media":true,"privacy":"allowed","session_timer":{},"timeout":0,)"
       R"("to":"sip:a@x"})"},
      {originate_args("ch-1", "sip:a@x", Anchored{},
                      {.session_timer = SessionTimer{.refresher = SessionRefresher::Uas}}),
       R"({"channel":"ch-1","media":true,"session_timer":{"refresher":"uas"},"to":"sip:a@x"})"},
  });
}

TEST(OriginateAorArgs, AddsTheRing) {
  expect_wire({
      {originate_aor_args("ch-1", "alice", Anchored{}, {}, {}),
       R"({"aor":"alice","channel":"ch-1","media":true})"},
      {originate_aor_args("ch-1", "alice", Sdp{.offer = "o"}, {.from = "sip:me@x"},
                          {.strategy = DialStrategy::Sequential, .total_timeout = 0}),
       R"({"aor":"alice","channel":"ch-1","from":"sip:me@x","sdp":"o","strategy":"sequential",)"
       R"("total_timeout":0})"},
      {originate_aor_args("ch-1", "alice", Anchored{}, {}, {.strategy = DialStrategy::Parallel}),
       R"({"aor":"alice","channel":"ch-1","media":true,"strategy":"parallel"})"},
  });
}

TEST(SessionRefresher, FromNameLowersThenMatchesExactly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"uac", "uac"}, {"UAC", "uac"}, {"Uas", "uas"}, {"B2BUA", "b2bua"},
      {"uac ", std::nullopt}, {"", std::nullopt}, {"b2b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SessionRefresher::from_name(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->wire_name(), *c.want);
    }
  }
}

TEST(Originated, ReadsTheReply) {
  struct Case {
    std::string_view result;
    Originated want;
  };
  const Case cases[] = {
      {R"({"channel":"ch-7","call_id":"c-1","sip_call_id":"abc@x","extra":1})",
       {.channel = "ch-7", .call_id = "c-1", .sip_call_id = "abc@x"}},
      {R"({"call_id":null,"sip_call_id":5})", {.channel = "asked"}},
      {R"({"channel":1})", {.channel = "asked"}},
      {R"([])", {.channel = "asked"}},
      {R"(null)", {.channel = "asked"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Originated::from_reply(parse(c.result), "asked") == c.want) << c.result;
  }
}

TEST(OriginatedGroup, ReadsTheReply) {
  struct Case {
    std::string_view result;
    OriginatedGroup want;
  };
  const Case cases[] = {
      {R"({"channel":"ch-7","group_id":"g-1","aor":"alice","strategy":"parallel",)"
       R"("total_timeout":30,"branches":[{"leg_id":"l-1","leg_sip_call_id":"s-1","target":"t",)"
       R"("aor":"alice"},{"leg_id":"l-2"}]})",
       {.channel = "ch-7",
        .group_id = "g-1",
        .aor = "alice",
        .strategy = "parallel",
        .total_timeout = 30,
        .branches = {{"l-1", "s-1", "t", "alice"}}}},
      {R"({"total_timeout":30.0})", {.channel = "asked"}},
      {R"({"total_timeout":-1,"group_id":1,"aor":null,"strategy":true,"branches":{}})",
       {.channel = "asked"}},
      {R"({"total_timeout":18446744073709551615})",
       {.channel = "asked", .total_timeout = 18446744073709551615u}},
      {R"("x")", {.channel = "asked"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(OriginatedGroup::from_reply(parse(c.result), "asked") == c.want) << c.result;
  }
}

}  // namespace
}  // namespace quarlo::sip
