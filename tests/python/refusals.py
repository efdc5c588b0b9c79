"""The arguments each family of Call methods refuses, as tables of (invoke, exception, message
or None, note or None): the method raises at once and nothing reaches the wire
(test_call_refusals.py runs them all)."""

from calls import U


# ---------------------------------------------------------------- basic verbs and command

BASIC_REFUSALS = [
    (lambda c: c.reject(-1), OverflowError, "number too small to fit in target type", "code"),
    (lambda c: c.reject(70000), OverflowError, "number too large to fit in target type", "code"),
    (lambda c: c.reject("486"), TypeError, None, "code"),
    (lambda c: c.reject(), TypeError, None, None),
    (lambda c: c.answer_with(1.5), TypeError, None, "code"),
    (lambda c: c.drop(ban=1), TypeError, "'int' object is not an instance of 'bool'", "ban"),
    (lambda c: c.drop("r", True), TypeError, None, None),
    (lambda c: c.drop(bad=True), TypeError, None, None),
    (lambda c: c.get_var(None), TypeError, "'None' is not an instance of 'str'", "key"),
    (lambda c: c.set_var("k", 5), TypeError, "'int' object is not an instance of 'str'", "value"),
    (lambda c: c.ring(b"r"), TypeError, "'bytes' object is not an instance of 'str'", "reason"),
    (lambda c: c.answer(1), TypeError, None, None),
    (lambda c: c.command("x", b"raw"), TypeError, None, None),
    (lambda c: c.command("x", {"a": float("nan")}), ValueError, None, None),
    (lambda c: c.command(7), TypeError, "'int' object is not an instance of 'str'", "verb"),
]


# ---------------------------------------------------------------- dial, route, the bridge family

EACH_DICT = ('each dial target must be a dict: {"uri": ...} to dial it as written, or '
             '{"aor": ...} to fork to every registered contact over its own flow')

NEEDS_BRIDGE = ('dial ringback needs on_answer="bridge": a connecting dial\'s caller hears the '
                "phones' own ringing")

DIAL_REFUSALS = [
    (lambda c: c.dial([{"uri": U}], strategy="random"), ValueError,
     'dial strategy must be "parallel" or "sequential", not "random"', None),
    (lambda c: c.dial([{"uri": U}], strategy='a"b\\c\n'), ValueError,
     'dial strategy must be "parallel" or "sequential", not "a\\"b\\\\c\\n"', None),
    (lambda c: c.dial([{"uri": U}], headers=[("X", "1")]), ValueError,
     "headers must be a dict of str -> str", None),
    (lambda c: c.dial([{"uri": U}], headers={"X": 1}), TypeError,
     "'int' object is not an instance of 'str'", None),
    (lambda c: c.dial([{"uri": U}], privacy="Restricted"), ValueError,
     'dial privacy must be "allowed" or "restricted", not "Restricted"', None),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge", ringback=0), TypeError,
     "dial ringback must be a non-empty tone string or a bool", None),
    (lambda c: c.dial([{"uri": U}], on_answer="bridge", ringback=""), TypeError,
     "dial ringback must be a non-empty tone string or a bool", None),
    (lambda c: c.dial([{"uri": U}], ringback=False), ValueError, NEEDS_BRIDGE, None),
    (lambda c: c.dial([{"uri": U}], on_answer="connect", ringback=True), ValueError,
     NEEDS_BRIDGE, None),
    (lambda c: c.dial([{"uri": U}], on_answer="Bridge", ringback=True), ValueError,
     'dial on_answer must be "connect" or "bridge", not "Bridge"', None),
    (lambda c: c.dial([U]), ValueError, EACH_DICT, None),
    (lambda c: c.dial([{}]), ValueError, 'a dial target requires a string "uri" or "aor"', None),
    (lambda c: c.dial([{"uri": None, "aor": None}]), ValueError,
     'a dial target requires a string "uri" or "aor"', None),
    (lambda c: c.dial([{"aor": "sip:bob@x", "next_hop": "sip:edge"}]), ValueError,
     'an aor target takes no "next_hop": each of its branches routes over its own contact\'s '
     "captured flow", None),
    (lambda c: c.dial([{"uri": U, "aor": "sip:bob@x", "next_hop": "sip:edge"}]), ValueError,
     'a dial target names "uri" or "aor", never both — quarlo reads the aor and ignores the uri '
     "beside it", None),
    (lambda c: c.dial([{"uri": 5}]), TypeError, "'int' object is not an instance of 'str'", None),
    (lambda c: c.dial([{"uri": U}, {"uri": U, "headers": "X: 1"}]), ValueError,
     "headers must be a dict of str -> str", None),
    (lambda c: c.dial(U), TypeError, None, "targets"),
    (lambda c: c.dial(None), TypeError, None, "targets"),
    (lambda c: c.dial([{"uri": U}], timeout=-1), OverflowError,
     "number too small to fit in target type", "timeout"),
    (lambda c: c.dial([{"uri": U}], timeout=2**32), OverflowError,
     "number too large to fit in target type", "timeout"),
    (lambda c: c.dial([{"uri": U}], profile=1), TypeError, None, "profile"),
    # Order: strategy, headers, privacy, ringback/on_answer, then the targets.
    (lambda c: c.dial([U], strategy="x", headers=1, privacy="x"), ValueError,
     'dial strategy must be "parallel" or "sequential", not "x"', None),
    (lambda c: c.dial([U], headers=1, privacy="x"), ValueError,
     "headers must be a dict of str -> str", None),
    (lambda c: c.dial([U], privacy="x", ringback=0), ValueError,
     'dial privacy must be "allowed" or "restricted", not "x"', None),
    (lambda c: c.dial([U], ringback=0), TypeError,
     "dial ringback must be a non-empty tone string or a bool", None),
]

ROUTE_REFUSALS = [
    (lambda c: c.route([U], None), TypeError, "'None' is not an instance of 'str'", "strategy"),
    (lambda c: c.route(U), TypeError, None, "targets"),
    (lambda c: c.route([5]), ValueError,
     "each route target must be a URI str or a dict {uri, next_hop, headers, timeout}", None),
    (lambda c: c.route([{"next_hop": "sip:edge"}]), ValueError,
     "route target dict requires a string 'uri'", None),
    (lambda c: c.route([{"uri": None}]), TypeError, "'None' is not an instance of 'str'", None),
    (lambda c: c.route([{"uri": U, "next_hop": 1}]), TypeError, None, None),
    (lambda c: c.route([{"uri": U, "reroute_after_progress": 1}]), TypeError,
     "route target 'reroute_after_progress' must be a bool", None),
    (lambda c: c.route([{"uri": U, "timeout": -1}]), OverflowError,
     "number too small to fit in target type", None),
    (lambda c: c.route([{"uri": U, "timeout": "5"}]), TypeError, None, None),
    (lambda c: c.route([{"uri": U, "headers": ["X"]}]), ValueError,
     "headers must be a dict of str -> str", None),
    (lambda c: c.route([U], headers="X: 1"), ValueError, "headers must be a dict of str -> str",
     None),
    # The targets are checked before the headers.
    (lambda c: c.route([5], headers="X: 1"), ValueError,
     "each route target must be a URI str or a dict {uri, next_hop, headers, timeout}", None),
]

BRIDGE_FAMILY_REFUSALS = [
    (lambda c: c.bridge("ch-x", "HOLD"), ValueError,
     'on_peer_hangup must be "hangup" or "hold", got "HOLD"', None),
    (lambda c: c.bridge(None), TypeError, "'None' is not an instance of 'str'", "with_channel"),
    (lambda c: c.bridge(**{"with": "ch-x"}), TypeError, None, None),
    (lambda c: c.cancel_dial(3), TypeError, None, "reason"),
    (lambda c: c.unbridge(reason=[]), TypeError, None, "reason"),
]


# ---------------------------------------------------------------- media

EXACTLY_ONE = ("play requires exactly one of file (str), db_id (int), blob (bytes), tone (str), "
               "or url (str)")

REPEAT = ('repeat must be a total play count (a non-negative integer) or "inf" to play until '
          "stopped")

MEDIA_REFUSALS = [
    (lambda c: c.play(), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(file="f", tone="t"), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(db_id=0, blob=b""), ValueError, EXACTLY_ONE, None),
    (lambda c: c.play(file="f", repeat=-1), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat=1.5), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat="infinite"), ValueError, REPEAT, None),
    (lambda c: c.play(file="f", repeat=[]), ValueError, REPEAT, None),
    (lambda c: c.play(repeat="x"), ValueError, EXACTLY_ONE, None),  # the source comes first
    (lambda c: c.play(blob="abc"), TypeError, "'str' object is not an instance of 'bytes'", "blob"),
    (lambda c: c.play(blob=5), TypeError, "'int' object is not an instance of 'bytes'", "blob"),
    (lambda c: c.play(blob=[256]), OverflowError, "number too large to fit in target type",
     "blob"),
    (lambda c: c.play(db_id=-1), OverflowError, "number too small to fit in target type", "db_id"),
    (lambda c: c.play(file="f", gain_decibels=2**31), OverflowError,
     "number too large to fit in target type", "gain_decibels"),
    (lambda c: c.play("f", None, None, None, None, None, None, "tone"), TypeError, None, None),
    (lambda c: c.play_file(), TypeError, None, None),
    (lambda c: c.stop(1), TypeError, None, None),
    (lambda c: c.dtmf(5), TypeError, "'int' object is not an instance of 'str'", "digits"),
    (lambda c: c.dtmf("1", volume_dbm0=2**63), OverflowError, None, "volume_dbm0"),
    (lambda c: c.record_start(direction="up"), ValueError,
     'record direction must be "ingress", "egress" or "both", not "up"', None),
    (lambda c: c.record_start(channels="quad"), ValueError,
     'record channels must be "mono" or "stereo", not "quad"', None),
    (lambda c: c.record_start("", "quad"), ValueError,
     'record direction must be "ingress", "egress" or "both", not ""', None),
    (lambda c: c.record_start(silence_ms=-5), OverflowError,
     "number too small to fit in target type", "silence_ms"),
    (lambda c: c.stream_start("u", channels=3), ValueError,
     "stream channels must be 1 (mono) or 2 (stereo), not 3", None),
    (lambda c: c.stream_start("u", channels=0), ValueError,
     "stream channels must be 1 (mono) or 2 (stereo), not 0", None),
    (lambda c: c.stream_start("u", channels=256), OverflowError,
     "number too large to fit in target type", "channels"),
    (lambda c: c.stream_start("u", mode=None), TypeError, "'None' is not an instance of 'str'",
     "mode"),
    (lambda c: c.stream_start("u", mode="takeover"), ValueError,
     'stream mode must be "tee" or "bridge", not "takeover"', None),
    (lambda c: c.stream_start("u", "up"), ValueError,
     'stream direction must be "both", "caller" or "callee", not "up"', None),
    (lambda c: c.stream_start("u", "up", 3, mode="x"), ValueError,
     'stream mode must be "tee" or "bridge", not "x"', None),
    (lambda c: c.stream_start("u", "up", 3), ValueError,
     'stream direction must be "both", "caller" or "callee", not "up"', None),
    (lambda c: c.stream_start("u", None, None, "tee"), TypeError, None, None),
    (lambda c: c.stream_start(), TypeError, None, None),
    (lambda c: c.stream_stop("tee"), TypeError, None, None),
    (lambda c: c.stream_stop(mode=None), TypeError, "'None' is not an instance of 'str'", "mode"),
    (lambda c: c.stream_stop(mode="x\ty"), ValueError,
     'stream mode must be "tee" or "bridge", not "x\\ty"', None),
]


# ---------------------------------------------------------------- transfer

DIALS_NO_LEG = 'accept_refer mode "controller" dials no leg: it takes timeout only'

TIMEOUT_APPLIES = 'accept_refer timeout applies to mode "controller"'

TRANSFER_REFUSALS = [
    (lambda c: c.accept_refer(mode="controller", headers={}), ValueError, DIALS_NO_LEG, None),
    (lambda c: c.accept_refer("sip:c@x", mode="controller", timeout=30), ValueError,
     DIALS_NO_LEG, None),
    (lambda c: c.accept_refer(mode="controller", format="e164"), ValueError, DIALS_NO_LEG, None),
    (lambda c: c.accept_refer(timeout=30), ValueError, TIMEOUT_APPLIES, None),
    (lambda c: c.accept_refer(mode="Controller", timeout=30), ValueError, TIMEOUT_APPLIES, None),
    (lambda c: c.accept_refer("sip:c@x", aor="sip:bob@x"), ValueError,
     "accept_refer takes a target URI or aor=, not both", None),
    (lambda c: c.accept_refer(privacy="Allowed"), ValueError,
     'accept_refer privacy must be "allowed" or "restricted", not "Allowed"', None),
    (lambda c: c.accept_refer(headers=[]), ValueError, "headers must be a dict of str -> str",
     None),
    (lambda c: c.accept_refer(headers={"X": None}), TypeError,
     "'None' is not an instance of 'str'", None),
    (lambda c: c.accept_refer(timeout=-1, mode="controller"), OverflowError,
     "number too small to fit in target type", "timeout"),
    (lambda c: c.accept_refer("a", "b", "c", "d", "e"), TypeError, None, None),
    (lambda c: c.replace_peer(), ValueError, "replace_peer requires a target URI or aor=", None),
    (lambda c: c.replace_peer("sip:n@x", aor="sip:bob@x"), ValueError,
     "replace_peer takes a target URI or aor=, not both", None),
    (lambda c: c.replace_peer("sip:n@x", replace_a_leg=1), TypeError,
     "'int' object is not an instance of 'bool'", "replace_a_leg"),
    (lambda c: c.replace_peer("sip:n@x", privacy="RESTRICTED"), ValueError,
     'replace_peer privacy must be "allowed" or "restricted", not "RESTRICTED"', None),
    (lambda c: c.replace_peer("sip:n@x", timeout=2**32), OverflowError,
     "number too large to fit in target type", "timeout"),
    (lambda c: c.reject_refer(), TypeError, None, None),
    (lambda c: c.complete_refer(70000), OverflowError, "number too large to fit in target type",
     "code"),
    (lambda c: c.refer(None), TypeError, "'None' is not an instance of 'str'", "to"),
    (lambda c: c.transfer(), TypeError, None, None),
]
