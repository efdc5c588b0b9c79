// The `Call` class: the object, its identity properties, `__repr__`, `command`, the variable
// and header methods and the basic verbs. Reading events comes from call_events.cpp, the other
// verb families from call_dial.cpp, call_transfer.cpp and call_media.cpp.
#include "python/classes/call_object.hpp"

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "python/convert/argparse.hpp"
#include "python/convert/args.hpp"
#include "python/convert/convert.hpp"
#include "python/futures/blocking.hpp"
#include "python/futures/retire.hpp"
#include "python/module/lifecycle.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace asio = boost::asio;

namespace {

// ---- The object ----------------------------------------------------------------------------

struct CallObject {
  PyObject_HEAD
  // Constructed in place by make_call_object, destroyed by call_dealloc; never changed between.
  sip::Call call;
};

// The class, made once per process by the first registration and kept for the rest of the
// process (one strong reference, never released).
std::atomic<PyTypeObject*> g_call_type{nullptr};

void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; the instance holds a reference to it
  // Dropping the handle sends nothing; the call's state lives on in any other handle, and goes
  // with the last one on a runtime thread, where it was made.
  sip::Call& call = reinterpret_cast<CallObject*>(self)->call;
  retire(std::move(call));
  call.~Call();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- Properties ----------------------------------------------------------------------------

// New reference.
PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// New reference.
PyObject* text_or_none(const std::optional<std::string>& value) {
  return value ? text(*value) : Py_NewRef(Py_None);
}

PyObject* get_channel_id(PyObject* self, void*) { return text(call_handle(self).channel_id()); }
PyObject* get_call_id(PyObject* self, void*) { return text_or_none(call_handle(self).call_id()); }
PyObject* get_sip_call_id(PyObject* self, void*) {
  return text_or_none(call_handle(self).sip_call_id());
}
PyObject* get_app(PyObject* self, void*) { return text_or_none(call_handle(self).app()); }
// A new object on every read: mutating it changes neither the call nor a later read.
PyObject* get_payload(PyObject* self, void*) { return json_to_py(call_handle(self).payload()); }
PyObject* get_is_reattached(PyObject* self, void*) {
  return PyBool_FromLong(call_handle(self).reattached());
}
PyObject* get_end_reason(PyObject* self, void*) {
  const std::string_view name = sip::end_reason_name(call_handle(self).end_reason());
  if (name.empty()) Py_RETURN_NONE;
  return key_str(name);
}
PyObject* get_sync(PyObject* self, void*) { return make_call_sync(self); }

PyGetSetDef call_getset[] = {
    {"channel_id", get_channel_id, nullptr,
     "The control-plane channel id: what every verb of this call addresses.", nullptr},
    {"call_id", get_call_id, nullptr, "The control-plane call id, or None.", nullptr},
    {"sip_call_id", get_sip_call_id, nullptr, "The SIP Call-ID of the A-leg, or None.", nullptr},
    {"app", get_app, nullptr, "The application the server handed the call to, or None.",
     nullptr},
    {"payload", get_payload, nullptr,
     "What the call arrived with, converted anew on every read.", nullptr},
    {"is_reattached", get_is_reattached, nullptr,
     "True for a call re-attached after a reconnect rather than announced by StasisStart.",
     nullptr},
    {"end_reason", get_end_reason, nullptr,
     "None while events may still come; then why they stopped: \"hangup\" (the call's end\n"
     "arrived), \"replaced\" (a re-attached handle carries the call on after a reconnect),\n"
     "\"connection_lost\" (the connection ended and no reconnect brought the call back) or\n"
     "\"closed\" (the application closed the client).",
     nullptr},
    {"sync", get_sync, nullptr,
     "The blocking face of this call: the same methods, each returning its result\n"
     "instead of an awaitable, for plain handlers and other threads without an event\n"
     "loop.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Call(channel_id="ch-1", sip_call_id=Some("a@b"), reattached=false)
PyObject* call_repr(PyObject* self) {
  const sip::Call& call = call_handle(self);
  std::string repr = "Call(channel_id=" + quarlo::quoted(call.channel_id()) + ", sip_call_id=";
  repr += call.sip_call_id() ? "Some(" + quarlo::quoted(*call.sip_call_id()) + ")" : "None";
  repr += call.reattached() ? ", reattached=true)" : ", reattached=false)";
  return text(repr);
}

// ---- Raw commands -----------------------------------------------------------------------------

constexpr const char* kCommandNames[] = {"verb", "args"};
constexpr ArgSpec kCommand{"command", kCommandNames, 1, 2};

PyObject* command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  if (!kCommand.parse(args, nargs, kwnames, argv)) return nullptr;
  std::string verb;
  std::optional<Json> verb_args;
  if (!convert(argv[0], "verb", verb) || !optional_json(argv[1], verb_args)) return nullptr;
  return send_verb(self, sip::commands::any(std::move(verb), verb_args ? std::move(*verb_args) : Json()),
                   outcome_result);
}

// ---- Variables and headers -----------------------------------------------------------------

constexpr const char* kKeyNames[] = {"key"};
constexpr ArgSpec kGetVar{"get_var", kKeyNames, 1, 1};

PyObject* get_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::string key;
  if (!kGetVar.parse(args, nargs, kwnames, argv) || !convert(argv[0], "key", key)) return nullptr;
  return send_verb(self, sip::commands::get_var(key), outcome_text);
}

constexpr const char* kKeyValueNames[] = {"key", "value"};
constexpr ArgSpec kSetVar{"set_var", kKeyValueNames, 2, 2};

PyObject* set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::string key;
  std::string value;
  if (!kSetVar.parse(args, nargs, kwnames, argv) || !convert(argv[0], "key", key) ||
      !convert(argv[1], "value", value)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::set_var(key, value));
}

constexpr const char* kNameNames[] = {"name"};
constexpr ArgSpec kGetHeader{"get_header", kNameNames, 1, 1};
constexpr ArgSpec kRemoveHeader{"remove_header", kNameNames, 1, 1};

PyObject* get_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::string name;
  if (!kGetHeader.parse(args, nargs, kwnames, argv) || !convert(argv[0], "name", name)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::get_header(name), outcome_text);
}

constexpr const char* kNameValueNames[] = {"name", "value"};
constexpr ArgSpec kSetHeader{"set_header", kNameValueNames, 2, 2};

PyObject* set_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::string name;
  std::string value;
  if (!kSetHeader.parse(args, nargs, kwnames, argv) || !convert(argv[0], "name", name) ||
      !convert(argv[1], "value", value)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::set_header(name, value));
}

PyObject* remove_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* argv[1];
  std::string name;
  if (!kRemoveHeader.parse(args, nargs, kwnames, argv) || !convert(argv[0], "name", name)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::remove_header(name));
}

// ---- Basic verbs ---------------------------------------------------------------------------

PyObject* answer(PyObject* self, PyObject*) {
  return send_verb(self, sip::commands::answer());
}

constexpr const char* kAnswerWithNames[] = {"code", "reason", "body", "content_type"};
constexpr ArgSpec kAnswerWith{"answer_with", kAnswerWithNames, 1, 4};

PyObject* answer_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[4];
  std::uint16_t code = 0;
  std::optional<std::string> reason, body, content_type;
  if (!kAnswerWith.parse(args, nargs, kwnames, argv) || !convert(argv[0], "code", code) ||
      !convert(argv[1], "reason", reason) || !convert(argv[2], "body", body) ||
      !convert(argv[3], "content_type", content_type)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::answer_with(code, reason, body, content_type));
}

constexpr const char* kAnswerAnchoredNames[] = {"profile", "ws_uri"};
constexpr ArgSpec kAnswerAnchored{"answer_anchored", kAnswerAnchoredNames, 0, 2};

PyObject* answer_anchored(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* argv[2];
  std::optional<std::string> profile, ws_uri;
  if (!kAnswerAnchored.parse(args, nargs, kwnames, argv) ||
      !convert(argv[0], "profile", profile) || !convert(argv[1], "ws_uri", ws_uri)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::answer_anchored(profile, ws_uri));
}

constexpr const char* kReasonNames[] = {"reason"};
constexpr ArgSpec kRing{"ring", kReasonNames, 0, 1};
constexpr ArgSpec kHangup{"hangup", kReasonNames, 0, 1};

PyObject* ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<std::string> reason;
  if (!kRing.parse(args, nargs, kwnames, argv) || !convert(argv[0], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::ring(reason));
}

PyObject* progress(PyObject* self, PyObject*) {
  return send_verb(self, sip::commands::progress());
}

constexpr const char* kCodeReasonNames[] = {"code", "reason"};
constexpr ArgSpec kReject{"reject", kCodeReasonNames, 1, 2};

PyObject* reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  if (!kReject.parse(args, nargs, kwnames, argv) || !convert(argv[0], "code", code) ||
      !convert(argv[1], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::reject(code, reason));
}

PyObject* hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<std::string> reason;
  if (!kHangup.parse(args, nargs, kwnames, argv) || !convert(argv[0], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::hangup(reason));
}

constexpr const char* kDropNames[] = {"reason", "ban"};
constexpr ArgDefault kDropDefaults[] = {{"ban", "False"}};
constexpr ArgSpec kDrop{"drop", kDropNames, 0, 1, 0, kDropDefaults};

PyObject* drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::optional<std::string> reason;
  bool ban = false;
  if (!kDrop.parse(args, nargs, kwnames, argv) || !convert(argv[0], "reason", reason) ||
      !convert(argv[1], "ban", ban)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::drop(reason, ban));
}

PyObject* hold(PyObject* self, PyObject*) {
  return send_verb(self, sip::commands::hold());
}

PyObject* unhold(PyObject* self, PyObject*) {
  return send_verb(self, sip::commands::unhold());
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kBasicMethods[] = {
    {"command", as_method<command>(), kFastKeywords,
     QUARLO_METHOD_DOC(kCommand,
                "Sends an arbitrary verb with arguments to this call and returns the reply's\n"
                "result object.")},
    {"answer", answer, METH_NOARGS, QUARLO_DOC("answer($self)", "Answers the call (\"200 OK\").")},
    {"answer_with", as_method<answer_with>(), kFastKeywords,
     QUARLO_METHOD_DOC(kAnswerWith,
                "Answers the call with the given status code, and optionally a reason phrase and a body\n"
                "of the given content type.")},
    {"answer_anchored", as_method<answer_anchored>(), kFastKeywords,
     QUARLO_METHOD_DOC(kAnswerAnchored,
                "Answers the parked A-leg and anchors its media to the media engine in one act.\n"
                "\n"
                "profile names a media profile; ws_uri overrides that profile's WebSocket bridge\n"
                "URI for this call and may hold the templates {call_id}, {from_tag}, {from_user}\n"
                "and {to_user} ({call_id} is the SIP Call-ID).")},
    {"ring", as_method<ring>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRing,
                "Sends \"180 Ringing\": alerting only, no early media.")},
    {"progress", progress, METH_NOARGS, QUARLO_DOC("progress($self)", "Sends a provisional progress response.")},
    {"reject", as_method<reject>(), kFastKeywords,
     QUARLO_METHOD_DOC(kReject, "Rejects the call with a final response code.")},
    {"hangup", as_method<hangup>(), kFastKeywords, QUARLO_METHOD_DOC(kHangup, "Hangs the call up.")},
    {"drop", as_method<drop>(), kFastKeywords,
     QUARLO_METHOD_DOC(kDrop,
                "Abandons an unanswered call with nothing on the wire: no final response, no\n"
                "CANCEL.\n"
                "\n"
                "reason is for the server's records; ban=True also scores the caller's source\n"
                "address toward the server's automatic ban. An answered call fails with\n"
                "\"invalid_state\", an ended one with \"not_found\".")},
    {"hold", hold, METH_NOARGS,
     QUARLO_DOC("hold($self)",
                "Silences the call's media in both directions on the media engine, without any\n"
                "SIP signalling. Fails with \"invalid_state\" on a call the engine only relays.")},
    {"unhold", unhold, METH_NOARGS,
     QUARLO_DOC("unhold($self)", "Restores the call's media after hold().")},
    {"get_var", as_method<get_var>(), kFastKeywords,
     QUARLO_METHOD_DOC(kGetVar, "Reads a channel variable; None when it is not set.")},
    {"set_var", as_method<set_var>(), kFastKeywords, QUARLO_METHOD_DOC(kSetVar, "Sets a channel variable.")},
    {"get_header", as_method<get_header>(), kFastKeywords,
     QUARLO_METHOD_DOC(kGetHeader, "Reads a header of the stored A-leg INVITE; None when it is absent.")},
    {"set_header", as_method<set_header>(), kFastKeywords,
     QUARLO_METHOD_DOC(kSetHeader, "Sets a header on the stored A-leg INVITE.")},
    {"remove_header", as_method<remove_header>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRemoveHeader,
                "Removes a header from the stored A-leg INVITE.")},
};

// Every method of the class, sentinel-terminated. Built once; the class points into it for the
// rest of the process.
const std::vector<PyMethodDef>& all_methods() {
  static const std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> methods(std::begin(kBasicMethods), std::end(kBasicMethods));
    for (auto family : {call_event_methods(), call_dial_methods(), call_transfer_methods(), call_media_methods()}) {
      methods.insert(methods.end(), family.begin(), family.end());
    }
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
  }();
  return table;
}

constexpr const char kCallDoc[] =
    "A handed-over SIP call. Async methods return awaitables; call.sync has their blocking forms.\n\n"
    "Instances come only from the on_call handlers; the class cannot be instantiated.";

// Strong reference to the class (new or the one made earlier), or nullptr with an exception.
PyTypeObject* call_type() {
  if (PyTypeObject* type = g_call_type.load(std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
  }
  // The class keeps pointers into these: they live for the rest of the process.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kCallDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(call_repr)},
      {Py_tp_getset, call_getset},
      {Py_tp_methods, const_cast<PyMethodDef*>(all_methods().data())},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "quarlo_control.Call",
      static_cast<int>(sizeof(CallObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // new reference
  if (!type) return nullptr;
  PyTypeObject* expected = nullptr;
  // The process keeps one reference for good; a racing registration that lost uses the winner.
  if (!g_call_type.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);
    return reinterpret_cast<PyTypeObject*>(Py_NewRef(expected));
  }
  return reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
}

}  // namespace

// ---- Shared with the method families -------------------------------------------------------

std::span<const PyMethodDef> call_methods() {
  const std::vector<PyMethodDef>& table = all_methods();
  return {table.data(), table.size() - 1};
}

const sip::Call& call_handle(PyObject* self) { return reinterpret_cast<CallObject*>(self)->call; }

PyObject* send_verb(PyObject* self, sip::VerbCommand command, ReadReply read) {
  return reply_awaitable(
      [&](ReplyHandler done) { call_handle(self).start(std::move(command), std::move(done)); }, read);
}

Outcome outcome_text(CommandResult result) {
  if (!result) return outcome_error(to_pyerr(result.error()));
  std::optional<std::string> value = sip::string_value(*result);
  if (!value) return outcome_none();
  return [value = std::move(*value)]() -> PyObject* { return text(value); };
}

PyObject* make_call_object(sip::Call call) {
  PyTypeObject* type = g_call_type.load(std::memory_order_acquire);  // borrowed, kept for good
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "quarlo_control.Call is not registered");
    return nullptr;
  }
  PyObject* self = PyType_GenericAlloc(type, 0);  // new reference; holds one on `type`
  if (!self) return nullptr;
  new (&reinterpret_cast<CallObject*>(self)->call) sip::Call(std::move(call));
  return self;
}

int add_call_type(PyObject* module) {
  Ref type(reinterpret_cast<PyObject*>(call_type()));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "Call", type.get());
}

}  // namespace quarlo::python
