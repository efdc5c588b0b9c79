#include "proto/frames.hpp"

#include <array>
#include <limits>
#include <utility>

namespace quarlo {

namespace {

// Moves `key`'s value out of `object` and removes the key (null when absent, or when `object` is
// not an object).
Json take_member(Json& object, const char* key) {
  Json taken;
  if (auto it = object.find(key); it != object.end()) {
    taken = std::move(*it);
    object.erase(it);
  }
  return taken;
}

struct CodeEntry {
  ControlErrorCode code;
  std::string_view wire;
  std::string_view name;
};

constexpr std::array<CodeEntry, 12> kCodes = {{
    {ControlErrorCode::Unauthorized, "unauthorized", "Unauthorized"},
    {ControlErrorCode::Forbidden, "forbidden", "Forbidden"},
    {ControlErrorCode::NotFound, "not_found", "NotFound"},
    {ControlErrorCode::BadRequest, "bad_request", "BadRequest"},
    {ControlErrorCode::Conflict, "conflict", "Conflict"},
    {ControlErrorCode::InvalidState, "invalid_state", "InvalidState"},
    {ControlErrorCode::RateLimited, "rate_limited", "RateLimited"},
    {ControlErrorCode::OriginateDenied, "originate_denied", "OriginateDenied"},
    {ControlErrorCode::UnsupportedVerb, "unsupported_verb", "UnsupportedVerb"},
    {ControlErrorCode::UnsupportedVersion, "unsupported_version", "UnsupportedVersion"},
    {ControlErrorCode::ProtocolError, "protocol_error", "ProtocolError"},
    {ControlErrorCode::Unavailable, "unavailable", "Unavailable"},
}};

constexpr std::array<std::string_view, 3> kFrameTypes = {"command", "reply", "event"};

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "floating-point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

std::string wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  std::string out = "invalid type for `";
  out += key;
  out += "`: ";
  out += type_name(got);
  out += ", expected ";
  out += expected;
  return out;
}

// Reads the fields of one JSON object. Every getter reports the first problem it finds.
class Fields {
 public:
  static Decoded<Fields> of(const Json& value, std::string_view record) {
    if (!value.is_object()) {
      return std::unexpected("invalid type: " + std::string(type_name(value)) + ", expected " +
                             std::string(record));
    }
    return Fields(value);
  }

  Decoded<std::string> required_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string", *v));
    return v->get<std::string>();
  }

  // Absent and null both read as nothing.
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string or null", *v));
    return std::optional<std::string>(v->get<std::string>());
  }

  // Absent reads as the empty string; null is a wrong type.
  Decoded<std::string> defaulted_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::string{};
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string", *v));
    return v->get<std::string>();
  }

  const Json* find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  static std::unexpected<std::string> missing(std::string_view key) {
    return std::unexpected("missing field `" + std::string(key) + "`");
  }

 private:
  explicit Fields(const Json& object) : object_(&object) {}
  const Json* object_;
};

std::unexpected<std::string> unknown_variant(std::string_view got, std::string_view expected) {
  return std::unexpected("unknown variant `" + std::string(got) + "`, expected " +
                         std::string(expected));
}

Decoded<FrameType> read_frame_type(const Fields& f) {
  auto text = f.required_string("type");
  if (!text) return std::unexpected(text.error());
  if (auto t = frame_type_from_wire(*text)) return *t;
  return unknown_variant(*text, "one of `command`, `reply`, `event`");
}

Decoded<ReplyStatus> read_status(const Fields& f) {
  auto text = f.required_string("status");
  if (!text) return std::unexpected(text.error());
  if (*text == "ok") return ReplyStatus::Ok;
  if (*text == "error") return ReplyStatus::Error;
  return unknown_variant(*text, "`ok` or `error`");
}

Decoded<ReplyError> read_reply_error(const Json& value) {
  auto f = Fields::of(value, "an error body");
  if (!f) return std::unexpected(f.error());
  auto code_text = f->required_string("code");
  if (!code_text) return std::unexpected(code_text.error());
  auto code = code_from_wire(*code_text);
  if (!code) return unknown_variant(*code_text, "a known error code");
  auto message = f->required_string("message");
  if (!message) return std::unexpected(message.error());
  return ReplyError{*code, std::move(*message)};
}

}  // namespace

std::string_view wire_spelling(ControlErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].wire;
}

std::string_view name_of(ControlErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)].name;
}

std::optional<ControlErrorCode> code_from_wire(std::string_view spelling) {
  for (const auto& e : kCodes) {
    if (e.wire == spelling) return e.code;
  }
  return std::nullopt;
}

std::string_view wire_spelling(FrameType type) { return kFrameTypes[static_cast<std::size_t>(type)]; }

std::optional<FrameType> frame_type_from_wire(std::string_view spelling) {
  for (std::size_t i = 0; i < kFrameTypes.size(); ++i) {
    if (kFrameTypes[i] == spelling) return static_cast<FrameType>(i);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> CommandFrame::encode() const {
  // The frame's own keys go out in wire order, so the object is assembled by hand; the values
  // inside target and args are written by the JSON writer with their keys sorted.
  std::string out;
  out.reserve(64 + verb.size() + id.size());
  try {
    out += "{\"id\":";
    out += Json(id).dump();
    out += ",\"type\":\"command\"";
    if (module) {
      out += ",\"module\":";
      out += Json(*module).dump();
    }
    out += ",\"verb\":";
    out += Json(verb).dump();
    out += ",\"target\":";
    out += target.dump();
    out += ",\"args\":";
    out += args.dump();
    out += '}';
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

Decoded<ReplyFrame> ReplyFrame::decode(const Json& value) {
  auto f = Fields::of(value, "a reply frame");
  if (!f) return std::unexpected(f.error());
  ReplyFrame r;
  auto id = f->required_string("id");
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto type = read_frame_type(*f);
  if (!type) return std::unexpected(type.error());
  r.type = *type;
  auto status = read_status(*f);
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  if (const Json* v = f->find("result"); v != nullptr && !v->is_null()) r.result = *v;
  if (const Json* v = f->find("error"); v != nullptr && !v->is_null()) {
    auto err = read_reply_error(*v);
    if (!err) return std::unexpected("in `error`: " + err.error());
    r.error = std::move(*err);
  }
  return r;
}

Decoded<ReplyFrame> ReplyFrame::decode(Json&& value) {
  Json result = take_member(value, "result");
  auto reply = decode(std::as_const(value));
  if (reply && !result.is_null()) reply->result = std::move(result);
  return reply;
}

Decoded<EventFrame> EventFrame::decode(const Json& value) {
  auto f = Fields::of(value, "an event frame");
  if (!f) return std::unexpected(f.error());
  EventFrame e;
  auto type = read_frame_type(*f);
  if (!type) return std::unexpected(type.error());
  e.type = *type;
  auto event = f->required_string("event");
  if (!event) return std::unexpected(event.error());
  e.event = std::move(*event);
  const std::pair<std::string_view, std::optional<std::string>*> optionals[] = {
      {"channel", &e.channel}, {"app", &e.app}, {"call_id", &e.call_id},
      {"sip_call_id", &e.sip_call_id}};
  for (const auto& [key, slot] : optionals) {
    auto v = f->optional_string(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  if (const Json* v = f->find("payload")) e.payload = *v;
  return e;
}

Decoded<EventFrame> EventFrame::decode(Json&& value) {
  Json payload = take_member(value, "payload");
  auto event = decode(std::as_const(value));
  if (event) event->payload = std::move(payload);
  return event;
}

namespace {

// The members of event and reply frames that are strings; read_inbound keeps them out of the
// value.
constexpr std::string_view kFrameStrings[] = {"type", "event", "channel", "app", "call_id", "sip_call_id", "id", "status"};
enum FrameString : std::size_t { kType, kEvent, kChannel, kApp, kCallId, kSipCallId, kId, kStatus };

// The long way: a whole frame value, classified by its "type" and decoded.
InboundFrame classify(Json&& value) {
  using Why = UnusableFrame::Why;
  const Json* type = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("type"); it != value.end() && it->is_string()) type = &*it;
  }
  if (type == nullptr) return UnusableFrame{Why::UnknownType, std::nullopt};
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "reply") {
    auto reply = ReplyFrame::decode(std::move(value));
    if (!reply) return UnusableFrame{Why::BadReply, std::move(reply.error())};
    return std::move(*reply);
  }
  if (name == "event") {
    auto event = EventFrame::decode(std::move(value));
    if (!event) return UnusableFrame{Why::BadEvent, std::move(event.error())};
    return std::move(*event);
  }
  return UnusableFrame{Why::UnknownType, name};
}

}  // namespace

std::expected<InboundFrame, std::string> read_inbound(std::string_view text) {
  auto split = parse_json_split(text, kFrameStrings);
  if (!split) return std::unexpected(std::move(split.error()));
  auto& strings = split->strings;
  Json& rest = split->rest;
  if (!rest.is_object()) return classify(std::move(rest));
  // A frame whose members of those names are all strings (or absent) decodes as EventFrame::decode
  // or ReplyFrame::decode would; anything else goes that way, as the whole value.
  bool all_strings = true;
  for (std::size_t i = 0; all_strings && i < std::size(kFrameStrings); ++i) {
    all_strings = !rest.contains(kFrameStrings[i]);
  }
  if (all_strings && strings[kType] == "event" && strings[kEvent]) {
    EventFrame e;
    e.event = std::move(*strings[kEvent]);
    e.channel = std::move(strings[kChannel]);
    e.app = std::move(strings[kApp]);
    e.call_id = std::move(strings[kCallId]);
    e.sip_call_id = std::move(strings[kSipCallId]);
    e.payload = take_member(rest, "payload");
    return InboundFrame(std::in_place_type<EventFrame>, std::move(e));
  }
  // A reply's error is left to the decoding, which words what is wrong with it.
  const bool ok = strings[kStatus] == "ok";
  if (all_strings && strings[kType] == "reply" && strings[kId] && (ok || strings[kStatus] == "error")) {
    if (auto error = rest.find("error"); error == rest.end() || error->is_null()) {
      ReplyFrame r;
      r.id = std::move(*strings[kId]);
      r.status = ok ? ReplyStatus::Ok : ReplyStatus::Error;
      if (Json result = take_member(rest, "result"); !result.is_null()) r.result = std::move(result);
      return InboundFrame(std::in_place_type<ReplyFrame>, std::move(r));
    }
  }
  for (std::size_t i = 0; i < std::size(kFrameStrings); ++i) {
    if (strings[i]) rest[std::string(kFrameStrings[i])] = std::move(*strings[i]);
  }
  return classify(std::move(rest));
}

Decoded<HelloResult> HelloResult::decode(const Json& value) {
  auto f = Fields::of(value, "a hello result");
  if (!f) return std::unexpected(f.error());
  HelloResult h;
  auto app = f->required_string("app");
  if (!app) return std::unexpected(app.error());
  h.app = std::move(*app);
  const Json* protocol = f->find("protocol");
  if (protocol == nullptr) return Fields::missing("protocol");
  if (!protocol->is_number_unsigned() && !protocol->is_number_integer()) {
    return std::unexpected(wrong_type("protocol", "an unsigned 32-bit integer", *protocol));
  }
  if (protocol->is_number_integer() && !protocol->is_number_unsigned()) {
    // A negative number (nlohmann keeps non-negative integers as unsigned).
    return std::unexpected("invalid value for `protocol`: " + protocol->dump() +
                           ", expected an unsigned 32-bit integer");
  }
  const auto n = protocol->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("invalid value for `protocol`: " + protocol->dump() +
                           ", expected an unsigned 32-bit integer");
  }
  h.protocol = static_cast<std::uint32_t>(n);
  auto sub = f->required_string("subprotocol");
  if (!sub) return std::unexpected(sub.error());
  h.subprotocol = std::move(*sub);
  return h;
}

Decoded<ChannelSnapshot> ChannelSnapshot::decode(const Json& value) {
  auto f = Fields::of(value, "a channel snapshot");
  if (!f) return std::unexpected(f.error());
  ChannelSnapshot s;
  auto channel = f->required_string("channel");
  if (!channel) return std::unexpected(channel.error());
  s.channel = std::move(*channel);
  const std::pair<std::string_view, std::string*> defaulted[] = {
      {"call_id", &s.call_id}, {"sip_call_id", &s.sip_call_id}, {"state", &s.state}};
  for (const auto& [key, slot] : defaulted) {
    auto v = f->defaulted_string(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  if (const Json* vars = f->find("vars")) {
    if (!vars->is_object()) return std::unexpected(wrong_type("vars", "a map of strings", *vars));
    for (const auto& [k, v] : vars->items()) {
      if (!v.is_string()) {
        return std::unexpected(wrong_type("vars." + k, "a string", v));
      }
      s.vars.emplace(k, v.get<std::string>());
    }
  }
  return s;
}

Json ChannelSnapshot::to_json() const {
  Json vars_json = Json::object();
  for (const auto& [k, v] : vars) vars_json[k] = v;
  return Json{{"channel", channel},
              {"call_id", call_id},
              {"sip_call_id", sip_call_id},
              {"state", state},
              {"vars", std::move(vars_json)}};
}

Decoded<ResyncResult> ResyncResult::decode(const Json& value) {
  auto f = Fields::of(value, "a resync result");
  if (!f) return std::unexpected(f.error());
  ResyncResult r;
  const Json* channels = f->find("channels");
  if (channels == nullptr) return r;
  if (!channels->is_array()) {
    return std::unexpected(wrong_type("channels", "a list of channels", *channels));
  }
  r.channels.reserve(channels->size());
  for (std::size_t i = 0; i < channels->size(); ++i) {
    auto s = ChannelSnapshot::decode((*channels)[i]);
    if (!s) return std::unexpected("in `channels[" + std::to_string(i) + "]`: " + s.error());
    r.channels.push_back(std::move(*s));
  }
  return r;
}

Decoded<DialBranchPayload> DialBranchPayload::decode(const Json& value) {
  auto f = Fields::of(value, "a dial branch");
  if (!f) return std::unexpected(f.error());
  DialBranchPayload b;
  const std::pair<std::string_view, std::string*> required[] = {
      {"leg_id", &b.leg_id}, {"leg_sip_call_id", &b.leg_sip_call_id}, {"target", &b.target}};
  for (const auto& [key, slot] : required) {
    auto v = f->required_string(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  auto aor = f->optional_string("aor");
  if (!aor) return std::unexpected(aor.error());
  b.aor = std::move(*aor);
  return b;
}

Json DialBranchPayload::to_json() const {
  Json out{{"leg_id", leg_id}, {"leg_sip_call_id", leg_sip_call_id}, {"target", target}};
  if (aor) out["aor"] = *aor;
  return out;
}

}  // namespace quarlo
