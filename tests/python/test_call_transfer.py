"""Call transfer methods and the module functions is_transfer_final and transfer_outcome."""

import pytest

import quarlo_control as qc
from calls import check_refusal, wire_args

TRANSFER_WIRE = [
    (lambda c: c.refer("sip:b@x"), "refer", '{"to":"sip:b@x"}'),
    (lambda c: c.transfer(to="sip:b@x"), "refer", '{"to":"sip:b@x"}'),
    (lambda c: c.accept_refer(), "accept_refer", "{}"),
    (lambda c: c.accept_refer(mode="controller"), "accept_refer", '{"mode":"controller"}'),
    (lambda c: c.accept_refer(mode="controller", timeout=90), "accept_refer",
     '{"mode":"controller","timeout":90}'),
    # Only the exact word is controller mode; any other mode text goes as given.
    (lambda c: c.accept_refer(mode="Controller"), "accept_refer", '{"mode":"Controller"}'),
    (lambda c: c.accept_refer(aor="sip:bob@x"), "accept_refer", '{"target":{"aor":"sip:bob@x"}}'),
    (lambda c: c.accept_refer("sip:c@x", "sip:edge", "terminate", "hd", from_uri="sip:me@x",
                              from_display="Me", p_asserted_identity="sip:pai@x",
                              privacy="allowed", headers={"X-B": "2", "X-A": "1"},
                              number_policy="np", format="e164"),
     "accept_refer",
     '{"format":"e164","from":"sip:me@x","from_display":"Me","headers":{"X-A":"1","X-B":"2"},'
     '"mode":"terminate","next_hop":"sip:edge","number_policy":"np",'
     '"p_asserted_identity":"sip:pai@x","privacy":"allowed","profile":"hd","target":"sip:c@x"}'),
    (lambda c: c.accept_refer(headers={}), "accept_refer", "{}"),
    (lambda c: c.reject_refer(603), "reject_refer", '{"code":603}'),
    (lambda c: c.reject_refer(486, "Busy"), "reject_refer", '{"code":486,"reason":"Busy"}'),
    (lambda c: c.complete_refer(200, "OK"), "complete_refer", '{"code":200,"reason":"OK"}'),
    (lambda c: c.complete_refer(99), "complete_refer", '{"code":99}'),
    (lambda c: c.replace_peer("sip:n@x", replace_a_leg=False), "replace_peer",
     '{"replace_a_leg":false,"target":"sip:n@x"}'),
    (lambda c: c.replace_peer("sip:n@x"), "replace_peer", '{"target":"sip:n@x"}'),
    (lambda c: c.replace_peer(None, "sip:edge", True, "hd", 0, aor="sip:bob@x",
                              privacy="restricted", number_policy="np", format="plain",
                              headers={"X": "1"}),
     "replace_peer",
     '{"format":"plain","headers":{"X":"1"},"next_hop":"sip:edge","number_policy":"np",'
     '"privacy":"restricted","profile":"hd","replace_a_leg":true,"target":{"aor":"sip:bob@x"},'
     '"timeout":0}'),
]


@pytest.mark.parametrize("invoke, verb, args", TRANSFER_WIRE)
async def test_transfer_verbs_on_the_wire(env, invoke, verb, args):
    assert await invoke(env.call) is None  # the peer answers without a result
    cmd = await env.sent(verb)
    assert cmd.module == "sip"
    assert wire_args(cmd) == args


# The arguments these methods refuse at once: TRANSFER_REFUSALS in refusals.py.


async def test_replace_peer_hands_back_the_reply(env):
    result = {"channel": env.call.channel_id, "replacement": "dialing", "target": "sip:n@x"}
    env.fake.reply_ok("replace_peer", result)
    assert await env.call.replace_peer("sip:n@x") == result


async def test_transfer_refusal_arrives_when_awaited(env):
    env.fake.reply_error("complete_refer", "invalid_state", "no controller transfer open")
    with pytest.raises(qc.ControlError) as info:
        await env.call.complete_refer(200)
    assert info.value.code == "invalid_state"


# ---------------------------------------------------------------- module functions


@pytest.mark.parametrize("kind, final", [
    ("TransferCompleted", True),
    ("TransferFailed", True),
    ("TransferProgress", False),
    ("TransferRequested", False),
    ("transfercompleted", False),
    ("TransferFailed ", False),
    ("", False),
])
def test_is_transfer_final(kind, final):
    assert qc.is_transfer_final(kind) is final
    assert qc.is_transfer_final(kind=kind) is final


class Mapping:
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]


PAYLOAD = {"stage": "final", "status": 200, "refer_to": "sip:b@x", "reason": "OK", "attempt": 1}


@pytest.mark.parametrize("event, expected", [
    ({"kind": "TransferProgress", "payload": PAYLOAD}, PAYLOAD),
    ({"kind": "TransferCompleted", "payload": PAYLOAD}, PAYLOAD),
    (Mapping({"kind": "TransferFailed", "payload": PAYLOAD}), PAYLOAD),
    ({"kind": "TransferRequested", "payload": PAYLOAD}, None),
    ({"kind": "transferfailed", "payload": PAYLOAD}, None),
    ({"kind": "TransferFailed"}, None),
    ({"payload": PAYLOAD}, None),
    ({"kind": 5, "payload": PAYLOAD}, None),
    (5, None),
    (None, None),
    ("TransferFailed", None),
])
def test_transfer_outcome(event, expected):
    outcome = qc.transfer_outcome(event)
    assert outcome is expected  # the payload object itself, never a copy


@pytest.mark.parametrize("invoke, message, note", [
    (lambda: qc.is_transfer_final(5), "'int' object is not an instance of 'str'", "kind"),
    (lambda: qc.is_transfer_final(None), "'None' is not an instance of 'str'", "kind"),
    (lambda: qc.is_transfer_final(), None, None),
    (lambda: qc.transfer_outcome(), None, None),
])
def test_module_function_argument_errors(invoke, message, note):
    with pytest.raises(TypeError) as info:
        invoke()
    check_refusal(info, message, note)


def test_module_function_signatures():
    import inspect
    assert str(inspect.signature(qc.is_transfer_final)) == "(kind)"
    assert str(inspect.signature(qc.transfer_outcome)) == "(event)"
    assert qc.is_transfer_final.__module__ == "quarlo_control"
