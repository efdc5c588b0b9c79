/*
 * Tests that the originate builders write exact JSON text from a destination, a media plan and
 * options, and that replies read back into Originated and OriginatedGroup. They also check that
 * check_originate turns a loose OriginateArgs into either a refusal or the same wire form. The
 * expected texts list keys alphabetically, and expect_wire compares each dump with that text
 * exactly. The check tests start every case from a fresh to_uri() or to_aor() base, so one case's
 * change never reaches another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>

#include "wire_case.hpp"

#include "sip/originate.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

using Anchored = OriginateMedia::Anchored;
using Sdp = OriginateMedia::Sdp;
using Body = OriginateMedia::Body;

// Each plan variant writes only its own keys. Anchored writes media:true, plus profile and ws_uri
// when set. Sdp writes sdp. Body writes body and content_type even when body is the empty string.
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

// A repeated header name keeps its last value, so X-A 1 then 2 is written as "X-A":"2". The
// largest unsigned 64-bit timeout comes out as the same digits, with no rounding. Privacy and
// refresher are written as lowercase words.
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

// originate_aor_args writes aor in place of to. Strategy and total_timeout are written only when
// given, and a total_timeout of 0 still counts as given.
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

// Matching lowercases the text and then compares whole words. "B2BUA" becomes b2bua, while a
// trailing space, the empty string and the prefix "b2b" are all refused.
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

// Only string values are taken from the reply. A null or number field stays empty and extra keys
// are ignored. A reply that is not an object, or whose channel is not a string, falls back to the
// asked channel.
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

// total_timeout is kept only as a non-negative integer, so 30.0 and -1 are dropped while
// 18446744073709551615 is kept. A branch that gives only leg_id is left out, and a branches object
// instead of an array yields no branches.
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

// ---- The checks of an originate --------------------------------------------------------------

namespace quarlo::sip {
namespace {

// This is the smallest accepted form, with one destination (to) and one plan (media).
OriginateArgs to_uri() {
  OriginateArgs a;
  a.channel = "out-1";
  a.to = "sip:bob@x";
  a.media = true;
  return a;
}

// Swaps the destination to aor and keeps the anchored media plan.
OriginateArgs to_aor() {
  OriginateArgs a = to_uri();
  a.to.reset();
  a.aor = "sip:alice@x";
  return a;
}

// The same refusal covers every clash between plans, including content_type set next to anything
// but body.
constexpr std::string_view kOnePlan =
    "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)";

// Each case sets off one refusal, and the paired cases show which check runs first. The
// destination comes before the ring fields and the plan, and the plan comes before privacy. In
// "bad strategy" the input holds a real newline, and the refusal quotes it escaped as \n.
TEST(CheckOriginate, RefusalsInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(OriginateArgs&)> change;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"neither destination", [](OriginateArgs& a) { a.to.reset(); }, "originate needs exactly one of to= and aor="},
      {"both destinations", [](OriginateArgs& a) { a.aor = "sip:a@x"; }, "originate needs exactly one of to= and aor="},
      {"strategy with to", [](OriginateArgs& a) { a.strategy = "parallel"; },
       "originate strategy and total_timeout go with aor=, not to"},
      {"total_timeout with to", [](OriginateArgs& a) { a.total_timeout = 0; },
       "originate strategy and total_timeout go with aor=, not to"},
      {"bad strategy", [](OriginateArgs& a) { a.to.reset(), a.aor = "sip:a@x", a.strategy = "rr\n"; },
       R"(originate strategy must be "parallel" or "sequential", not "rr\n")"},
      // The destination is checked before the media plan.
      {"destination first", [](OriginateArgs& a) { a.to.reset(), a.media = false; },
       "originate needs exactly one of to= and aor="},
      {"no plan", [](OriginateArgs& a) { a.media = false; },
       "originate needs a media plan: media=True (quarlo anchors the leg), sdp=... or body=..."},
      {"media and sdp", [](OriginateArgs& a) { a.sdp = "v=0"; }, kOnePlan},
      {"media and body", [](OriginateArgs& a) { a.body = "x"; }, kOnePlan},
      {"media and content_type", [](OriginateArgs& a) { a.content_type = "text/plain"; }, kOnePlan},
      {"sdp and body", [](OriginateArgs& a) { a.media = false, a.sdp = "v=0", a.body = "x"; }, kOnePlan},
      {"sdp and content_type", [](OriginateArgs& a) { a.media = false, a.sdp = "v=0", a.content_type = "t"; },
       kOnePlan},
      {"profile without media", [](OriginateArgs& a) { a.media = false, a.sdp = "v=0", a.profile = "hd"; },
       "originate profile and ws_uri go with media=True, where quarlo anchors the leg"},
      {"ws_uri without media", [](OriginateArgs& a) { a.media = false, a.body = "x", a.ws_uri = "ws://m"; },
       "originate profile and ws_uri go with media=True, where quarlo anchors the leg"},
      // The media plan is checked before the privacy setting.
      {"plan before privacy", [](OriginateArgs& a) { a.sdp = "v=0", a.privacy = "none"; }, kOnePlan},
      {"privacy", [](OriginateArgs& a) { a.privacy = "Allowed"; },
       R"(originate privacy must be "allowed" or "restricted", not "Allowed")"},
  };
  // Rebuilding from to_uri() each time keeps one case's change out of the next.
  for (const auto& c : cases) {
    OriginateArgs a = to_uri();
    c.change(a);
    auto checked = check_originate(std::move(a));
    ASSERT_FALSE(checked) << c.name;
    // Refusals are compared as exact text, so a change in wording or quoting fails here.
    EXPECT_EQ(checked.error(), c.refusal) << c.name;
  }
}

// Accepted forms are normalised as they are written. "SEQUENTIAL" becomes "sequential", and a body
// without content_type gets application/sdp. from_uri goes out as "from". Unlike strategy, privacy
// is matched case-sensitively, as the "Allowed" refusal above shows.
TEST(CheckOriginate, AcceptedForms) {
  struct Case {
    std::string_view name;
    OriginateArgs args;
    std::string_view wire;
  };
  OriginateArgs aor_ring = to_aor();
  aor_ring.strategy = "SEQUENTIAL";
  aor_ring.total_timeout = 30;
  OriginateArgs body = to_uri();
  body.media = false;
  body.body = "hello";
  OriginateArgs typed_body = body;
  typed_body.content_type = "text/plain";
  OriginateArgs sdp = to_uri();
  sdp.media = false;
  sdp.sdp = "v=0";
  OriginateArgs options = to_uri();
  options.profile = "hd";
  options.from_uri = "sip:me@x";
  options.privacy = "restricted";
  options.timeout = 20;
  options.on_lost = "hangup";
  const Case cases[] = {
      {"to, anchored", to_uri(), R"({"channel":"out-1","media":true,"to":"sip:bob@x"})"},
      {"aor", to_aor(), R"({"aor":"sip:alice@x","channel":"out-1","media":true})"},
      {"aor with ring", aor_ring,
       R"({"aor":"sip:alice@x","channel":"out-1","media":true,"strategy":"sequential","total_timeout":30})"},
      {"body, default type", body,
       R"({"body":"hello","channel":"out-1","content_type":"application/sdp","to":"sip:bob@x"})"},
      {"body, own type", typed_body,
       R"({"body":"hello","channel":"out-1","content_type":"text/plain","to":"sip:bob@x"})"},
      {"sdp", sdp, R"({"channel":"out-1","sdp":"v=0","to":"sip:bob@x"})"},
      {"options", options,
       R"({"channel":"out-1","from":"sip:me@x","media":true,"on_lost":"hangup","privacy":"restricted",)"
       R"("profile":"hd","timeout":20,"to":"sip:bob@x"})"},
  };
  for (const auto& c : cases) {
    auto checked = check_originate(c.args);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    // to_aor() reports the aor destination exactly when the input held aor.
    EXPECT_EQ(checked->to_aor(), c.args.aor.has_value()) << c.name;
    EXPECT_EQ(checked->args().dump(), c.wire) << c.name;
  }
}

TEST(SessionTimerWords, KeysAndRefreshers) {
  EXPECT_EQ(session_timer_key("expires"), SessionTimerKey::Expires);
  EXPECT_EQ(session_timer_key("min_se"), SessionTimerKey::MinSe);
  EXPECT_EQ(session_timer_key("refresher"), SessionTimerKey::Refresher);
  const std::pair<std::string_view, std::string_view> refused_keys[] = {
      {"Expires", R"(session_timer takes expires, min_se and refresher, not "Expires")"},
      {"", R"(session_timer takes expires, min_se and refresher, not "")"},
      {"x\u200b", R"(session_timer takes expires, min_se and refresher, not "x\u{200b}")"},
  };
  for (const auto& [key, refusal] : refused_keys) EXPECT_EQ(session_timer_key(key).error(), refusal);
  EXPECT_EQ(session_refresher_of("B2BUA"), SessionRefresher::B2bua);
  EXPECT_EQ(session_refresher_of("uac"), SessionRefresher::Uac);
  EXPECT_EQ(session_refresher_of("proxy").error(),
            R"(session_timer refresher must be "uac", "uas" or "b2bua", not "proxy")");
}

}  // namespace
}  // namespace quarlo::sip
