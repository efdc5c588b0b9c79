// Arguments of the media verbs: "play", "stop", "dtmf", "record_start", "record_stop",
// "stream_start" and "stream_stop"; the reader of the "record_start" reply; and the base64 form
// in which an audio blob travels.
//
// Every builder adds only what is given and never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json.hpp"
#include "sip/wire.hpp"

namespace quarlo::sip {

// `bytes` in the standard base64 alphabet of RFC 4648, "=" padded, without line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// What "play" plays: exactly one source, written under its own key.
struct PlaySource {
  struct File {  // "file"
    std::string path{};
  };
  struct DbId {  // "db_id": an announcement the server stores under a numeric id
    std::uint64_t id{};
  };
  struct Blob {  // "blob": the audio itself, sent in base64
    std::vector<std::uint8_t> bytes{};
  };
  struct Tone {  // "tone": a preset name or a cadence, passed through unchecked
    std::string tone{};
  };
  struct Url {  // "url": HTTP or HTTPS, fetched by the media engine, passed through unchecked
    std::string url{};
  };

  PlaySource(File s) : source(std::move(s)) {}  // NOLINT: implicit on purpose
  PlaySource(DbId s) : source(s) {}             // NOLINT: implicit on purpose
  PlaySource(Blob s) : source(std::move(s)) {}  // NOLINT: implicit on purpose
  PlaySource(Tone s) : source(std::move(s)) {}  // NOLINT: implicit on purpose
  PlaySource(Url s) : source(std::move(s)) {}   // NOLINT: implicit on purpose

  void insert_into(Json& args) const;

  std::variant<File, DbId, Blob, Tone, Url> source;
};

// A total play count, or play until stopped.
class PlayRepeat {
 public:
  static PlayRepeat times(std::uint64_t count) { return PlayRepeat(count); }
  static PlayRepeat infinite() { return PlayRepeat(std::nullopt); }

  // None when infinite.
  std::optional<std::uint64_t> count() const noexcept { return count_; }
  // The count as an integer, or "inf".
  Json to_json() const;

 private:
  explicit PlayRepeat(std::optional<std::uint64_t> count) : count_(count) {}

  std::optional<std::uint64_t> count_;
};

struct PlayOptions {
  std::optional<PlayRepeat> repeat{};
  std::optional<std::uint64_t> start_ms{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::int32_t> gain_decibels{};  // positive louder, negative quieter
  std::optional<std::string> to_tag{};

  void insert_into(Json& args) const;
};

struct DtmfOptions {
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::int64_t> volume_dbm0{};
  std::optional<std::uint64_t> pause_ms{};
  std::optional<std::string> to_tag{};

  void insert_into(Json& args) const;
};

struct RecordDirectionWords {
  enum Value : std::uint8_t { Ingress, Egress, Both };
  static constexpr std::array<std::string_view, 3> kNames{"ingress", "egress", "both"};
};
// Ingress records what the parties sent.
using RecordDirection = WireWord<RecordDirectionWords>;

struct RecordChannelsWords {
  enum Value : std::uint8_t { Mono, Stereo };
  static constexpr std::array<std::string_view, 2> kNames{"mono", "stereo"};
};
using RecordChannels = WireWord<RecordChannelsWords>;

// Left out, each field takes the server's own default.
struct RecordOptions {
  std::optional<RecordDirection> direction{};
  std::optional<RecordChannels> channels{};
  std::optional<std::uint64_t> max_duration_ms{};  // a stop condition
  std::optional<std::uint64_t> silence_ms{};       // a stop condition
  std::optional<std::string> path{};

  // Only the keys that are set; {} when none is.
  Json to_json() const;
};

// The reply of "record_start". The file is complete only once "RecordingFinished" says so.
struct Recording {
  std::string channel{};                      // the call's own channel id when not a string
  std::optional<std::string> recording_id{};  // what "record_stop" addresses

  // Never fails: a result that is not an object gives `own_channel` and no recording id.
  static Recording from_reply(const Json& result, std::string_view own_channel);

  bool operator==(const Recording&) const = default;
};

struct StreamModeWords {
  enum Value : std::uint8_t { Tee, Bridge };
  static constexpr std::array<std::string_view, 2> kNames{"tee", "bridge"};
};
// Tee streams a copy out while the call keeps relaying; Bridge makes the WebSocket server the
// leg's far side.
using StreamMode = WireWord<StreamModeWords>;

struct StreamDirectionWords {
  enum Value : std::uint8_t { Both, Caller, Callee };
  static constexpr std::array<std::string_view, 3> kNames{"both", "caller", "callee"};
};
using StreamDirection = WireWord<StreamDirectionWords>;

// Channel count of a tee: mixed mono, or caller/callee stereo. Written as the number.
enum class StreamChannels : std::uint8_t { Mono = 1, Stereo = 2 };

// "play": the source key plus the option keys.
Json play_args(const PlaySource& source, const PlayOptions& options);

// "dtmf": {"digits": digits} plus the option keys. The digits go as given, the empty text too.
Json dtmf_args(std::string_view digits, const DtmfOptions& options);

// "record_stop": {"recording_id": id}, or {} to stop every recording on the call.
Json record_stop_args(const std::optional<std::string>& recording_id);

// "stream_start": "ws_uri" and "mode" always (the mode even when it is tee, so a server whose
// default changed can never turn a transcription tee into a takeover); "direction", "channels",
// "sample_rate" (Hz) and "profile" when given. The server, not this function, refuses the options
// that do not fit the mode. The URI may hold {call_id}, {from_tag}, {from_user} and {to_user},
// which the server expands.
Json stream_start_args(std::string_view ws_uri, StreamMode mode,
                       std::optional<StreamDirection> direction,
                       std::optional<StreamChannels> channels,
                       std::optional<std::uint32_t> sample_rate,
                       const std::optional<std::string>& profile);

// "stream_stop": {"mode": ...}, always written.
Json stream_stop_args(StreamMode mode);

}  // namespace quarlo::sip
