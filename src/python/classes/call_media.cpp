// `Call` media methods: play, play_file, stop, dtmf, record_start, record_stop, stream_start and
// stream_stop.
#include <optional>
#include <string>
#include <vector>

#include "python/classes/call_object.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/args.hpp"

namespace quarlo::python {

namespace {

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

constexpr const char* kPlayNames[] = {
    "file", "db_id", "blob", "repeat", "start_ms", "duration_ms", "to_tag",
    "tone", "url",   "gain_decibels",
};
constexpr ArgSpec kPlay{"play", kPlayNames, 0, 7};

PyObject* play(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[10];
  if (!kPlay.parse(args, nargs, kwnames, argv)) return nullptr;
  std::optional<std::string> file, tone, url;
  std::optional<std::uint64_t> db_id;
  std::optional<std::vector<std::uint8_t>> blob;
  PyObject* repeat = argv[3];  // borrowed; checked below
  sip::PlayOptions options;
  if (!convert(argv[0], "file", file) || !convert(argv[1], "db_id", db_id) ||
      !convert_blob(argv[2], "blob", blob) || !convert(argv[4], "start_ms", options.start_ms) ||
      !convert(argv[5], "duration_ms", options.duration_ms) ||
      !convert(argv[6], "to_tag", options.to_tag) || !convert(argv[7], "tone", tone) ||
      !convert(argv[8], "url", url) || !convert(argv[9], "gain_decibels", options.gain_decibels)) {
    return nullptr;
  }
  std::optional<sip::PlaySource> source;
  if (!build_play_source(std::move(file), db_id, std::move(blob), std::move(tone), std::move(url),
                         source) ||
      !extract_play_repeat(repeat, options.repeat)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::play(*source, options));
}

constexpr const char* kFileNames[] = {"file"};
constexpr ArgSpec kPlayFile{"play_file", kFileNames, 1, 1};

PyObject* play_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::string file;
  if (!kPlayFile.parse(args, nargs, kwnames, argv) || !convert(argv[0], "file", file)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::play(sip::PlaySource::File{std::move(file)}, sip::PlayOptions{}));
}

PyObject* stop(PyObject* self, PyObject*) {
  return send_verb(self, sip::commands::stop());
}

constexpr const char* kDtmfNames[] = {"digits", "duration_ms", "volume_dbm0", "pause_ms", "to_tag"};
constexpr ArgSpec kDtmf{"dtmf", kDtmfNames, 1, 5};

PyObject* dtmf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[5];
  std::string digits;
  sip::DtmfOptions options;
  if (!kDtmf.parse(args, nargs, kwnames, argv) || !convert(argv[0], "digits", digits) ||
      !convert(argv[1], "duration_ms", options.duration_ms) ||
      !convert(argv[2], "volume_dbm0", options.volume_dbm0) ||
      !convert(argv[3], "pause_ms", options.pause_ms) ||
      !convert(argv[4], "to_tag", options.to_tag)) {
    return nullptr;
  }
  // The digits go as given, the empty text included: the server judges them.
  return send_verb(self, sip::commands::dtmf(digits, options));
}

Json recording_to_json(const sip::Recording& recording) {
  Json out = Json::object();
  out["channel"] = recording.channel;
  out["recording_id"] = recording.recording_id ? Json(*recording.recording_id) : Json(nullptr);
  return out;
}

constexpr const char* kRecordStartNames[] = {"direction", "channels", "max_duration_ms",
                                             "silence_ms", "path"};
constexpr ArgSpec kRecordStart{"record_start", kRecordStartNames, 0, 5};

PyObject* record_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[5];
  std::optional<std::string> direction, channels;
  sip::RecordOptions options;
  if (!kRecordStart.parse(args, nargs, kwnames, argv) ||
      !convert(argv[0], "direction", direction) || !convert(argv[1], "channels", channels) ||
      !convert(argv[2], "max_duration_ms", options.max_duration_ms) ||
      !convert(argv[3], "silence_ms", options.silence_ms) ||
      !convert(argv[4], "path", options.path) ||
      !extract_record_direction(direction, options.direction) ||
      !extract_record_channels(channels, options.channels)) {
    return nullptr;
  }
  return spawn_awaitable(finish_json(call_handle(self).record_start(options), recording_to_json));
}

constexpr const char* kRecordStopNames[] = {"recording_id"};
constexpr ArgSpec kRecordStop{"record_stop", kRecordStopNames, 0, 1};

PyObject* record_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<std::string> recording_id;
  if (!kRecordStop.parse(args, nargs, kwnames, argv) ||
      !convert(argv[0], "recording_id", recording_id)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::record_stop(recording_id));
}

constexpr const char* kStreamStartNames[] = {"ws_uri", "direction",   "channels",
                                             "mode",   "sample_rate", "profile"};
constexpr ArgDefault kTeeMode[] = {{"mode", "'tee'"}};
constexpr ArgSpec kStreamStart{"stream_start", kStreamStartNames, 1, 3, 0, kTeeMode};

PyObject* stream_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[6];
  std::string ws_uri;
  std::optional<std::string> direction_text, profile;
  std::optional<std::uint8_t> channel_count;
  // Written even when it is tee: a server whose default changed must never turn a
  // transcription tee into a takeover. An explicit None is refused by the conversion.
  std::string mode_text = "tee";
  std::optional<std::uint32_t> sample_rate;
  if (!kStreamStart.parse(args, nargs, kwnames, argv) || !convert(argv[0], "ws_uri", ws_uri) ||
      !convert(argv[1], "direction", direction_text) ||
      !convert(argv[2], "channels", channel_count) || !convert(argv[3], "mode", mode_text) ||
      !convert(argv[4], "sample_rate", sample_rate) || !convert(argv[5], "profile", profile)) {
    return nullptr;
  }
  // Which options fit which mode is the server's to say.
  sip::StreamMode mode = sip::StreamMode::Tee;
  std::optional<sip::StreamDirection> direction;
  std::optional<sip::StreamChannels> channels;
  if (!extract_stream_mode(mode_text, mode) || !extract_stream_direction(direction_text, direction) ||
      !extract_stream_channels(channel_count, channels)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::stream_start_with(ws_uri, mode, direction, channels, sample_rate, profile));
}

constexpr const char* kStreamStopNames[] = {"mode"};
constexpr ArgSpec kStreamStop{"stream_stop", kStreamStopNames, 0, 0, 0, kTeeMode};

PyObject* stream_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::string mode_text = "tee";
  sip::StreamMode mode = sip::StreamMode::Tee;
  if (!kStreamStop.parse(args, nargs, kwnames, argv) || !convert(argv[0], "mode", mode_text) ||
      !extract_stream_mode(mode_text, mode)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::stream_stop_with(mode));
}

const PyMethodDef kMediaMethods[] = {
    {"play", as_method<play>(), kFastKeywords,
     QUARLO_METHOD_DOC(kPlay,
                "Plays an announcement on the A-leg media from exactly one source: a file, a\n"
                "stored announcement's db_id, audio bytes (blob), a tone (preset or cadence) or\n"
                "a URL. repeat is a total play count or \"inf\". Fire-and-forget: progress\n"
                "arrives as events.\n"
                "\n"
                "Example::\n"
                "\n"
                "    await call.play(file=\"/sounds/welcome.wav\", repeat=2)\n"
                "    rec = await call.record_start(direction=\"both\", channels=\"stereo\")\n"
                "    ...\n"
                "    await call.record_stop(rec[\"recording_id\"])")},
    {"play_file", as_method<play_file>(), kFastKeywords,
     QUARLO_METHOD_DOC(kPlayFile, "Plays one file, once.")},
    {"stop", stop, METH_NOARGS,
     QUARLO_DOC("stop($self)", "Stops the announcement currently playing.")},
    {"dtmf", as_method<dtmf>(), kFastKeywords,
     QUARLO_METHOD_DOC(kDtmf,
                "Sends DTMF digits toward the A-leg (fire-and-forget).")},
    {"record_start", as_method<record_start>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRecordStart,
                "Records the call's audio to a file; returns {\"channel\", \"recording_id\"}.\n"
                "direction is \"ingress\", \"egress\" or \"both\"; channels \"mono\" or\n"
                "\"stereo\". The file is complete only when the RecordingFinished event says so.")},
    {"record_stop", as_method<record_stop>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRecordStop,
                "Stops one recording, or every recording on the call when no id is given.")},
    {"stream_start", as_method<stream_start>(), kFastKeywords,
     QUARLO_METHOD_DOC(kStreamStart,
                "Attaches a WebSocket audio stream: mode \"tee\" streams a copy out while the\n"
                "call keeps relaying, \"bridge\" makes the WebSocket server the leg's far side.\n"
                "direction (\"both\", \"caller\", \"callee\"), channels (1 or 2) and sample_rate\n"
                "shape a tee; profile shapes a bridge. ws_uri may hold {call_id}, {from_tag},\n"
                "{from_user} and {to_user}.")},
    {"stream_stop", as_method<stream_stop>(), kFastKeywords,
     QUARLO_METHOD_DOC(kStreamStop, "Detaches the WebSocket audio stream.")},
};

}  // namespace

std::span<const PyMethodDef> call_media_methods() { return kMediaMethods; }

}  // namespace quarlo::python
