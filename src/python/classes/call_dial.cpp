// `Call` methods that ring, route and join legs: dial, cancel_dial, route, bridge, unbridge.
#include <optional>
#include <string>
#include <vector>

#include "python/classes/call_object.hpp"
#include "python/convert/argparse.hpp"
#include "python/convert/args.hpp"
#include "python/module/ref.hpp"

namespace quarlo::python {

namespace {

constexpr const char* kDialNames[] = {
    "targets",      "strategy",            "timeout", "headers",   "profile", "from_uri",
    "from_display", "p_asserted_identity", "privacy", "on_answer", "ringback",
};
constexpr ArgSpec kDial{"dial", kDialNames, 1, 11};

PyObject* dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[11];
  if (!kDial.parse(args, nargs, kwnames, argv)) return nullptr;
  Ref targets;  // tuple snapshot of the sequence
  std::optional<std::string> strategy;
  sip::DialOptions options;
  std::optional<std::string> privacy, on_answer;
  PyObject* headers = argv[3];   // borrowed; checked below
  PyObject* ringback = argv[10];  // borrowed; checked below
  if (!convert_sequence(argv[0], "targets", targets) || !convert(argv[1], "strategy", strategy) ||
      !convert(argv[2], "timeout", options.timeout) || !convert(argv[4], "profile", options.profile) ||
      !convert(argv[5], "from_uri", options.from) ||
      !convert(argv[6], "from_display", options.from_display) ||
      !convert(argv[7], "p_asserted_identity", options.p_asserted_identity) ||
      !convert(argv[8], "privacy", privacy) || !convert(argv[9], "on_answer", on_answer)) {
    return nullptr;
  }
  std::vector<sip::DialTarget> dial_targets;
  if (!extract_dial_strategy(strategy, options.strategy) ||
      (headers && headers != Py_None && !extract_string_pairs(headers, "headers", options.headers)) ||
      !extract_privacy("dial", privacy, options.privacy) ||
      !extract_dial_on_answer(on_answer, ringback, options.on_answer) ||
      !extract_dial_targets(targets.get(), dial_targets)) {
    return nullptr;
  }
  return spawn_awaitable(
      finish_json(call_handle(self).dial(dial_targets, options), dialing_to_json));
}

constexpr const char* kReasonNames[] = {"reason"};
constexpr ArgSpec kCancelDial{"cancel_dial", kReasonNames, 0, 1};
constexpr ArgSpec kUnbridge{"unbridge", kReasonNames, 0, 1};

PyObject* cancel_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<std::string> reason;
  if (!kCancelDial.parse(args, nargs, kwnames, argv) || !convert(argv[0], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::cancel_dial(reason));
}

constexpr const char* kRouteNames[] = {"targets", "strategy", "headers"};
constexpr ArgDefault kRouteDefaults[] = {{"strategy", "'sequential'"}};
constexpr ArgSpec kRoute{"route", kRouteNames, 1, 3, 0, kRouteDefaults};

PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[3];
  if (!kRoute.parse(args, nargs, kwnames, argv)) return nullptr;
  Ref targets;
  // Omitted means sequential; an explicit None is refused by the conversion. The text itself is
  // the server's to judge.
  std::string strategy = "sequential";
  PyObject* headers = argv[2];  // borrowed; checked below
  if (!convert_sequence(argv[0], "targets", targets) || !convert(argv[1], "strategy", strategy)) {
    return nullptr;
  }
  std::vector<sip::RouteTarget> route_targets;
  const Py_ssize_t n = PyTuple_GET_SIZE(targets.get());
  route_targets.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!extract_route_target(PyTuple_GET_ITEM(targets.get(), i), route_targets.emplace_back())) {
      return nullptr;
    }
  }
  sip::HeaderList header_list;
  if (headers && headers != Py_None && !extract_string_pairs(headers, "headers", header_list)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::route(route_targets, strategy, header_list), outcome_result);
}

constexpr const char* kBridgeNames[] = {"with_channel", "on_peer_hangup"};
constexpr ArgSpec kBridge{"bridge", kBridgeNames, 1, 2};

PyObject* bridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  std::string with_channel;
  std::optional<std::string> on_peer_hangup_text;
  std::optional<sip::PeerHangup> on_peer_hangup;
  if (!kBridge.parse(args, nargs, kwnames, argv) ||
      !convert(argv[0], "with_channel", with_channel) ||
      !convert(argv[1], "on_peer_hangup", on_peer_hangup_text) ||
      !parse_peer_hangup(on_peer_hangup_text, on_peer_hangup)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::bridge(with_channel, on_peer_hangup), outcome_result);
}

PyObject* unbridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[1];
  std::optional<std::string> reason;
  if (!kUnbridge.parse(args, nargs, kwnames, argv) || !convert(argv[0], "reason", reason)) {
    return nullptr;
  }
  return send_verb(self, sip::commands::unbridge(reason), outcome_result);
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kDialMethods[] = {
    {"dial", as_method<dial>(), kFastKeywords,
     QUARLO_METHOD_DOC(kDial,
         "Rings one or more B-legs for this call and returns the dial's reply as a dict.\n"
         "\n"
         "Each target is a dict: {\"uri\": ...} dialled as written (with optional \"next_hop\",\n"
         "\"to\" and \"headers\"), or {\"aor\": ...} forked to every contact registered there.\n"
         "strategy is \"parallel\" or \"sequential\"; timeout is the ring timeout in seconds;\n"
         "privacy is \"allowed\" or \"restricted\". on_answer=\"bridge\" rings phones for a\n"
         "caller already answered and anchored, with ringback True (the server's), False\n"
         "(none) or a tone.\n"
         "\n"
         "Example::\n"
         "\n"
         "    await call.dial([{\"uri\": \"sip:alice@example.com\"}], timeout=30)\n"
         "    # later, with a second leg `other` this application owns:\n"
         "    await call.bridge(other.channel_id, on_peer_hangup=\"hold\")")},
    {"cancel_dial", as_method<cancel_dial>(), kFastKeywords,
     QUARLO_METHOD_DOC(kCancelDial, "Gives up the dial that is ringing.")},
    {"route", as_method<route>(), kFastKeywords,
     QUARLO_METHOD_DOC(kRoute,
                "Hands the call back to the server's failover routing; the application loses\n"
                "the call afterwards.\n"
                "\n"
                "Each target is a URI str or a dict {uri, next_hop, headers, timeout,\n"
                "reroute_after_progress}.")},
    {"bridge", as_method<bridge>(), kFastKeywords,
     QUARLO_METHOD_DOC(kBridge,
                "Joins this call to another leg the application owns; this call is the anchor.\n"
                "\n"
                "on_peer_hangup is \"hangup\" (the server's default) or \"hold\": what the\n"
                "surviving leg does when its partner leaves.")},
    {"unbridge", as_method<unbridge>(), kFastKeywords,
     QUARLO_METHOD_DOC(kUnbridge, "Breaks the bridge and leaves both legs up.")},
};

}  // namespace

std::span<const PyMethodDef> call_dial_methods() { return kDialMethods; }

}  // namespace quarlo::python
