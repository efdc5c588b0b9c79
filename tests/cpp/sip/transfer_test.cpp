#include <gtest/gtest.h>

#include "wire_case.hpp"

#include "sip/transfer.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

using Uri = TransferTarget::Uri;
using Aor = TransferTarget::Aor;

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
