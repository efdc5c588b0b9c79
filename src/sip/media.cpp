/*
 * Builds the argument objects of the media verbs by adding to one JSON object. Each option
 * struct's `insert_into` writes only the fields that are set, and the `*_args` functions start the
 * object with their fixed keys before calling it. Audio blobs are base64-encoded on the way out.
 * `Recording::from_reply` reads a reply back and falls back to the caller's channel id.
 */
#include "sip/media.hpp"

#include <utility>

namespace quarlo::sip {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for every started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8, which
  // is exactly what is produced.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole groups of three bytes become four characters.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The three bytes are packed high byte first into 24 bits, then read back as four 6-bit
    // indices into the alphabet, from the top down.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out.push_back(kBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(kBase64Alphabet[(group >> 6) & 0x3f]);
    out.push_back(kBase64Alphabet[group & 0x3f]);
  }
  // One or two bytes left over end in two or one "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes stay zero, so the last real character still takes only the bits that exist:
    // one byte yields two characters plus "==", two bytes yield three plus "=".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

void PlaySource::insert_into(Json& args) const {
  // The variant holds one alternative, so exactly one source key is written.
  std::visit(Overloaded{
                 [&](const File& s) { args["file"] = s.path; },
                 [&](const DbId& s) { args["db_id"] = s.id; },
                 [&](const Blob& s) { args["blob"] = base64_encode(s.bytes); },
                 [&](const Tone& s) { args["tone"] = s.tone; },
                 [&](const Url& s) { args["url"] = s.url; },
             },
             source);
}

Json PlayRepeat::to_json() const {
  // This tests for presence, not value, so times(0) writes the integer 0, never "inf".
  if (count_) return *count_;
  return "inf";
}

void PlayOptions::insert_into(Json& args) const {
  if (repeat) args["repeat"] = repeat->to_json();
  put_optional(args, "start_ms", start_ms);
  put_optional(args, "duration_ms", duration_ms);
  put_optional(args, "gain_decibels", gain_decibels);
  put_optional(args, "to_tag", to_tag);
}

void DtmfOptions::insert_into(Json& args) const {
  put_optional(args, "duration_ms", duration_ms);
  put_optional(args, "volume_dbm0", volume_dbm0);
  put_optional(args, "pause_ms", pause_ms);
  put_optional(args, "to_tag", to_tag);
}

Json RecordOptions::to_json() const {
  Json args = Json::object();
  // The enum value goes as its lowercase word, e.g. Both as "both".
  if (direction) args["direction"] = direction->wire_name();
  if (channels) args["channels"] = channels->wire_name();
  put_optional(args, "max_duration_ms", max_duration_ms);
  put_optional(args, "silence_ms", silence_ms);
  put_optional(args, "path", path);
  return args;
}

Recording Recording::from_reply(const Json& result, std::string_view own_channel) {
  // When the reply has no "channel" string, the channel id the command addressed is used instead;
  // the recording id simply stays empty.
  return {
      .channel = string(result, "channel").value_or(std::string(own_channel)),
      .recording_id = string(result, "recording_id"),
  };
}

Json play_args(const PlaySource& source, const PlayOptions& options) {
  Json args = Json::object();
  source.insert_into(args);
  options.insert_into(args);
  return args;
}

Json dtmf_args(std::string_view digits, const DtmfOptions& options) {
  // "digits" is set first, and the option keys are added after it.
  Json args = {{"digits", digits}};
  options.insert_into(args);
  return args;
}

Json record_stop_args(const std::optional<std::string>& recording_id) {
  Json args = Json::object();
  put_optional(args, "recording_id", recording_id);
  return args;
}

Json stream_start_args(std::string_view ws_uri, StreamMode mode,
                       std::optional<StreamDirection> direction,
                       std::optional<StreamChannels> channels,
                       std::optional<std::uint32_t> sample_rate,
                       const std::optional<std::string>& profile) {
  // The mode is written unconditionally, unlike every other option.
  Json args = {{"ws_uri", ws_uri}, {"mode", mode.wire_name()}};
  if (direction) args["direction"] = direction->wire_name();
  // The enumerator's numeric value goes on the wire, so Stereo is sent as 2, not "stereo".
  if (channels) args["channels"] = static_cast<std::uint8_t>(*channels);
  put_optional(args, "sample_rate", sample_rate);
  put_optional(args, "profile", profile);
  return args;
}

// The mode tells the server which of the two stream kinds to stop.
Json stream_stop_args(StreamMode mode) { return Json{{"mode", mode.wire_name()}}; }

}  // namespace quarlo::sip
