// `Call` transfer methods (refer, transfer, accept_refer, reject_refer, complete_refer,
// replace_peer) and the module functions that read transfer events, is_transfer_final and
// transfer_outcome.
#include <optional>
#include <string>
#include <string_view>

#include "python/classes/call_object.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/args.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

// The transfer verdicts: zero or more progress reports, then exactly one final event.
constexpr std::string_view kTransferProgress = "TransferProgress";
constexpr std::string_view kTransferCompleted = "TransferCompleted";
constexpr std::string_view kTransferFailed = "TransferFailed";

bool is_final(std::string_view kind) {
  return kind == kTransferCompleted || kind == kTransferFailed;
}

constexpr const char* kToNames[] = {"to"};
constexpr ArgSpec kRefer{"refer", kToNames, 1, 1};
constexpr ArgSpec kTransfer{"transfer", kToNames, 1, 1};

PyObject* refer_with(const ArgSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* argv[1];
  std::string to;
  if (!spec.parse(args, nargs, kwnames, argv) || !convert(argv[0], "to", to)) return nullptr;
  return send_verb(self, sip::commands::refer(to));
}

PyObject* refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return refer_with(kRefer, self, args, nargs, kwnames);
}

PyObject* transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return refer_with(kTransfer, self, args, nargs, kwnames);
}

// The identity and routing keys shared by accept_refer and replace_peer, as converted.
struct DialArgs {
  std::optional<std::string> next_hop, from_uri, from_display, p_asserted_identity, privacy,
      number_policy, format;
  PyObject* headers = nullptr;  // borrowed; nullptr when not given (None included)

  bool any_given() const {
    return next_hop || from_uri || from_display || p_asserted_identity || privacy ||
           number_policy || format || headers;
  }

  // The TransferDial these make, checking privacy and headers in that order.
  bool build(const char* context, sip::TransferDial& out) const {
    if (!extract_privacy(context, privacy, out.privacy)) return false;
    if (headers && !extract_string_pairs(headers, "headers", out.headers)) return false;
    out.next_hop = next_hop;
    out.from = from_uri;
    out.from_display = from_display;
    out.p_asserted_identity = p_asserted_identity;
    out.number_policy = number_policy;
    out.format = format;
    return true;
  }
};

// Converts replace_peer's keyword-only identity parameters: `argv` points at from_uri, followed
// by from_display, p_asserted_identity, privacy, headers, number_policy and format.
bool convert_dial_args(PyObject* const* argv, DialArgs& out) {
  if (!convert(argv[0], "from_uri", out.from_uri) ||
      !convert(argv[1], "from_display", out.from_display) ||
      !convert(argv[2], "p_asserted_identity", out.p_asserted_identity) ||
      !convert(argv[3], "privacy", out.privacy)) {
    return false;
  }
  out.headers = argv[4] == Py_None ? nullptr : argv[4];
  return convert(argv[5], "number_policy", out.number_policy) &&
         convert(argv[6], "format", out.format);
}

constexpr const char* kAcceptReferNames[] = {
    "target",  "next_hop", "mode",         "profile",
    "aor",     "from_uri", "from_display", "p_asserted_identity",
    "privacy", "headers",  "timeout",      "number_policy",
    "format",
};
constexpr ArgSpec kAcceptRefer{"accept_refer", kAcceptReferNames, 0, 4};

PyObject* accept_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[13];
  if (!kAcceptRefer.parse(args, nargs, kwnames, argv)) return nullptr;
  std::optional<std::string> target, mode, profile, aor;
  std::optional<std::uint32_t> timeout;
  DialArgs dial;
  if (!convert(argv[0], "target", target) || !convert(argv[1], "next_hop", dial.next_hop) ||
      !convert(argv[2], "mode", mode) || !convert(argv[3], "profile", profile) ||
      !convert(argv[4], "aor", aor)) {
    return nullptr;
  }
  // The identity parameters, with timeout between headers and number_policy.
  if (!convert(argv[5], "from_uri", dial.from_uri) ||
      !convert(argv[6], "from_display", dial.from_display) ||
      !convert(argv[7], "p_asserted_identity", dial.p_asserted_identity) ||
      !convert(argv[8], "privacy", dial.privacy) || !convert(argv[10], "timeout", timeout) ||
      !convert(argv[11], "number_policy", dial.number_policy) ||
      !convert(argv[12], "format", dial.format)) {
    return nullptr;
  }
  dial.headers = argv[9] == Py_None ? nullptr : argv[9];

  auto chosen = sip::accept_refer_mode({.target = std::move(target),
                                        .mode = std::move(mode),
                                        .profile = std::move(profile),
                                        .aor = std::move(aor),
                                        .timeout = timeout,
                                        .dial_given = dial.any_given()});
  if (!chosen) return refuse(chosen.error()), nullptr;
  if (const auto* controller = std::get_if<sip::AcceptReferController>(&*chosen)) {
    return send_verb(self, sip::commands::accept_refer_controller(controller->timeout));
  }
  auto& dialing = std::get<sip::AcceptReferDialing>(*chosen);
  sip::TransferDial transfer_dial;
  if (!dial.build("accept_refer", transfer_dial)) return nullptr;
  return send_verb(self, sip::commands::accept_refer_dialing(
      dialing.target, dialing.mode, dialing.profile, transfer_dial));
}

constexpr const char* kCodeReasonNames[] = {"code", "reason"};
constexpr ArgSpec kRejectRefer{"reject_refer", kCodeReasonNames, 1, 2};
constexpr ArgSpec kCompleteRefer{"complete_refer", kCodeReasonNames, 1, 2};

PyObject* reject_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  if (!kRejectRefer.parse(args, nargs, kwnames, argv) || !convert(argv[0], "code", code) ||
      !convert(argv[1], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::reject_refer(code, reason));
}

PyObject* complete_refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* argv[2];
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  if (!kCompleteRefer.parse(args, nargs, kwnames, argv) || !convert(argv[0], "code", code) ||
      !convert(argv[1], "reason", reason)) {
    return nullptr;
  }
  // Not range-checked: the server expects 200 to 699 and says so itself.
  return send_verb(self, sip::commands::complete_refer(code, reason));
}

constexpr const char* kReplacePeerNames[] = {
    "target",  "next_hop", "replace_a_leg", "profile",
    "timeout", "aor",      "from_uri",      "from_display",
    "p_asserted_identity", "privacy", "headers", "number_policy",
    "format",
};
constexpr ArgSpec kReplacePeer{"replace_peer", kReplacePeerNames, 0, 5};

PyObject* replace_peer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[13];
  if (!kReplacePeer.parse(args, nargs, kwnames, argv)) return nullptr;
  std::optional<std::string> target, profile, aor;
  std::optional<bool> replace_a_leg;
  std::optional<std::uint32_t> timeout;
  DialArgs dial;
  if (!convert(argv[0], "target", target) || !convert(argv[1], "next_hop", dial.next_hop) ||
      !convert(argv[2], "replace_a_leg", replace_a_leg) || !convert(argv[3], "profile", profile) ||
      !convert(argv[4], "timeout", timeout) || !convert(argv[5], "aor", aor) ||
      !convert_dial_args(argv + 6, dial)) {
    return nullptr;
  }
  auto replacement = sip::replacement_target(target, aor);
  if (!replacement) return refuse(replacement.error()), nullptr;
  sip::TransferDial transfer_dial;
  if (!dial.build("replace_peer", transfer_dial)) return nullptr;
  return send_verb(self, sip::commands::replace_peer_dialing(
      *replacement, replace_a_leg, profile, timeout, transfer_dial), outcome_result);
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

#define QUARLO_TRANSFER_EXAMPLE                                              \
  "Example::\n"                                                              \
  "\n"                                                                       \
  "    await call.refer(\"sip:bob@example.com\")\n"                          \
  "    while (event := await call.next_event()) is not None:\n"              \
  "        if is_transfer_final(event[\"kind\"]):\n"                         \
  "            outcome = transfer_outcome(event)  # the payload: status, reason, ...\n" \
  "            break"

const PyMethodDef kTransferMethods[] = {
    {"refer", as_method<refer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRefer,
                "Blind transfer: the server sends a REFER to `to`. The reply only says the REFER\n"
                "went out; the outcome arrives as events: TransferProgress, then exactly one\n"
                "TransferCompleted or TransferFailed.\n"
                "\n" QUARLO_TRANSFER_EXAMPLE)},
    {"transfer", as_method<transfer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kTransfer, "The same as refer().")},
    {"accept_refer", as_method<accept_refer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kAcceptRefer,
                "Accepts the pending inbound REFER (announced by TransferRequested).\n"
                "\n"
                "target (a URI) or aor= overrides the Refer-To; mode is passed as given\n"
                "(\"terminate\", \"transparent\"). mode=\"controller\" dials nothing: the\n"
                "application moves the parties itself and reports with complete_refer() within\n"
                "timeout seconds; it takes no other argument.")},
    {"reject_refer", as_method<reject_refer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRejectRefer,
                "Refuses the pending inbound REFER with a final non-2xx.")},
    {"complete_refer", as_method<complete_refer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kCompleteRefer,
                "Reports the outcome of a controller-mode transfer (a 2xx for success).")},
    {"replace_peer", as_method<replace_peer>(), kFastKeywords,
     QUARLO_METHOD_DOC(kReplacePeer,
                "Replaces one leg of the answered call with a freshly dialled target (a URI or\n"
                "aor=), no REFER involved. replace_a_leg=True replaces the caller instead of the\n"
                "callee. The outcome arrives as PeerReplaced or ReplaceFailed.")},
};

// ---- Module functions ----------------------------------------------------------------------

constexpr const char* kKindNames[] = {"kind"};
constexpr ArgSpec kIsTransferFinal{"is_transfer_final", kKindNames, 1, 1};

PyObject* is_transfer_final(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::string kind;
  if (!kIsTransferFinal.parse(args, nargs, kwnames, argv) || !convert(argv[0], "kind", kind)) {
    return nullptr;
  }
  return PyBool_FromLong(is_final(kind));
}

constexpr const char* kEventNames[] = {"event"};
constexpr ArgSpec kTransferOutcome{"transfer_outcome", kEventNames, 1, 1};

// event[key] (new reference), or nullptr with no exception set when the lookup fails.
PyObject* lookup(PyObject* event, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* value = PyObject_GetItem(event, name.get());
  if (!value) PyErr_Clear();
  return value;
}

PyObject* transfer_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  if (!kTransferOutcome.parse(args, nargs, kwnames, argv)) return nullptr;
  // A bad event is never an error: whatever cannot be read gives None.
  Ref kind(lookup(argv[0], "kind"));
  if (!kind || !PyUnicode_Check(kind.get())) Py_RETURN_NONE;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(kind.get(), &size);  // owned by `kind`
  if (!utf8) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  const std::string_view name(utf8, static_cast<std::size_t>(size));
  if (name != kTransferProgress && !is_final(name)) Py_RETURN_NONE;
  PyObject* payload = lookup(argv[0], "payload");  // the object itself, not a copy
  return payload ? payload : Py_NewRef(Py_None);
}

PyMethodDef kIsTransferFinalDef[] = {
    {"is_transfer_final", as_method<is_transfer_final>(), kFastKeywords,
     QUARLO_FUNCTION_DOC(kIsTransferFinal,
                "True when an event kind ends a transfer: \"TransferCompleted\" or\n"
                "\"TransferFailed\" (exact text). Exactly one arrives per refer()/transfer(), so\n"
                "it is the signal to stop waiting.")},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kTransferOutcomeDef[] = {
    {"transfer_outcome", as_method<transfer_outcome>(), kFastKeywords,
     QUARLO_FUNCTION_DOC(kTransferOutcome,
                "The payload of a transfer verdict event (TransferProgress, TransferCompleted\n"
                "or TransferFailed) read from next_event(), the object itself; None for any other\n"
                "event or anything that is not one.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const PyMethodDef> call_transfer_methods() { return kTransferMethods; }

int add_is_transfer_final(PyObject* module) { return PyModule_AddFunctions(module, kIsTransferFinalDef); }

int add_transfer_outcome(PyObject* module) { return PyModule_AddFunctions(module, kTransferOutcomeDef); }

}  // namespace quarlo::python
