#include "python/convert/args.hpp"

#include <limits>
#include <utility>

#include "sip/wire.hpp"

namespace quarlo::python {

// ---- Small pieces --------------------------------------------------------------------------

namespace {

bool value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

bool type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is not ..." for None).
bool not_an_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  Ref type_name(PyType_GetName(Py_TYPE(obj)));
  if (type_name) {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(),
                 expected);
  }
  return false;
}

// A value found inside a dict or list: the conversions of argparse.hpp, without the note that
// names a parameter.
bool text_of(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return not_an_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);  // owned by `obj`
  if (!utf8) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool u32_of(PyObject* obj, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!unsigned_value(obj, std::numeric_limits<std::uint32_t>::max(), v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// `dict[key]` (new reference in `out`, nullptr when missing). False with an exception set.
bool dict_item(PyObject* dict, const char* key, Ref& out) {
  PyObject* found = nullptr;  // new reference
  if (PyDict_GetItemStringRef(dict, key, &found) < 0) return false;
  out = Ref(found);
  return true;
}

// Fails the conversion of parameter `name` with the exception already set.
bool failed(const char* name) {
  add_processing_note(name);
  return false;
}

}  // namespace

bool refuse(const std::string& text) { return value_error(text); }

// ---- Parameter kinds -----------------------------------------------------------------------

bool convert_sequence(PyObject* obj, const char* name, Ref& out) {
  out = Ref();
  if (obj == nullptr) return true;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "a 'str' is not taken as a sequence of items: wrap it in a list");
    return failed(name);
  }
  if (obj == Py_None || !PySequence_Check(obj)) {
    not_an_instance(obj, "Sequence");
    return failed(name);
  }
  // A snapshot: a list is copied under its own lock, a tuple is shared as it is (immutable).
  out = Ref(PySequence_Tuple(obj));
  if (!out) return failed(name);
  return true;
}

bool convert_blob(PyObject* obj, const char* name,
                  std::optional<std::vector<std::uint8_t>>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    not_an_instance(obj, "bytes");
    return failed(name);
  }
  if (PyObject_CheckBuffer(obj)) {
    // bytes, bytearray, memoryview, ...: copied while the buffer is exported, so a bytearray
    // cannot be resized under us.
    Ref bytes(PyBytes_FromObject(obj));
    if (!bytes) return failed(name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    out.emplace(data, data + PyBytes_GET_SIZE(bytes.get()));
    return true;
  }
  if (!PySequence_Check(obj)) {
    not_an_instance(obj, "bytes");
    return failed(name);
  }
  Ref items(PySequence_Tuple(obj));
  if (!items) return failed(name);
  std::vector<std::uint8_t> bytes;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    if (!unsigned_value(PyTuple_GET_ITEM(items.get(), i), 0xff, v)) return failed(name);
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  out = std::move(bytes);
  return true;
}

// ---- Dialing, routing and bridging ---------------------------------------------------------

bool optional_string(PyObject* dict, const char* key, std::optional<std::string>& out) {
  out.reset();
  Ref value;
  if (!dict_item(dict, key, value)) return false;
  if (!value || value.get() == Py_None) return true;
  std::string text;
  if (!text_of(value.get(), text)) return false;
  out = std::move(text);
  return true;
}

bool extract_string_pairs(PyObject* value, const char* name, sip::HeaderList& out) {
  out.clear();
  if (!PyDict_Check(value)) return value_error(std::string(name) + " must be a dict of str -> str");
  // A snapshot of the items, taken under the dict's lock, in the dict's own order.
  Ref items(PyDict_Items(value));
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // borrowed: a (key, value) tuple
    std::string key;
    std::string text;
    if (!text_of(PyTuple_GET_ITEM(item, 0), key) || !text_of(PyTuple_GET_ITEM(item, 1), text)) {
      return false;
    }
    out.emplace_back(std::move(key), std::move(text));
  }
  return true;
}

bool extract_privacy(const char* context, const std::optional<std::string>& value,
                     std::optional<sip::Privacy>& out) {
  out.reset();
  if (!value) return true;
  auto privacy = sip::privacy_of(context, *value);
  if (!privacy) return refuse(privacy.error());
  out = *privacy;
  return true;
}

bool extract_dial_strategy(const std::optional<std::string>& value,
                           std::optional<sip::DialStrategy>& out) {
  out.reset();
  if (!value) return true;
  out = sip::DialStrategy::from_name(*value);
  if (!out) {
    return value_error("dial strategy must be \"parallel\" or \"sequential\", not " +
                       quarlo::quoted(*value));
  }
  return true;
}

bool extract_dial_on_answer(const std::optional<std::string>& on_answer, PyObject* ringback,
                            std::optional<sip::OnAnswer>& out) {
  out.reset();
  std::optional<sip::Ringback> tone;
  if (ringback != nullptr && ringback != Py_None) {
    if (PyBool_Check(ringback)) {
      tone = ringback == Py_True ? sip::Ringback::server_default() : sip::Ringback::none();
    } else if (PyUnicode_Check(ringback) && PyUnicode_GetLength(ringback) > 0) {
      std::string text;
      if (!text_of(ringback, text)) return false;
      tone = sip::Ringback::tone(std::move(text));
    } else {
      return type_error("dial ringback must be a non-empty tone string or a bool");
    }
  }
  static constexpr const char kNeedsBridge[] =
      "dial ringback needs on_answer=\"bridge\": a connecting dial's caller hears the phones' own "
      "ringing";
  if (!on_answer) {
    if (tone) return value_error(kNeedsBridge);
    return true;
  }
  if (*on_answer == "bridge") {
    out = sip::OnAnswer::bridge(std::move(tone));
  } else if (*on_answer == "connect") {
    if (tone) return value_error(kNeedsBridge);
    out = sip::OnAnswer::connect();
  } else {
    return value_error("dial on_answer must be \"connect\" or \"bridge\", not " +
                       quarlo::quoted(*on_answer));
  }
  return true;
}

bool extract_dial_targets(PyObject* targets, std::vector<sip::DialTarget>& out) {
  out.clear();
  const Py_ssize_t n = PyTuple_GET_SIZE(targets);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(targets, i);  // borrowed
    if (!PyDict_Check(item)) {
      return value_error(
          "each dial target must be a dict: {\"uri\": ...} to dial it as written, or "
          "{\"aor\": ...} to fork to every registered contact over its own flow");
    }
    std::optional<std::string> uri;
    std::optional<std::string> aor;
    std::optional<std::string> next_hop;
    std::optional<std::string> to;
    if (!optional_string(item, "uri", uri) || !optional_string(item, "aor", aor) ||
        !optional_string(item, "next_hop", next_hop) || !optional_string(item, "to", to)) {
      return false;
    }
    sip::HeaderList headers;
    Ref headers_obj;
    if (!dict_item(item, "headers", headers_obj)) return false;
    if (headers_obj && headers_obj.get() != Py_None &&
        !extract_string_pairs(headers_obj.get(), "headers", headers)) {
      return false;
    }
    if (!uri && !aor) return value_error("a dial target requires a string \"uri\" or \"aor\"");
    if (!uri && next_hop) {
      return value_error(
          "an aor target takes no \"next_hop\": each of its branches routes over its own "
          "contact's captured flow");
    }
    if (uri && aor) {
      return value_error(
          "a dial target names \"uri\" or \"aor\", never both \u2014 quarlo reads the aor and "
          "ignores the uri beside it");
    }
    if (uri) {
      out.emplace_back(sip::DialTarget::Uri{.uri = std::move(*uri),
                                            .next_hop = std::move(next_hop),
                                            .headers = std::move(headers),
                                            .to = std::move(to)});
    } else {
      out.emplace_back(sip::DialTarget::Aor{
          .aor = std::move(*aor), .headers = std::move(headers), .to = std::move(to)});
    }
  }
  return true;
}

bool extract_route_target(PyObject* item, sip::RouteTarget& out) {
  out = sip::RouteTarget{};
  if (PyUnicode_Check(item)) return text_of(item, out.uri);
  if (!PyDict_Check(item)) {
    return value_error("each route target must be a URI str or a dict {uri, next_hop, headers, timeout}");
  }
  Ref uri;
  if (!dict_item(item, "uri", uri)) return false;
  if (!uri) return value_error("route target dict requires a string 'uri'");
  if (!text_of(uri.get(), out.uri)) return false;
  if (!optional_string(item, "next_hop", out.next_hop)) return false;
  Ref headers;
  if (!dict_item(item, "headers", headers)) return false;
  if (headers && headers.get() != Py_None &&
      !extract_string_pairs(headers.get(), "headers", out.headers)) {
    return false;
  }
  Ref timeout;
  if (!dict_item(item, "timeout", timeout)) return false;
  if (timeout && timeout.get() != Py_None) {
    std::uint32_t seconds = 0;
    if (!u32_of(timeout.get(), seconds)) return false;
    out.timeout = seconds;
  }
  Ref reroute;
  if (!dict_item(item, "reroute_after_progress", reroute)) return false;
  if (reroute && reroute.get() != Py_None) {
    if (!PyBool_Check(reroute.get())) {
      return type_error("route target 'reroute_after_progress' must be a bool");
    }
    out.reroute_after_progress = reroute.get() == Py_True;
  }
  return true;
}

bool parse_peer_hangup(const std::optional<std::string>& value,
                       std::optional<sip::PeerHangup>& out) {
  out.reset();
  if (!value) return true;
  if (*value == "hangup") {
    out = sip::PeerHangup::Hangup;
  } else if (*value == "hold") {
    out = sip::PeerHangup::Hold;
  } else {
    return value_error("on_peer_hangup must be \"hangup\" or \"hold\", got " +
                       quarlo::quoted(*value));
  }
  return true;
}

namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json branches_json(const std::vector<DialBranchPayload>& branches) {
  Json list = Json::array();
  for (const auto& branch : branches) list.push_back(branch.to_json());
  return list;
}

}  // namespace

Json dialing_to_json(const sip::Dialing& d) {
  Json out = Json::object();
  out["channel"] = d.channel;
  out["targets"] = or_null(d.targets);
  out["strategy"] = or_null(d.strategy);
  out["timeout"] = or_null(d.timeout);
  if (d.on_answer) {
    out["on_answer"] = *d.on_answer;
    out["group_id"] = or_null(d.group_id);
    out["total_timeout"] = or_null(d.total_timeout);
    out["ringback"] = d.ringback ? d.ringback->to_json() : Json(nullptr);
    out["branches"] = branches_json(d.branches);
  }
  return out;
}

// ---- Media ---------------------------------------------------------------------------------

bool build_play_source(std::optional<std::string> file, std::optional<std::uint64_t> db_id,
                       std::optional<std::vector<std::uint8_t>> blob,
                       std::optional<std::string> tone, std::optional<std::string> url,
                       std::optional<sip::PlaySource>& out) {
  out.reset();
  const int given = int{file.has_value()} + int{db_id.has_value()} + int{blob.has_value()} +
                    int{tone.has_value()} + int{url.has_value()};
  if (given != 1) {
    return value_error(
        "play requires exactly one of file (str), db_id (int), blob (bytes), tone (str), or url "
        "(str)");
  }
  if (file) out.emplace(sip::PlaySource::File{std::move(*file)});
  if (db_id) out.emplace(sip::PlaySource::DbId{*db_id});
  if (blob) out.emplace(sip::PlaySource::Blob{std::move(*blob)});
  if (tone) out.emplace(sip::PlaySource::Tone{std::move(*tone)});
  if (url) out.emplace(sip::PlaySource::Url{std::move(*url)});
  return true;
}

bool extract_play_repeat(PyObject* value, std::optional<sip::PlayRepeat>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t count = 0;
  if (unsigned_value(value, std::numeric_limits<std::uint64_t>::max(), count)) {
    out = sip::PlayRepeat::times(count);
    return true;
  }
  PyErr_Clear();  // not a count: perhaps the word
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);  // owned by `value`
    if (!utf8) {
      PyErr_Clear();
    } else if (sip::equals_ignoring_ascii_case(std::string_view(utf8, static_cast<std::size_t>(size)),
                                               "inf")) {
      out = sip::PlayRepeat::infinite();
      return true;
    }
  }
  return value_error(
      "repeat must be a total play count (a non-negative integer) or \"inf\" to play until "
      "stopped");
}

namespace {

template <typename Word>
bool parse_word(const std::optional<std::string>& value, const char* message,
                std::optional<Word>& out) {
  out.reset();
  if (!value) return true;
  out = Word::from_name(*value);
  if (!out) return value_error(message + quarlo::quoted(*value));
  return true;
}

}  // namespace

bool extract_record_direction(const std::optional<std::string>& value,
                              std::optional<sip::RecordDirection>& out) {
  return parse_word(value, "record direction must be \"ingress\", \"egress\" or \"both\", not ", out);
}

bool extract_record_channels(const std::optional<std::string>& value,
                             std::optional<sip::RecordChannels>& out) {
  return parse_word(value, "record channels must be \"mono\" or \"stereo\", not ", out);
}

bool extract_stream_mode(const std::string& value, sip::StreamMode& out) {
  std::optional<sip::StreamMode> mode;
  if (!parse_word(std::optional<std::string>(value), "stream mode must be \"tee\" or \"bridge\", not ",
                  mode)) {
    return false;
  }
  out = *mode;
  return true;
}

bool extract_stream_direction(const std::optional<std::string>& value,
                              std::optional<sip::StreamDirection>& out) {
  return parse_word(value, "stream direction must be \"both\", \"caller\" or \"callee\", not ", out);
}

bool extract_stream_channels(std::optional<std::uint8_t> value,
                             std::optional<sip::StreamChannels>& out) {
  out.reset();
  if (!value) return true;
  if (*value == 1) {
    out = sip::StreamChannels::Mono;
  } else if (*value == 2) {
    out = sip::StreamChannels::Stereo;
  } else {
    return value_error("stream channels must be 1 (mono) or 2 (stereo), not " +
                       std::to_string(*value));
  }
  return true;
}

// ---- ControlClient.originate ---------------------------------------------------------------

namespace {

// The session timer dict: "expires" and "min_se" (unsigned 32-bit), "refresher" (uac, uas or
// b2bua in any letter case), nothing else. An empty dict is a timer left to the server.
bool extract_session_timer(PyObject* value, sip::SessionTimer& out) {
  if (!PyDict_Check(value)) {
    return type_error("session_timer must be a dict: {\"expires\", \"min_se\", \"refresher\"}");
  }
  Ref items(PyDict_Items(value));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // borrowed: a (key, value) tuple
    PyObject* item_value = PyTuple_GET_ITEM(item, 1);  // borrowed
    std::string key;
    if (!text_of(PyTuple_GET_ITEM(item, 0), key)) return false;
    auto field = sip::session_timer_key(key);
    if (!field) return refuse(field.error());
    if (*field == sip::SessionTimerKey::Refresher) {
      std::string text;
      if (!text_of(item_value, text)) return false;
      auto refresher = sip::session_refresher_of(text);
      if (!refresher) return refuse(refresher.error());
      out.refresher = *refresher;
    } else {
      std::uint32_t seconds = 0;
      if (!u32_of(item_value, seconds)) return false;
      (*field == sip::SessionTimerKey::Expires ? out.expires : out.min_se) = seconds;
    }
  }
  return true;
}

}  // namespace

bool parse_originate(PyObject* const* argv, sip::OriginateRequest& out) {
  // Conversions, in parameter order.
  sip::OriginateArgs a;
  using namespace originate_arg;
  // The argument at `at`, converted under its parameter's name.
  auto take = [argv](Position at, auto& value) { return convert(argv[at], kOriginateNames[at], value); };
  PyObject* headers = argv[Headers];
  PyObject* vars = argv[Vars];
  PyObject* session_timer = argv[SessionTimer];
  if (!take(Channel, a.channel) || !take(To, a.to) || !take(Aor, a.aor) || !take(Strategy, a.strategy) ||
      !take(TotalTimeout, a.total_timeout) || !take(Media, a.media) || !take(Profile, a.profile) ||
      !take(WsUri, a.ws_uri) || !take(Sdp, a.sdp) || !take(Body, a.body) ||
      !take(ContentType, a.content_type) || !take(FromUri, a.from_uri) ||
      !take(FromDisplay, a.from_display) || !take(ToDisplay, a.to_display) ||
      !take(NextHop, a.next_hop) || !take(PAssertedIdentity, a.p_asserted_identity) ||
      !take(Privacy, a.privacy) || !take(Timeout, a.timeout) || !take(OnLost, a.on_lost)) {
    return false;
  }
  if (headers == Py_None) headers = nullptr;
  if (vars == Py_None) vars = nullptr;
  if (session_timer == Py_None) session_timer = nullptr;

  // Destination, media plan and privacy.
  auto checked = sip::check_originate(std::move(a));
  if (!checked) return refuse(checked.error());
  out = std::move(*checked);

  // Headers, vars, session timer.
  sip::OriginateOptions& options = out.options;
  if (headers && !extract_string_pairs(headers, "headers", options.headers)) return false;
  if (vars && !extract_string_pairs(vars, "vars", options.vars)) return false;
  if (session_timer) {
    sip::SessionTimer timer;
    if (!extract_session_timer(session_timer, timer)) return false;
    options.session_timer = timer;
  }
  return true;
}

Json originated_to_json(const sip::Originated& reply) {
  Json out = Json::object();
  out["channel"] = reply.channel;
  out["call_id"] = or_null(reply.call_id);
  out["sip_call_id"] = or_null(reply.sip_call_id);
  return out;
}

Json originated_group_to_json(const sip::OriginatedGroup& reply) {
  Json out = Json::object();
  out["channel"] = reply.channel;
  out["group_id"] = or_null(reply.group_id);
  out["aor"] = or_null(reply.aor);
  out["strategy"] = or_null(reply.strategy);
  out["total_timeout"] = or_null(reply.total_timeout);
  out["branches"] = branches_json(reply.branches);
  return out;
}

}  // namespace quarlo::python
