/*
 * Tests that the transfer builders, covering accept_refer dialing and controller forms, refer, the
 * reject and complete verdicts, and replace_peer, write exact JSON text. It then tests the rules
 * that pick accept_refer's form, build replace_peer's target and read privacy words, each with its
 * exact refusal text. Builders take an optional Uri or Aor target and a shared TransferDial of
 * dial options, and write only what is set.
 */
#include <gtest/gtest.h>

#include "wire_case.hpp"

#include "sip/transfer.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

using Uri = TransferTarget::Uri;
using Aor = TransferTarget::Aor;

// Every dial field is filled so one case shows all their keys. The repeated X-T header shows that
// the last value wins.
const TransferDial kFullDial = {
    .headers = {{"X-T", "1"}, {"X-T", "2"}},
    .next_hop = "sip:edge",
    .from = "sip:me@x",
    .from_display = "Me",
    .p_asserted_identity = "sip:+1@x",
    .number_policy = "pstn",
    .format = "e164",  // both are sent; the server refuses the pair
    .privacy = Privacy::Restricted,
};

// A Uri target is written as a plain string and an Aor target as an object {"aor":...}. With
// nothing set the result is "{}".
TEST(TransferArgs, AcceptReferDialing) {
  expect_wire({
      {accept_refer_dialing_args(std::nullopt, std::nullopt, std::nullopt, {}), "{}"},
      {accept_refer_dialing_args(Uri{"sip:c@x"}, std::nullopt, std::nullopt, {}),
       R"({"target":"sip:c@x"})"},
      {accept_refer_dialing_args(Aor{"carol"}, std::nullopt, std::nullopt, {}),
       R"({"target":{"aor":"carol"}})"},
      // The mode is passed through unchecked.
      {accept_refer_dialing_args(std::nullopt, "Transparent", "webrtc", {}),
       R"({"mode":"Transparent","profile":"webrtc"})"},
      {accept_refer_dialing_args(Aor{"carol"}, "terminate", std::nullopt, kFullDial),
       R"({"format":"e164","from":"sip:me@x","from_display":"Me","headers":{"X-T":"2"},)"
       R"("mode":"terminate","next_hop":"sip:edge","number_policy":"pstn",)"
       R"("p_asserted_identity":"sip:+1@x","privacy":"restricted","target":{"aor":"carol"}})"},
      {accept_refer_dialing_args(std::nullopt, std::nullopt, std::nullopt,
                                  {.privacy = Privacy::Allowed}),
       R"({"privacy":"allowed"})"},
  });
}

// The controller form always writes mode "controller" and adds timeout only when given. Codes are
// passed through as given, so 99 is written unchanged. A reason appears only when present.
TEST(TransferArgs, ControllerAndVerdicts) {
  expect_wire({
      {accept_refer_controller_args(std::nullopt), R"({"mode":"controller"})"},
      {accept_refer_controller_args(90), R"({"mode":"controller","timeout":90})"},
      {refer_args("sip:c@x"), R"({"to":"sip:c@x"})"},
      {reject_refer_args(603, std::nullopt), R"({"code":603})"},
      {reject_refer_args(486, "Busy Here"), R"({"code":486,"reason":"Busy Here"})"},
      {complete_refer_args(200, "OK"), R"({"code":200,"reason":"OK"})"},
      {complete_refer_args(99, std::nullopt), R"({"code":99})"},
  });
}

// replace_a_leg is written whenever given, false included, and a timeout of 0 is still written.
TEST(TransferArgs, ReplacePeer) {
  expect_wire({
      {replace_peer_args(Uri{"sip:d@x"}, std::nullopt, std::nullopt, std::nullopt, {}),
       R"({"target":"sip:d@x"})"},
      {replace_peer_args(Uri{"sip:d@x"}, false, std::nullopt, std::nullopt, {}),
       R"({"replace_a_leg":false,"target":"sip:d@x"})"},
      {replace_peer_args(Aor{"dave"}, true, "webrtc", 0, {}),
       R"({"profile":"webrtc","replace_a_leg":true,"target":{"aor":"dave"},"timeout":0})"},
      {replace_peer_args(Uri{"sip:d@x"}, std::nullopt, std::nullopt, 25, kFullDial),
       R"({"format":"e164","from":"sip:me@x","from_display":"Me","headers":{"X-T":"2"},)"
       R"("next_hop":"sip:edge","number_policy":"pstn","p_asserted_identity":"sip:+1@x",)"
       R"("privacy":"restricted","target":"sip:d@x","timeout":25})"},
  });
}

}  // namespace
}  // namespace quarlo::sip

// ---- The rules that pick a transfer's form ---------------------------------------------------

namespace quarlo::sip {
namespace {

// Refusal for controller mode given any dialing field: target, aor, profile or dial options.
constexpr std::string_view kDialsNoLeg = R"(accept_refer mode "controller" dials no leg: it takes timeout only)";
// Refusal for a timeout without the exact mode word "controller".
constexpr std::string_view kTimeoutApplies = R"(accept_refer timeout applies to mode "controller")";

// The order of checks is shown by the mixed cases. The controller refusal wins over a timeout, and
// the timeout refusal wins over giving both targets. "Controller" with a capital is not controller
// mode, so its timeout is refused.
TEST(AcceptReferMode, RefusalsTable) {
  struct Case {
    std::string_view name;
    AcceptReferArgs args;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"controller with target", {.target = "sip:c@x", .mode = "controller"}, kDialsNoLeg},
      {"controller with profile", {.mode = "controller", .profile = "hd"}, kDialsNoLeg},
      {"controller with aor", {.mode = "controller", .aor = "carol"}, kDialsNoLeg},
      {"controller with dial args", {.mode = "controller", .dial_given = true}, kDialsNoLeg},
      {"controller refusal before timeout", {.target = "sip:c@x", .mode = "controller", .timeout = 30}, kDialsNoLeg},
      {"timeout without mode", {.timeout = 30}, kTimeoutApplies},
      // Only the exact word is controller mode.
      {"timeout with Controller", {.mode = "Controller", .timeout = 30}, kTimeoutApplies},
      {"timeout before both targets", {.target = "sip:c@x", .aor = "carol", .timeout = 0}, kTimeoutApplies},
      {"both targets", {.target = "sip:c@x", .aor = "carol"}, "accept_refer takes a target URI or aor=, not both"},
  };
  for (const auto& c : cases) {
    auto mode = accept_refer_mode(c.args);
    ASSERT_FALSE(mode) << c.name;
    EXPECT_EQ(mode.error(), c.refusal) << c.name;
  }
}

// Only the exact mode "controller" yields AcceptReferController carrying the timeout. Every other
// accepted set yields AcceptReferDialing, with the mode word passed through unchanged.
TEST(AcceptReferMode, ChosenModes) {
  auto controller = accept_refer_mode({.mode = "controller", .timeout = 90});
  ASSERT_TRUE(controller);
  ASSERT_TRUE(std::holds_alternative<AcceptReferController>(*controller));
  EXPECT_EQ(std::get<AcceptReferController>(*controller).timeout, 90u);

  struct Case {
    AcceptReferArgs args;
    std::string_view wire;  // the dialing arguments the chosen form builds
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.mode = "Controller"}, R"({"mode":"Controller"})"},
      {{.target = "sip:c@x", .mode = "terminate", .profile = "hd"},
       R"({"mode":"terminate","profile":"hd","target":"sip:c@x"})"},
      {{.aor = "carol", .dial_given = true}, R"({"target":{"aor":"carol"}})"},
  };
  for (const auto& c : cases) {
    auto mode = accept_refer_mode(c.args);
    ASSERT_TRUE(mode) << c.wire << ": " << mode.error();
    // std::get throws if the chosen form is the controller alternative, so these cases must all be
    // dialing forms.
    const auto& dialing = std::get<AcceptReferDialing>(*mode);
    EXPECT_EQ(accept_refer_dialing_args(dialing.target, dialing.mode, dialing.profile, {}).dump(), c.wire);
  }
}

// replacement_target refuses both zero targets and two targets. to_json writes a URI as a JSON
// string and an aor as an object.
TEST(TransferTargets, UriOrAorTable) {
  struct Case {
    std::optional<std::string> uri;
    std::optional<std::string> aor;
    std::string_view replaced;  // replace_peer's target as sent, or its refusal
    bool refused;
  };
  const Case cases[] = {
      {"sip:n@x", std::nullopt, R"("sip:n@x")", false},
      {std::nullopt, "bob", R"({"aor":"bob"})", false},
      {std::nullopt, std::nullopt, "replace_peer requires a target URI or aor=", true},
      {"sip:n@x", "bob", "replace_peer takes a target URI or aor=, not both", true},
  };
  for (const auto& c : cases) {
    auto target = replacement_target(c.uri, c.aor);
    ASSERT_EQ(!target, c.refused) << c.replaced;
    EXPECT_EQ(target ? target->to_json().dump() : target.error(), c.replaced);
  }
  // For accept_refer an absent target is allowed. The result succeeds but holds an empty optional.
  auto none = transfer_target_of("accept_refer", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Privacy words match lowercase only. The refusal names the calling operation and quotes the word,
// even when it is empty.
TEST(Privacy, WordsWithLetterCase) {
  EXPECT_EQ(privacy_of("dial", "allowed"), Privacy::Allowed);
  EXPECT_EQ(privacy_of("dial", "restricted"), Privacy::Restricted);
  EXPECT_EQ(privacy_of("replace_peer", "Restricted").error(),
            R"(replace_peer privacy must be "allowed" or "restricted", not "Restricted")");
  EXPECT_EQ(privacy_of("dial", "").error(), R"(dial privacy must be "allowed" or "restricted", not "")");
}

}  // namespace
}  // namespace quarlo::sip
