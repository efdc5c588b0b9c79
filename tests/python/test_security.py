"""The token stays secret, the listener refuses without saying why, and wss verifies its peer."""

from __future__ import annotations

import asyncio
import datetime
import json
import logging
import traceback

import pytest

import quarlo_control as qc
from quarlo_sim.protocol import SUBPROTOCOL
from peer import FakeServer, Dialer, error, ok
from probes import run_script

TOKEN = "tok-Zq81-never-shown"
WAIT = 10.0


# --------------------------------------------------------------------------- the token in errors


def leaks(exc: BaseException, secret: str) -> list[str]:
    """Every text an application might print or log about ``exc`` that contains ``secret``."""
    views = [str(exc), repr(exc), *map(str, exc.args), "".join(traceback.format_exception(exc)),
             *getattr(exc, "__notes__", [])]
    cause = exc.__cause__ or exc.__context__
    return [v for v in views if secret in v] + (leaks(cause, secret) if cause else [])


async def failure_of(awaitable) -> qc.ControlError:
    with pytest.raises(qc.ControlError) as info:
        await asyncio.wait_for(awaitable, WAIT)
    return info.value


async def refused_upgrade(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token + "-expected"  # the peer expects another token
    return await failure_of(qc.ControlClient("demo", token, url=peer.url).connect())


async def refused_reconnect(peer: FakeServer, token: str) -> qc.ControlError:
    client = qc.ControlClient("demo", token, url=peer.url, reconnect_backoff_ms=10)
    peer.token = token
    await client.connect()
    running = client.run()
    peer.token = token + "-rotated"
    peer.drop()
    return await failure_of(running)


async def unreachable(peer: FakeServer, token: str) -> qc.ControlError:
    return await failure_of(qc.ControlClient("demo", token, url="ws://127.0.0.1:9/").connect())


async def tls_to_a_plain_peer(peer: FakeServer, token: str) -> qc.ControlError:
    return await failure_of(qc.ControlClient("demo", token, url=peer.url.replace("ws:", "wss:")).connect())


async def unusable_token(peer: FakeServer, token: str) -> qc.ControlError:
    return await failure_of(qc.ControlClient("demo", token + "\r\nX-Injected: 1", url=peer.url).connect())


async def hello_refused(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.on("hello", lambda cmd: error(cmd, "unauthorized", "application not allowed"))
    return await failure_of(qc.ControlClient("demo", token, url=peer.url).connect())


async def timed_out(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.silence("slow")
    client = qc.ControlClient("demo", token, url=peer.url, reply_timeout_ms=50)
    await client.connect()
    exc = await failure_of(client.command("slow"))
    client.close()
    return exc


async def closed_under_a_command(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.silence("slow")
    client = qc.ControlClient("demo", token, url=peer.url)
    await client.connect()
    pending = client.command("slow")
    await peer.next_command("slow")
    peer.drop()
    return await failure_of(pending)


async def token_echoed_as_the_subprotocol(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.subprotocol = "Bearer " + token  # a careless server echoes the Authorization header
    return await failure_of(qc.ControlClient("demo", token, url=peer.url).connect())


async def token_echoed_by_hello(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.on("hello", lambda cmd: ok(cmd, {"app": "demo", "protocol": 1, "subprotocol": "Bearer " + token}))
    return await failure_of(qc.ControlClient("demo", token, url=peer.url).connect())


async def token_echoed_in_bad_hello(peer: FakeServer, token: str) -> qc.ControlError:
    peer.token = token
    peer.on("hello", lambda cmd: ok(cmd, {"app": "demo", "protocol": token, "subprotocol": SUBPROTOCOL}))
    return await failure_of(qc.ControlClient("demo", token, url=peer.url).connect())


async def token_echoed_in_frames(peer: FakeServer, token: str) -> qc.ControlError:
    """Every kind of inbound frame that is logged with some of its own text, each carrying the
    token, then a rejection whose message quotes it."""
    peer.token = token
    echo = "Bearer " + token
    peer.on("echo", lambda cmd: error(cmd, "bad_request", "refused " + echo))
    client = qc.ControlClient("demo", token, url=peer.url)
    await client.connect()
    for frame in [echo, echo + " {", {"type": echo}, {"type": "reply", "id": echo, "status": "ok"},
                  {"type": "reply", "id": "c-99", "status": "error", "error": {"code": echo, "message": echo}},
                  {"type": "reply", "id": "c-99", "status": echo},
                  {"type": "event", "event": "StasisStart", "channel": {echo: echo}}]:
        await peer.send(frame)
    exc = await failure_of(client.command("echo"))
    client.close()
    return exc


@pytest.mark.parametrize("scenario", [refused_upgrade, refused_reconnect, unreachable, tls_to_a_plain_peer,
                                      unusable_token, hello_refused, timed_out, closed_under_a_command,
                                      token_echoed_as_the_subprotocol, token_echoed_by_hello,
                                      token_echoed_in_bad_hello, token_echoed_in_frames],
                         ids=lambda f: f.__name__)
async def test_the_token_appears_in_no_error_and_no_record(make_fake_server, collector, scenario):
    qc.enable_logging(5)
    peer = await make_fake_server()
    exc = await scenario(peer, TOKEN)
    assert leaks(exc, TOKEN) == []
    await asyncio.sleep(0.05)  # records come through the module's logging thread
    assert [r.getMessage() for r in collector.records if TOKEN in r.getMessage() + json.dumps(r.quarlo_fields)] == []


async def test_the_token_sent_back_as_an_event_name_or_a_channel_is_redacted_from_the_records(
        make_fake_server, collector, dial, closing):
    qc.enable_logging(logging.DEBUG)
    echo = "Bearer " + TOKEN
    peer = await make_fake_server(token=TOKEN)
    client = closing(qc.ControlClient("demo", TOKEN, url=peer.url))
    await client.connect()  # no run(): nothing takes calls or application events
    await peer.push_event(echo)
    await peer.send({"type": "event", "event": "StasisStart", "channel": echo})
    await collector.wait_for("control(sip): no app event handler \u2014 dropped")
    await collector.wait_for("control(sip): no handler yet \u2014 call held")
    client.close()  # releases the held call
    await collector.wait_for("control(sip): held call released \u2014 its route is gone")

    server = closing(qc.ControlServer("demo", TOKEN, bind="127.0.0.1:0"))
    serving = server.serve()  # without a handler
    dialed = await dial(f"ws://{await server.bind()}/call", token=TOKEN)
    await dialed.ws.send(json.dumps({"type": "event", "event": "StasisStart", "channel": echo}))
    await collector.wait_for("control(sip): no handler yet \u2014 call held", count=2)
    serving.cancel()

    assert [r.getMessage() for r in collector.records
            if TOKEN in r.getMessage() + json.dumps(r.quarlo_fields)] == []


@pytest.mark.parametrize("status", [301, 302, 307, 308])
async def test_a_redirected_upgrade_is_not_followed(make_fake_server, status):
    elsewhere = await make_fake_server(token=None)  # would take any token it is given
    peer = await make_fake_server(token=TOKEN)
    peer.refuse_next(1, status, headers=[("Location", elsewhere.url)])
    exc = await failure_of(qc.ControlClient("demo", TOKEN, url=peer.url).connect())
    assert (str(exc), exc.status) == (f"unauthorized: the server refused the upgrade (HTTP {status})", status)
    assert elsewhere.upgrades == []  # the token went nowhere else


async def test_a_token_echoed_by_the_server_is_redacted_from_the_error(make_fake_server):
    peer = await make_fake_server(token=TOKEN, subprotocol="Bearer " + TOKEN)
    exc = await failure_of(qc.ControlClient("demo", TOKEN, url=peer.url).connect())
    assert str(exc) == 'websocket error: the server answered an unknown subprotocol "Bearer <redacted>"'
    assert (exc.code, exc.status) == (None, None)


@pytest.mark.parametrize("status, text", [
    (401, "unauthorized: the control token was rejected (HTTP 401)"),
    (403, "unauthorized: the control token was rejected (HTTP 403)"),
    (404, "unauthorized: the server refused the upgrade (HTTP 404)"),
    (503, "unauthorized: the server refused the upgrade (HTTP 503)"),
])
async def test_a_refused_upgrade_says_whether_the_token_was_the_reason_and_carries_the_status(
        make_fake_server, status, text):
    peer = await make_fake_server(token=TOKEN)
    peer.refuse_next(1, status)
    exc = await failure_of(qc.ControlClient("demo", TOKEN, url=peer.url).connect())
    assert (str(exc), exc.code, exc.status) == (text, None, status)
    # Every other failure has no status.
    peer.silence("slow")
    client = qc.ControlClient("demo", TOKEN, url=peer.url, reply_timeout_ms=50)
    exc = await failure_of(client.command("slow"))
    client.close()
    assert (str(exc), exc.status) == ("timed out awaiting a reply after 50ms", None)


async def test_the_token_appears_in_no_object_text():
    client = qc.ControlClient("demo", TOKEN)
    server = qc.ControlServer("demo", TOKEN, bind="127.0.0.1:0")
    await server.bind()
    for obj in (client, server):
        assert TOKEN not in repr(obj) + str(obj) + " ".join(dir(obj))


# --------------------------------------------------------------------------- the listener's refusals


async def raw_exchange(addr: str, request: bytes) -> bytes:
    """Sends ``request`` as is and reads the answer until the listener closes the connection."""
    host, port = addr.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port))
    try:
        writer.write(request)
        async with asyncio.timeout(WAIT):
            return await reader.read()
    finally:
        writer.transport.abort()


def upgrade_request(addr: str, headers: list[bytes], path: bytes = b"/call") -> bytes:
    lines = [b"GET " + path + b" HTTP/1.1", b"Host: " + addr.encode(), b"Upgrade: websocket",
             b"Connection: Upgrade", b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
             b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Protocol: " + SUBPROTOCOL.encode(), *headers]
    return b"\r\n".join(lines) + b"\r\n\r\n"


T = TOKEN.encode()
REFUSED = {
    "no header": ([], b"/call"),
    "wrong token": ([b"Authorization: Bearer nope"], b"/call"),
    "empty token": ([b"Authorization: Bearer "], b"/call"),
    "no value": ([b"Authorization:"], b"/call"),
    "another scheme": ([b"Authorization: Basic " + T], b"/call"),
    "scheme in capitals": ([b"Authorization: BEARER " + T], b"/call"),
    "scheme without a space": ([b"Authorization: Bearer" + T], b"/call"),
    "two spaces": ([b"Authorization: Bearer  " + T], b"/call"),
    "token cut short": ([b"Authorization: Bearer " + T[:-1]], b"/call"),
    "token and more": ([b"Authorization: Bearer " + T + b"x"], b"/call"),
    "token in other case": ([b"Authorization: Bearer " + T.upper()], b"/call"),
    "a byte above 126": ([b"Authorization: Bearer " + T + b"\xe9"], b"/call"),
    "first header wrong": ([b"Authorization: Bearer nope", b"Authorization: Bearer " + T], b"/call"),
    "token in the query": ([], b"/call?token=" + T + b"&access_token=" + T),
    "token in another header": ([b"X-Api-Key: " + T, b"Cookie: token=" + T], b"/call"),
}


async def test_every_refusal_is_the_same_401_that_says_nothing(dial, collector):
    qc.enable_logging(logging.WARNING)
    server = qc.ControlServer("demo", TOKEN, bind="127.0.0.1:0")
    called = []
    server.on_call(lambda call: called.append(call))
    addr = await server.bind()
    serving = server.serve()
    try:
        answers = {name: await raw_exchange(addr, upgrade_request(addr, headers, path))
                   for name, (headers, path) in REFUSED.items()}
        first = answers["no header"]
        head, _, body = first.partition(b"\r\n\r\n")
        assert head.split(b"\r\n")[0] == b"HTTP/1.1 401 Unauthorized"
        assert body == b"unauthorized"
        assert sorted(h.split(b":")[0].lower() for h in head.split(b"\r\n")[1:]) == [b"connection", b"content-length"]
        assert {name for name, answer in answers.items() if answer != first} == set()
        await collector.wait_for("control: per-call dial presented a bad/missing token", len(REFUSED))

        accepted = await dial(f"ws://{addr}/call", token=TOKEN)  # the same listener still lets the right one in
        assert accepted.accepted
        await accepted.send_stasis_start("ch-1")
        async with asyncio.timeout(WAIT):
            while not called:
                await asyncio.sleep(0.01)
        assert len(called) == 1
    finally:
        serving.cancel()
        server.close()


# --------------------------------------------------------------------------- wss


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A trusted CA, an untrusted one, and server certificates written as PEM files."""
    # trustme loads the `cryptography` extension, which not every interpreter build can import.
    trustme = pytest.importorskip("trustme", exc_type=ImportError)
    root = tmp_path_factory.mktemp("pki")
    trusted, stranger = trustme.CA(), trustme.CA()
    trusted.cert_pem.write_to_path(str(root / "trusted.pem"))
    past = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    certs = {
        "localhost": trusted.issue_cert("localhost"),
        "127.0.0.1": trusted.issue_cert("127.0.0.1"),
        "other.example": trusted.issue_cert("other.example"),
        "stranger": stranger.issue_cert("localhost"),
        "expired": trusted.issue_cert("localhost", not_before=past, not_after=past + datetime.timedelta(days=1)),
    }
    for name, cert in certs.items():
        cert.private_key_and_cert_chain_pem.write_to_path(str(root / f"{name}.pem"))
    return root


WSS_CLIENT = """
import asyncio, json, ssl
import quarlo_control as qc
from peer import FakeServer

async def main():
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain({cert!r})
    peer = await FakeServer(token={token!r}, tls=tls, url_host={host!r}).start()
    client = qc.ControlClient("demo", {token!r}, url=peer.url)
    try:
        await asyncio.wait_for(client.connect(), 10)
        outcome = await client.command("ping")
    except qc.ControlError as exc:
        outcome = str(exc)
    client.close()
    print(json.dumps([outcome, len(peer.upgrades)]))
    await peer.stop()

asyncio.run(main())
"""


@pytest.mark.parametrize("cert, host, connects", [
    ("localhost", "localhost", True),
    ("127.0.0.1", "127.0.0.1", True),
    ("other.example", "localhost", False),  # a certificate for another host name
    ("localhost", "127.0.0.1", False),  # the name, where the address was dialled
    ("stranger", "localhost", False),  # from a CA nobody trusts here
    ("expired", "localhost", False),
])
def test_wss_verifies_the_chain_and_the_host_name(pki, cert, host, connects):
    # The client trusts the system's roots as OpenSSL finds them, so the test CA is made the only
    # one through OpenSSL's environment, in a fresh interpreter.
    out = run_script(WSS_CLIENT.format(cert=str(pki / f"{cert}.pem"), token=TOKEN, host=host),
                     env={"SSL_CERT_FILE": str(pki / "trusted.pem"), "SSL_CERT_DIR": str(pki)})
    assert out.returncode == 0, out.stderr
    outcome, upgrades = json.loads(out.stdout)
    if connects:
        assert (outcome, upgrades) == (None, 1)
    else:
        assert outcome.startswith("websocket error: ")
        assert TOKEN not in outcome
        assert upgrades == 0  # the upgrade, and so the token, never went out
