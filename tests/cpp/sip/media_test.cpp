/*
 * Checks the media helpers of the SIP control layer by comparing the JSON arguments they build
 * with expected wire text, then checks the parsers that read names and replies back. Base64 is
 * tested on its own because blob sources go out as base64 text. expect_wire takes pairs of built
 * JSON and expected text, and the expected strings list object keys alphabetically. The name
 * parsers go through a small helper that turns a parse result into its wire name, so failed and
 * successful parses share one table.
 */
#include <gtest/gtest.h>

#include "wire_case.hpp"

#include "sip/media.hpp"

namespace quarlo::sip {
namespace {

using namespace testing;

// Copies the characters of text as bytes, with no terminator.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string_view out;
  };
  const Case cases[] = {
      {bytes(""), ""},          {bytes("f"), "Zg=="},         {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},   {bytes("foob"), "Zm9vYg=="},  {bytes("fooba"), "Zm9vYmE="},
      {bytes("foobar"), "Zm9vYmFy"},
      {{0xff, 0xfe, 0xfd}, "//79"}, {{0xfb, 0xff}, "+/8="}, {{0x00}, "AA=="},
  };
  // Each case must match exactly; then 3000 zero bytes form 1000 three-byte groups of four
  // characters each, giving 4000 'A's with no padding.
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
  // No line breaks, however long the input.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(3000, 0)), std::string(4000, 'A'));
}

TEST(PlayArgs, SourcesAndOptions) {
  using S = PlaySource;
  // Options that are set appear even when zero (start_ms 0, repeat 0), and unset ones are left
  // out; an infinite repeat is the string inf while a count is a number, and the largest 64-bit
  // db_id passes through as an exact integer.
  expect_wire({
      {play_args(S::File{"hello.wav"}, {}), R"({"file":"hello.wav"})"},
      {play_args(S::DbId{0}, {}), R"({"db_id":0})"},
      {play_args(S::DbId{18446744073709551615u}, {}), R"({"db_id":18446744073709551615})"},
      {play_args(S::Blob{bytes("fooba")}, {}), R"({"blob":"Zm9vYmE="})"},
      {play_args(S::Blob{}, {}), R"({"blob":""})"},
      {play_args(S::Tone{"425/1000,0/4000*inf"}, {}), R"({"tone":"425/1000,0/4000*inf"})"},
      {play_args(S::Url{"https://a/b.wav"}, {}), R"({"url":"https://a/b.wav"})"},
      {play_args(S::File{"f"}, {.repeat = PlayRepeat::infinite()}),
       R"({"file":"f","repeat":"inf"})"},
      {play_args(S::File{"f"}, {.repeat = PlayRepeat::times(0)}), R"({"file":"f","repeat":0})"},
      {play_args(S::File{"f"},
                 {.repeat = PlayRepeat::times(3),
                  .start_ms = 0,
                  .duration_ms = 1500,
                  .gain_decibels = -6,
                  .to_tag = "t1"}),
       R"({"duration_ms":1500,"file":"f","gain_decibels":-6,"repeat":3,"start_ms":0,)"
       R"("to_tag":"t1"})"},
  });
}

TEST(MediaArgs, DtmfRecordStream) {
  // Empty digits and empty RecordOptions still produce arguments; stream channels go out as the
  // counts 1 and 2 while record channels go out as words, and the {call_id} placeholder in the URI
  // is sent unchanged.
  expect_wire({
      {dtmf_args("", {}), R"({"digits":""})"},
      {dtmf_args("12#", {.duration_ms = 100, .volume_dbm0 = -10, .pause_ms = 50, .to_tag = "t"}),
       R"({"digits":"12#","duration_ms":100,"pause_ms":50,"to_tag":"t","volume_dbm0":-10})"},
      {RecordOptions{}.to_json(), "{}"},
      {RecordOptions{.direction = RecordDirection::from_name("EGRESS"),
                     .channels = RecordChannels::Stereo,
                     .max_duration_ms = 60000,
                     .silence_ms = 0,
                     .path = "/rec/a.wav"}
           .to_json(),
       R"({"channels":"stereo","direction":"egress","max_duration_ms":60000,"path":"/rec/a.wav",)"
       R"("silence_ms":0})"},
      {record_stop_args(std::nullopt), "{}"},
      {record_stop_args("r-1"), R"({"recording_id":"r-1"})"},
      {stream_start_args("wss://s/{call_id}", StreamMode::Tee, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt),
       R"({"mode":"tee","ws_uri":"wss://s/{call_id}"})"},
      {stream_start_args("wss://s", StreamMode::Tee, StreamDirection::Both, StreamChannels::Stereo,
                         16000, std::nullopt),
       R"({"channels":2,"direction":"both","mode":"tee","sample_rate":16000,"ws_uri":"wss://s"})"},
      {stream_start_args("wss://s", StreamMode::Tee, StreamDirection::Caller, StreamChannels::Mono,
                         std::nullopt, std::nullopt),
       R"({"channels":1,"direction":"caller","mode":"tee","ws_uri":"wss://s"})"},
      // Combinations that do not fit the mode are the server's to refuse.
      {stream_start_args("wss://s", StreamMode::Bridge, StreamDirection::Callee, std::nullopt,
                         std::nullopt, "bot"),
       R"({"direction":"callee","mode":"bridge","profile":"bot","ws_uri":"wss://s"})"},
      {stream_stop_args(StreamMode::Tee), R"({"mode":"tee"})"},
      {stream_stop_args(StreamMode::Bridge), R"({"mode":"bridge"})"},
  });
}

// The wire name of what `W::from_name(text)` finds, or none.
template <typename W>
std::optional<std::string_view> parsed(std::string_view text) {
  // from_name gives an empty optional when the text matches no name.
  auto w = W::from_name(text);
  if (!w) return std::nullopt;
  return w->wire_name();
}

TEST(MediaWords, FromNameIgnoresAsciiCase) {
  struct Case {
    std::optional<std::string_view> got;
    std::optional<std::string_view> want;
  };
  // Matching ignores ASCII case only: prefixes, extra letters, a trailing newline and digits are
  // refused.
  const Case cases[] = {
      {parsed<StreamMode>("BRIDGE"), "bridge"},
      {parsed<StreamMode>("tee"), "tee"},
      {parsed<StreamMode>(""), std::nullopt},
      {parsed<StreamMode>("tees"), std::nullopt},
      {parsed<StreamDirection>("Callee"), "callee"},
      {parsed<StreamDirection>("CALLER"), "caller"},
      {parsed<StreamDirection>("both"), "both"},
      {parsed<StreamDirection>("callee\n"), std::nullopt},
      {parsed<RecordDirection>("Ingress"), "ingress"},
      {parsed<RecordDirection>("BOTH"), "both"},
      {parsed<RecordDirection>("in"), std::nullopt},
      {parsed<RecordChannels>("MoNo"), "mono"},
      {parsed<RecordChannels>("stereo"), "stereo"},
      {parsed<RecordChannels>("2"), std::nullopt},
  };
  // Indexed so that a failure reports which case broke.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Recording, ReadsTheReply) {
  struct Case {
    std::string_view result;
    Recording want;
  };
  // The second argument of from_reply fills channel when the reply has no string channel;
  // recording_id is taken only when it is a string, so 7 is dropped, and replies that are not
  // objects, such as true or null, give just the fallback.
  const Case cases[] = {
      {R"({"channel":"ch-3","recording_id":"r-1"})", {.channel = "ch-3", .recording_id = "r-1"}},
      {R"({"channel":"ch-3"})", {.channel = "ch-3"}},
      {R"({"recording_id":7,"channel":null})", {.channel = "own"}},
      {R"({"recording_id":"r-2"})", {.channel = "own", .recording_id = "r-2"}},
      {R"(true)", {.channel = "own"}},
      {R"(null)", {.channel = "own"}},
  };
  for (const auto& c : cases) {
    // Compared with == and the raw reply is streamed, so a failure shows its input.
    EXPECT_TRUE(Recording::from_reply(parse(c.result), "own") == c.want) << c.result;
  }
}

}  // namespace
}  // namespace quarlo::sip
