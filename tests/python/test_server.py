"""ControlServer: bind address parsing, binding, the per-call-connect dispatch and authorization."""

import asyncio
import inspect
import socket

import pytest

import quarlo_control as qc


async def eventually(predicate, timeout=5.0):
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.01)


def ws_url(addr: str) -> str:
    return f"ws://{addr}/call"


def test_signatures_and_defaults():
    assert str(inspect.signature(qc.ControlServer)) == (
        "(app, token, bind=None, reply_timeout_ms=10000, *, ping_interval_ms=20000, ping_timeout_ms=20000, "
        "max_queued_bytes=16777216)")
    assert qc.ControlServer("app", "tok").local_addr is None
    with pytest.raises(AttributeError):
        qc.ControlServer("app", "tok").local_addr = "x"


@pytest.mark.parametrize("bind", ["localhost:80", "127.0.0.1", "::1:80", "127.0.0.1:70000", "1.2.3:80",
                                  "[::1]", "127.0.0.1:", "127.0.0.01:80", " 127.0.0.1:80"])
def test_bad_bind_addresses(bind):
    with pytest.raises(ValueError) as info:
        qc.ControlServer("app", "tok", bind=bind)
    assert str(info.value) == f'invalid bind address "{bind}": invalid socket address syntax'


def test_bind_address_is_quoted_like_a_string_literal():
    with pytest.raises(ValueError) as info:
        qc.ControlServer("app", "tok", bind='a"b\n')
    assert str(info.value) == 'invalid bind address "a\\"b\\n": invalid socket address syntax'


async def test_bind_reports_the_chosen_port_and_is_idempotent():
    server = qc.ControlServer("app", "tok", bind="127.0.0.1:0")
    addr = await server.bind()
    host, port = addr.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert server.local_addr == addr
    assert await server.bind() == addr
    v6 = qc.ControlServer("app", "tok", bind="[::1]:0")
    assert (await v6.bind()).startswith("[::1]:")


async def test_binding_an_address_in_use_fails_with_a_configuration_error():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = qc.ControlServer("app", "tok", bind=f"127.0.0.1:{port}")
        with pytest.raises(qc.ControlError) as info:
            await server.bind()
        assert str(info.value).startswith(f"configuration error: bind 127.0.0.1:{port}: ")
        assert info.value.code is None


async def test_each_dialled_call_reaches_the_handler_with_its_own_session(dial):
    server = qc.ControlServer("app", "tok", bind="127.0.0.1:0")
    calls = asyncio.Queue()

    @server.on_call
    async def handle(call):
        await call.answer()
        await calls.put((call.channel_id, await call.next_event()))

    addr = await server.bind()
    serving = server.serve()
    first = await dial(ws_url(addr), token="tok", subprotocols=None)
    assert first.accepted and first.subprotocol == "quarlo-control.v1"
    await first.send_stasis_start("ch-1", sip_call_id="abc@h")
    cmd = await first.next_command()
    assert cmd.raw == '{"id":"c-1","type":"command","module":"sip","verb":"answer","target":{"channel":"ch-1"},"args":{}}'
    await first.reply(cmd)

    second = await dial(ws_url(addr), token="tok")
    await second.send_stasis_start("ch-2")
    cmd2 = await second.next_command()
    assert cmd2.id == "c-2"  # one counter across the server's connections
    await second.reply(cmd2)

    await first.send_event("ChannelHangupRequest", "ch-1", {"cause": 16})
    await second.close()  # ends without StasisEnd: the call's events end too
    got = sorted([await asyncio.wait_for(calls.get(), 5) for _ in range(2)])
    assert got == [("ch-1", {"kind": "ChannelHangupRequest", "payload": {"cause": 16}}), ("ch-2", None)]
    serving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await serving


@pytest.mark.parametrize("authorization", [None, "Bearer nope", "BEARER tok", "Bearer  tok", "Basic tok"])
async def test_bad_tokens_are_refused_with_401_and_reach_no_handler(dial, authorization):
    server = qc.ControlServer("app", "tok", bind="127.0.0.1:0")
    called = []
    server.on_call(lambda call: called.append(call))
    addr = await server.bind()
    serving = server.serve()
    refused = await dial(ws_url(addr), token=None, authorization=authorization)
    assert (refused.accepted, refused.status, refused.body) == (False, 401, b"unauthorized")
    ok = await dial(ws_url(addr), token=None, authorization="bearer tok")
    assert ok.accepted
    await ok.send_stasis_start("ch-1")
    await eventually(lambda: called)
    assert len(called) == 1
    serving.cancel()


async def test_close_stops_dispatch_while_serve_keeps_accepting(dial):
    server = qc.ControlServer("app", "tok", bind="127.0.0.1:0")
    called = []
    server.on_call(lambda call: called.append(call.channel_id))
    addr = await server.bind()
    serving = server.serve()
    conn = await dial(ws_url(addr), token="tok")
    await conn.send_stasis_start("before")
    await eventually(lambda: called)
    server.close()
    late = await dial(ws_url(addr), token="tok")
    assert late.accepted
    await late.send_stasis_start("after")
    await asyncio.sleep(0.2)
    assert called == ["before"]
    # A new serve() with no handler dispatches to no handler: the dropped one is never called again.
    serving.cancel()
    again = server.serve()
    third = await dial(ws_url(addr), token="tok")
    await third.send_stasis_start("again")
    await asyncio.sleep(0.2)
    assert called == ["before"]
    again.cancel()


async def test_serve_and_run_are_the_same_and_async_with_closes(dial):
    async with qc.ControlServer("app", "tok", bind="127.0.0.1:0") as server:
        assert server.local_addr is None
        called = []
        server.on_call(lambda call: called.append(call.channel_id))
        addr = await server.bind()
        serving = server.run()
        conn = await dial(ws_url(addr), token="tok")
        await conn.send_stasis_start("x")
        await eventually(lambda: called)
        serving.cancel()
