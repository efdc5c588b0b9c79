"""Self-tests of the test peers, driven by plain ``websockets`` clients and servers."""

import asyncio
import json

import pytest
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatus

from quarlo_sim.protocol import SUBPROTOCOL

from peer import Dialer, error, ok, stasis_start

HELLO = '{"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"demo","protocol":1}}'
ANSWER = '{"id":"c-1","type":"command","module":"sip","verb":"answer","target":{"channel":"ch-000001"},"args":{}}'


def client(url, token="secret", subprotocols=(SUBPROTOCOL,)):
    headers = [("Authorization", "Bearer " + token)] if token is not None else []
    return connect(url, additional_headers=headers, subprotocols=list(subprotocols),
                   proxy=None, compression=None, open_timeout=5, close_timeout=1)


async def test_upgrade_hello_and_exact_wire_record(fake_server):
    async with client(fake_server.url) as ws:
        assert ws.subprotocol == SUBPROTOCOL
        await ws.send(HELLO)
        reply = json.loads(await ws.recv())
        await ws.send("not json")
    assert reply == {"id": "c-1", "type": "reply", "status": "ok",
                     "result": {"app": "demo", "protocol": 1, "subprotocol": SUBPROTOCOL}}
    await fake_server.wait_for(lambda: fake_server.connections[0].closed.is_set())
    assert fake_server.frames == [HELLO, "not json"]
    assert fake_server.connections[0].frames == [HELLO, "not json"]
    assert [c.raw for c in fake_server.commands] == [HELLO]
    up = fake_server.upgrades[0]
    assert (up.status, up.authorization, up.subprotocols) == (101, "Bearer secret", [SUBPROTOCOL])


async def test_refusals_bad_token_and_subprotocol_answers(make_fake_server):
    server = await make_fake_server(auth_status=403)
    with pytest.raises(InvalidStatus) as info:
        await client(server.url, token="wrong")
    assert (info.value.response.status_code, info.value.response.body) == (403, b"unauthorized")

    server.refuse_next(2, status=503, body="busy")
    for _ in range(2):
        with pytest.raises(InvalidStatus) as info:
            await client(server.url)
        assert (info.value.response.status_code, info.value.response.body) == (503, b"busy")
    async with client(server.url):
        pass
    assert [u.status for u in server.upgrades] == [403, 503, 503, 101]

    silent = await make_fake_server(subprotocol=None)
    async with client(silent.url) as ws:
        assert ws.subprotocol is None
    other = await make_fake_server(subprotocol="quarlo-control.v2")
    with pytest.raises(InvalidHandshake):
        await client(other.url)


async def test_rules_callable_silent_delayed_and_error(fake_server):
    release = asyncio.Event()

    async def later(cmd):
        await release.wait()
        return ok(cmd, {"late": True})

    fake_server.channels = [{"channel": "ch-000001", "state": "Up"}]
    fake_server.on("play", later)
    fake_server.silence("stop")
    fake_server.reply_error("answer", "invalid_state", "already answered")
    fake_server.on("raw", lambda cmd: '{"id":"%s","type":"reply","status":"ok"}' % cmd.id)
    async with client(fake_server.url) as ws:
        for n, verb in enumerate(["play", "stop", "answer", "resync", "raw", "hangup"], 1):
            await ws.send(json.dumps({"id": f"c-{n}", "type": "command", "verb": verb,
                                      "target": None, "args": None}))
        replies = [json.loads(await ws.recv()) for _ in range(4)]
        release.set()
        replies.append(json.loads(await ws.recv()))
    assert replies == [
        error({"id": "c-3"}, "invalid_state", "already answered"),
        ok({"id": "c-4"}, {"channels": [{"channel": "ch-000001", "state": "Up"}]}),
        ok({"id": "c-5"}),
        ok({"id": "c-6"}),
        ok({"id": "c-1"}, {"late": True}),
    ]
    assert (await fake_server.next_command(verb="answer")).id == "c-3"
    assert (await fake_server.next_command()).verb == "play"
    assert (await fake_server.next_command()).verb == "stop"
    with pytest.raises(TimeoutError):
        await fake_server.next_command(verb="answer", timeout=0.05)


async def test_push_close_and_drop(fake_server):
    async with client(fake_server.url) as ws:
        await fake_server.wait_connections(1)
        await fake_server.push_stasis_start("ch-000007")
        await fake_server.push_event("DialogStateChanged", payload={"state": "confirmed"})
        await fake_server.send(b"\x00\x01")
        assert json.loads(await ws.recv()) == stasis_start("ch-000007")
        assert await ws.recv() == '{"type":"event","event":"DialogStateChanged","payload":{"state":"confirmed"}}'
        assert await ws.recv() == b"\x00\x01"
        await fake_server.close(4000, "bye")
        assert (ws.close_code, ws.close_reason) == (4000, "bye")
    async with client(fake_server.url) as ws:
        conn = await fake_server.wait_connections(2)
        fake_server.drop()
        with pytest.raises(ConnectionClosed) as info:
            await asyncio.wait_for(ws.recv(), 5)
        assert info.value.rcvd is None
        await asyncio.wait_for(conn.closed.wait(), 5)


async def test_dialer_accepted_and_refused(dial):
    seen = []

    async def listener(ws):
        seen.append(await ws.recv())
        await ws.send(ANSWER)
        seen.append(await ws.recv())

    def authorize(ws, request):
        if request.headers.get("Authorization") != "Bearer secret":
            return ws.respond(401, "unauthorized")
        return None

    def always_answer(ws, request, response):
        response.headers["Sec-WebSocket-Protocol"] = SUBPROTOCOL

    async with serve(listener, "127.0.0.1", 0, process_request=authorize,
                     process_response=always_answer, compression=None) as server:
        url = "ws://127.0.0.1:%d/" % server.sockets[0].getsockname()[1]
        call = await dial(url, subprotocols=None)
        assert (call.accepted, call.status, call.subprotocol) == (True, 101, SUBPROTOCOL)
        frame = await call.send_stasis_start()
        cmd = await call.next_command()
        assert cmd.raw == ANSWER
        assert (cmd.verb, cmd.target) == ("answer", {"channel": "ch-000001"})
        await call.reply_error(cmd, "invalid_state", "already answered")
        await call.wait_closed()
        assert json.loads(seen[0]) == frame
        assert json.loads(seen[1])["error"] == {"code": "invalid_state", "message": "already answered"}

        refused = await Dialer.dial(url, authorization="bearer  secret")
        assert (refused.accepted, refused.status, refused.body) == (False, 401, b"unauthorized")
        missing = await Dialer.dial(url, token=None)
        assert missing.status == 401
