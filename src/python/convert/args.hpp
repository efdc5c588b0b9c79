// The argument helpers of the `Call` methods and of `ControlClient.originate`: they turn the
// Python shapes an application passes (dicts of headers, lists of targets, enumerated words,
// play sources) into the records of the verb builders, checking each in a fixed order and
// refusing with a fixed message.
//
// Every helper follows the converters of argparse.hpp: it returns false with the exception set
// on failure and leaves its output unspecified then. Every helper needs the calling thread to be
// attached to the interpreter. PyObject* parameters are borrowed.
//
// The rules that are not about Python live in src/sip (check_originate, accept_refer_mode, ...):
// the helpers here convert, call them, and raise their refusals as ValueErrors. Where a message
// quotes a value the application gave, it writes it with `quarlo::quoted`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json.hpp"
#include "python/convert/argparse.hpp"
#include "python/module/ref.hpp"
#include "sip/dial.hpp"
#include "sip/headers.hpp"
#include "sip/media.hpp"
#include "sip/originate.hpp"
#include "sip/transfer.hpp"

namespace quarlo::python {

// ---- Parameter kinds beyond those of argparse.hpp ----------------------------------------
// Each takes the argument (nullptr when not given) and the parameter's name, and adds the note
// "while processing '<name>'" to a failure, as the converters of argparse.hpp do.

// A sequence that is not a str (a list of targets): `out` receives a tuple snapshot of its
// items (new reference), so later checks read a stable list whatever other threads do to the
// original. None or not given leaves `out` empty.
[[nodiscard]] bool convert_sequence(PyObject* obj, const char* name, Ref& out);

// Audio bytes: bytes, bytearray, or any sequence of integers 0..255. A str is refused.
// None or not given leaves `out` empty.
[[nodiscard]] bool convert_blob(PyObject* obj, const char* name,
                                std::optional<std::vector<std::uint8_t>>& out);

// ---- Dialing, routing and bridging ---------------------------------------------------------

// `dict[key]` as a string: missing or None gives none; a value that is not a str is a TypeError
// (without a note).
[[nodiscard]] bool optional_string(PyObject* dict, const char* key,
                                   std::optional<std::string>& out);

// A dict of str -> str as ordered (name, value) pairs, in the dict's own order. Not a dict:
// ValueError "<name> must be a dict of str -> str"; a key or value that is not a str: TypeError.
[[nodiscard]] bool extract_string_pairs(PyObject* value, const char* name, sip::HeaderList& out);

// sip::privacy_of, its refusal a ValueError.
[[nodiscard]] bool extract_privacy(const char* context, const std::optional<std::string>& value,
                                   std::optional<sip::Privacy>& out);

// "parallel" or "sequential", letter case ignored.
[[nodiscard]] bool extract_dial_strategy(const std::optional<std::string>& value,
                                         std::optional<sip::DialStrategy>& out);

// What happens when a phone answers, and the ringback of a bridging dial. `ringback` is the
// argument as given (nullptr or None when absent).
[[nodiscard]] bool extract_dial_on_answer(const std::optional<std::string>& on_answer,
                                          PyObject* ringback, std::optional<sip::OnAnswer>& out);

// The dial targets of `targets` (a tuple from convert_sequence), item by item; the first bad
// item raises.
[[nodiscard]] bool extract_dial_targets(PyObject* targets, std::vector<sip::DialTarget>& out);

// One route target: a URI str, or a dict {uri, next_hop, headers, timeout,
// reroute_after_progress}.
[[nodiscard]] bool extract_route_target(PyObject* item, sip::RouteTarget& out);

// "hangup" or "hold", letter case significant.
[[nodiscard]] bool parse_peer_hangup(const std::optional<std::string>& value,
                                     std::optional<sip::PeerHangup>& out);

// A dial's reply as handed to Python: "channel", "targets", "strategy", "timeout" always (None
// when absent), and for a bridging dial also "on_answer", "group_id", "total_timeout",
// "ringback" and "branches".
Json dialing_to_json(const sip::Dialing& dialing);

// ---- Refusals ------------------------------------------------------------------------------

// Raises a rule's refusal (the text of a failed std::expected from src/sip) as a ValueError;
// returns false.
bool refuse(const std::string& text);

// ---- Media ---------------------------------------------------------------------------------

// Exactly one of the five sources, or ValueError "play requires exactly one of ...".
[[nodiscard]] bool build_play_source(std::optional<std::string> file,
                                     std::optional<std::uint64_t> db_id,
                                     std::optional<std::vector<std::uint8_t>> blob,
                                     std::optional<std::string> tone, std::optional<std::string> url,
                                     std::optional<sip::PlaySource>& out);

// A total play count (a non-negative integer) or "inf" in any letter case; `value` as given.
[[nodiscard]] bool extract_play_repeat(PyObject* value, std::optional<sip::PlayRepeat>& out);

// The enumerated words of record and stream, letter case ignored, refused with their messages.
[[nodiscard]] bool extract_record_direction(const std::optional<std::string>& value,
                                            std::optional<sip::RecordDirection>& out);
[[nodiscard]] bool extract_record_channels(const std::optional<std::string>& value,
                                           std::optional<sip::RecordChannels>& out);
[[nodiscard]] bool extract_stream_mode(const std::string& value, sip::StreamMode& out);
[[nodiscard]] bool extract_stream_direction(const std::optional<std::string>& value,
                                            std::optional<sip::StreamDirection>& out);
// 1 (mono) or 2 (stereo); any other count: ValueError "stream channels must be 1 (mono) or 2
// (stereo), not <n>".
[[nodiscard]] bool extract_stream_channels(std::optional<std::uint8_t> value,
                                           std::optional<sip::StreamChannels>& out);

// ---- ControlClient.originate ---------------------------------------------------------------

// The parameters of `ControlClient.originate`, in signature order: `channel` and `to` by
// position or keyword, the rest keyword-only.
inline constexpr const char* kOriginateNames[] = {
    "channel", "to",      "aor",        "strategy",     "total_timeout",       "media",
    "profile", "ws_uri",  "sdp",        "body",         "content_type",        "from_uri",
    "from_display", "to_display", "next_hop", "p_asserted_identity", "privacy", "headers",
    "timeout", "on_lost", "vars",       "session_timer",
};
inline constexpr ArgDefault kOriginateDefaults[] = {{"media", "False"}};
inline constexpr ArgSpec kOriginateSpec{"originate", kOriginateNames, /*required_positional=*/1,
                                        /*positional=*/2, /*required_keyword_only=*/0,
                                        kOriginateDefaults};
inline constexpr std::size_t kOriginateArgCount = std::size(kOriginateNames);

// The position of each of those parameters in the slots kOriginateSpec.parse fills.
namespace originate_arg {
enum Position : std::size_t {
  Channel, To, Aor, Strategy, TotalTimeout, Media,
  Profile, WsUri, Sdp, Body, ContentType, FromUri,
  FromDisplay, ToDisplay, NextHop, PAssertedIdentity, Privacy, Headers,
  Timeout, OnLost, Vars, SessionTimer,
  Count,
};
}  // namespace originate_arg
static_assert(originate_arg::Count == kOriginateArgCount);

// Converts and checks the arguments of `originate`: `argv` holds kOriginateArgCount borrowed
// slots in signature order, as kOriginateSpec.parse fills them (nullptr for an argument not
// given). Conversions come first, in parameter order, then sip::check_originate's checks, then
// the headers, vars and session timer, each refused with its fixed message. Returns false with
// the exception set; nothing has been started then.
[[nodiscard]] bool parse_originate(PyObject* const* argv, sip::OriginateRequest& out);

// The reply of `originate` as handed to Python (every key present, None when absent):
// {"channel", "call_id", "sip_call_id"} for a URI, {"channel", "group_id", "aor", "strategy",
// "total_timeout", "branches"} for an address-of-record.
Json originated_to_json(const sip::Originated& reply);
Json originated_group_to_json(const sip::OriginatedGroup& reply);

}  // namespace quarlo::python
