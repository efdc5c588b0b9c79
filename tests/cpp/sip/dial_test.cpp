#include <gtest/gtest.h>

#include "wire_case.hpp"

#include "sip/dial.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

TEST(DialStrategy, FromNameIgnoresAsciiCaseOnly) {
  struct Case {
    std::string_view text;
    std::optional<DialStrategy::Value> want;
  };
  const Case cases[] = {
      {"parallel", DialStrategy::Parallel},
      {"PARALLEL", DialStrategy::Parallel},
      {"Sequential", DialStrategy::Sequential},
      {"", std::nullopt},
      {"parallel ", std::nullopt},
      {"serial", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DialStrategy::from_name(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(DialStrategy::Value(*got), *c.want) << c.text;
    }
  }
  EXPECT_EQ(DialStrategy(DialStrategy::Sequential).wire_name(), "sequential");
}

TEST(DialTarget, BareStringOnlyForAUriWithNothingElse) {
  using Uri = DialTarget::Uri;
  using Aor = DialTarget::Aor;
  expect_wire({
      {DialTarget(Uri{.uri = "sip:a@x"}).to_json(), R"("sip:a@x")"},
      {DialTarget(Uri{.uri = "sip:a@x", .to = "sip:b@x"}).to_json(),
       R"({"to":"sip:b@x","uri":"sip:a@x"})"},
      {DialTarget(Uri{.uri = "sip:a@x", .next_hop = "sip:edge:5060"}).to_json(),
       R"({"next_hop":"sip:edge:5060","uri":"sip:a@x"})"},
      // A later header with the same name replaces the earlier one; names keep their case.
      {DialTarget(Uri{.uri = "sip:a@x", .headers = {{"X-A", "1"}, {"x-b", "3"}, {"X-A", "2"}}})
           .to_json(),
       R"({"headers":{"X-A":"2","x-b":"3"},"uri":"sip:a@x"})"},
      {DialTarget(Aor{.aor = "alice"}).to_json(), R"({"aor":"alice"})"},
      {DialTarget(Aor{.aor = "alice", .headers = {{"X-A", "1"}}, .to = "sip:al@x"}).to_json(),
       R"({"aor":"alice","headers":{"X-A":"1"},"to":"sip:al@x"})"},
  });
}

TEST(DialArgs, OptionsAddOnlyWhatIsGiven) {
  const std::vector<DialTarget> one = {DialTarget::Uri{.uri = "sip:a@x"}};
  expect_wire({
      {dial_args(one, {}), R"({"targets":["sip:a@x"]})"},
      {dial_args({}, {}), R"({"targets":[]})"},
      {dial_args({DialTarget::Uri{.uri = "sip:a@x"}, DialTarget::Aor{.aor = "bob"}},
                 {.strategy = DialStrategy::Parallel, .timeout = 0}),
       R"({"strategy":"parallel","targets":["sip:a@x",{"aor":"bob"}],"timeout":0})"},
      {dial_args(one,
                 {.strategy = DialStrategy::from_name("SEQUENTIAL"),
                  .timeout = 4294967295u,
                  .headers = {{"X-A", "1"}},
                  .profile = "wss",
                  .from = "sip:bob@x",
                  .from_display = "Bob",
                  .p_asserted_identity = "sip:+1@x",
                  .privacy = Privacy::Restricted,
                  .on_answer = OnAnswer::connect()}),
       R"({"from":"sip:bob@x","from_display":"Bob","headers":{"X-A":"1"},"on_answer":"connect",)"
       R"("p_asserted_identity":"sip:+1@x","privacy":"restricted","profile":"wss",)"
       R"("strategy":"sequential","targets":["sip:a@x"],"timeout":4294967295})"},
      {dial_args(one, {.privacy = Privacy::Allowed}),
       R"({"privacy":"allowed","targets":["sip:a@x"]})"},
      // An empty header list is never written.
      {dial_args(one, {.headers = {}}), R"({"targets":["sip:a@x"]})"},
  });
}

TEST(DialArgs, RingbackGoesOnlyWithABridge) {
  const std::vector<DialTarget> one = {DialTarget::Uri{.uri = "sip:a@x"}};
  expect_wire({
      {dial_args(one, {.on_answer = OnAnswer::connect()}),
       R"({"on_answer":"connect","targets":["sip:a@x"]})"},
      {dial_args(one, {.on_answer = OnAnswer::bridge()}),
       R"({"on_answer":"bridge","targets":["sip:a@x"]})"},
      {dial_args(one, {.on_answer = OnAnswer::bridge(Ringback::server_default())}),
       R"({"on_answer":"bridge","ringback":true,"targets":["sip:a@x"]})"},
      {dial_args(one, {.on_answer = OnAnswer::bridge(Ringback::none())}),
       R"({"on_answer":"bridge","ringback":false,"targets":["sip:a@x"]})"},
      {dial_args(one, {.on_answer = OnAnswer::bridge(Ringback::tone("425/1000,0/4000*inf"))}),
       R"({"on_answer":"bridge","ringback":"425/1000,0/4000*inf","targets":["sip:a@x"]})"},
  });
}

TEST(RouteArgs, TargetsAndOptions) {
  expect_wire({
      {RouteTarget{.uri = "sip:c1"}.to_json(), R"("sip:c1")"},
      {RouteTarget{.uri = "sip:c1", .reroute_after_progress = false}.to_json(), R"("sip:c1")"},
      {RouteTarget{.uri = "sip:c1", .reroute_after_progress = true}.to_json(),
       R"({"reroute_after_progress":true,"uri":"sip:c1"})"},
      {RouteTarget{.uri = "sip:c1", .timeout = 0}.to_json(), R"({"timeout":0,"uri":"sip:c1"})"},
      {RouteTarget{.uri = "sip:c1", .next_hop = "sip:sbc", .headers = {{"X-R", "1"}}, .timeout = 8}
           .to_json(),
       R"({"headers":{"X-R":"1"},"next_hop":"sip:sbc","timeout":8,"uri":"sip:c1"})"},
      {route_args({{.uri = "sip:c1"}, {.uri = "sip:c2", .timeout = 5}}, std::nullopt, {}),
       R"({"targets":["sip:c1",{"timeout":5,"uri":"sip:c2"}]})"},
      // The strategy is passed through as given; the server refuses what it does not support.
      {route_args({{.uri = "sip:c1"}}, "Round-Robin", {{"X-A", "1"}}),
       R"({"headers":{"X-A":"1"},"strategy":"Round-Robin","targets":["sip:c1"]})"},
      {route_args({}, "sequential", {}), R"({"strategy":"sequential","targets":[]})"},
  });
}

TEST(SmallDialVerbs, Args) {
  expect_wire({
      {cancel_dial_args(std::nullopt), "{}"},
      {cancel_dial_args("caller gave up"), R"({"reason":"caller gave up"})"},
      {bridge_args("ch-2", std::nullopt), R"({"with":"ch-2"})"},
      {bridge_args("ch-2", PeerHangup::Hold), R"({"on_peer_hangup":"hold","with":"ch-2"})"},
      {bridge_args("ch-2", PeerHangup::Hangup), R"({"on_peer_hangup":"hangup","with":"ch-2"})"},
      {unbridge_args(std::nullopt), "{}"},
      {unbridge_args(""), R"({"reason":""})"},
  });
}

TEST(Branches, SkipsWhatDoesNotRead) {
  const DialBranchPayload a{"l-1", "s-1", "sip:a@x", std::nullopt};
  const DialBranchPayload b{"l-2", "s-2", "sip:b@x", "alice"};
  struct Case {
    std::string_view result;
    std::vector<DialBranchPayload> want;
  };
  const Case cases[] = {
      {R"({"branches":[{"leg_id":"l-1","leg_sip_call_id":"s-1","target":"sip:a@x"},)"
       R"({"leg_sip_call_id":"s-9","target":"sip:z@x"},)"
       R"({"leg_id":7,"leg_sip_call_id":"s-9","target":"sip:z@x"},)"
       R"("junk",null,)"
       R"({"leg_id":"l-2","leg_sip_call_id":"s-2","target":"sip:b@x","aor":"alice","x":1}]})",
       {a, b}},
      {R"({"branches":{}})", {}},
      {R"({"branches":null})", {}},
      {R"({})", {}},
      {R"([{"leg_id":"l-1","leg_sip_call_id":"s-1","target":"sip:a@x"}])", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(branches(parse(c.result)), c.want) << c.result;
}

TEST(Dialing, ReadsEachFieldOnItsOwn) {
  struct Case {
    std::string_view result;
    Dialing want;
  };
  const Case cases[] = {
      {R"({"channel":"ch-9","targets":3,"strategy":"parallel","timeout":30})",
       {.channel = "ch-9", .targets = 3, .strategy = "parallel", .timeout = 30}},
      // Wrong types and out-of-range numbers read as absent; the own channel fills in.
      {R"({"channel":5,"targets":-1,"strategy":1,"timeout":4294967296,"on_answer":false,)"
       R"("group_id":[],"total_timeout":2.0,"ringback":0,"branches":"x"})",
       {.channel = "own"}},
      {R"({"targets":2.5,"timeout":4294967295,"total_timeout":-3})",
       {.channel = "own", .timeout = 4294967295u}},
      {R"({"targets":18446744073709551615,"ringback":null})",
       {.channel = "own", .targets = 18446744073709551615u}},
      {R"("not an object")", {.channel = "own"}},
      {R"(null)", {.channel = "own"}},
      // A bridging dial's reply.
      {R"({"channel":"ch-1","targets":1,"strategy":"sequential","timeout":20,)"
       R"("on_answer":"bridge","group_id":"g-1","total_timeout":60,"ringback":"ringback_eu",)"
       R"("branches":[{"leg_id":"l-1","leg_sip_call_id":"s-1","target":"sip:a@x"}]})",
       {.channel = "ch-1",
        .targets = 1,
        .strategy = "sequential",
        .timeout = 20,
        .on_answer = "bridge",
        .group_id = "g-1",
        .total_timeout = 60,
        .ringback = Ringback::tone("ringback_eu"),
        .branches = {{"l-1", "s-1", "sip:a@x", std::nullopt}}}},
      // The ringback group is read even without on_answer.
      {R"({"ringback":true})", {.channel = "own", .ringback = Ringback::server_default()}},
      {R"({"ringback":false})", {.channel = "own", .ringback = Ringback::none()}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Dialing::from_reply(parse(c.result), "own") == c.want) << c.result;
  }
}

}  // namespace
}  // namespace quarlo::sip
