"""Many calls at once, each running a short verb script, with every reply and event accounted for.

Each call: answer, get_var (whose reply names the call, so a reply handed to the wrong command
shows), play (whose reply and two playback events are held back until every call is playing, so
all calls are alive at the same time), hangup (answered with "StasisEnd"), and the events end.
"""

from __future__ import annotations

import asyncio
from collections import Counter

import quarlo_control as qc
from peer import DEFAULT_TOKEN, Dialer, FakeServer, event, ok
from probes import open_tcp_sockets, rss_bytes, settle

BOUND = 60.0  # no run may hang; the expected run time is a few seconds

SCRIPT = ["answer", "get_var", "play", "hangup"]


def expected_events(channel: str) -> list:
    return [{"kind": "PlayStarted", "payload": {"channel": channel}},
            {"kind": "PlayFinished", "payload": {"channel": channel, "reason": "done"}},
            {"kind": "StasisEnd", "payload": None}]


async def dispatching(fake: FakeServer, script: "Script") -> None:
    """run() installs its handler bridge just after it starts: throwaway calls until one arrives."""
    for i in range(100):
        await fake.push_stasis_start(f"probe-{i}")
        try:
            return await asyncio.wait_for(script.ready.wait(), 0.25)
        except TimeoutError:
            continue
    raise TimeoutError("no call reached the handler")


class Script:
    """Both ends of the script: the handler the module calls, and the server's answers."""

    def __init__(self, calls: int):
        self.calls = calls
        self.dispatched: Counter[str] = Counter()
        self.results: dict[str, tuple] = {}
        self.done = asyncio.Event()
        self.plays = 0
        self.all_playing = asyncio.Event()
        self.ready = asyncio.Event()

    async def handle(self, call: qc.Call) -> None:
        channel = call.channel_id
        if channel.startswith("probe-"):  # a throwaway call: dispatching works
            self.ready.set()
            return
        self.dispatched[channel] += 1
        answered = await call.answer()
        owner = await call.get_var("owner")
        played = await call.play(file="welcome.wav")
        events = [await call.next_event(), await call.next_event()]
        hung_up = await call.hangup()
        events.append(await call.next_event())
        after = await call.next_event()
        self.results[channel] = (answered, owner, played, events, after)
        if len(self.results) == self.calls:
            self.done.set()

    async def answer(self, cmd: dict) -> list:
        """The server's frames for one command of the script."""
        channel = cmd["target"]["channel"]
        verb = cmd["verb"]
        if verb == "get_var":
            return [ok(cmd, {"key": cmd["args"]["key"], "value": channel})]
        if verb == "play":
            self.plays += 1
            if self.plays == self.calls:
                self.all_playing.set()
            await self.all_playing.wait()
            return [ok(cmd), event("PlayStarted", channel, {"channel": channel}),
                    event("PlayFinished", channel, {"channel": channel, "reason": "done"})]
        if verb == "hangup":
            return [ok(cmd), event("StasisEnd", channel)]
        return [ok(cmd)]

    def check(self, commands: list[dict]) -> None:
        """Every call ran once and saw exactly its own replies and events; the server saw
        exactly the script of each call, in order, under ids never used twice."""
        channels = {f"ch-{i:05d}" for i in range(self.calls)}
        assert set(self.dispatched) == channels
        assert set(self.dispatched.values()) == {1}
        for channel in channels:
            assert self.results[channel] == (None, channel, None, expected_events(channel), None), channel
        per_call: dict[str, list[str]] = {}
        for cmd in commands:
            per_call.setdefault(cmd["target"]["channel"], []).append(cmd["verb"])
        assert per_call == {channel: SCRIPT for channel in channels}
        ids = [cmd["id"] for cmd in commands]
        assert len(set(ids)) == len(ids)


async def test_a_thousand_calls_on_one_outbound_connection(fake_server: FakeServer):
    calls = 1000
    script = Script(calls)
    for verb in SCRIPT:
        fake_server.on(verb, script.answer)
    client = qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reply_timeout_ms=60000)
    client.on_call(script.handle)
    await client.connect()
    runner = client.run()
    async with asyncio.timeout(BOUND):
        await dispatching(fake_server, script)
        for i in range(calls):
            await fake_server.push_stasis_start(f"ch-{i:05d}")
        await script.done.wait()

    assert await client.command("ping") is None  # nothing queued behind the script
    assert [c.verb for c in fake_server.commands[:1] + fake_server.commands[-1:]] == ["hello", "ping"]
    script.check(fake_server.commands[1:-1])
    client.close()
    assert await asyncio.wait_for(runner, BOUND) is None


async def test_two_hundred_concurrent_per_call_connections():
    calls = 200
    script = Script(calls)
    server = qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", reply_timeout_ms=60000)
    server.on_call(script.handle)
    addr = await server.bind()
    serving = server.serve()
    commands: list[dict] = []
    dialled = []

    async def dialer(i: int) -> None:
        """The server's side of one call: its own connection, answered command by command."""
        conn = await Dialer.dial(f"ws://{addr}/call", timeout=BOUND)
        dialled.append(conn)
        await conn.send_stasis_start(f"ch-{i:05d}")
        for _ in SCRIPT:
            cmd = await conn.next_command(timeout=BOUND)
            commands.append(cmd)
            for frame in await script.answer(cmd):
                await conn.send(frame)
        await conn.close()

    try:
        async with asyncio.timeout(BOUND):
            await asyncio.gather(*[dialer(i) for i in range(calls)])
            await script.done.wait()
        script.check(commands)
    finally:
        for conn in dialled:
            conn.drop()
        serving.cancel()
        server.close()


# --------------------------------------------------------------------------- sustained load

ROUNDS = 6


async def test_sustained_load_keeps_memory_and_sockets_flat(fake_server: FakeServer):
    """Round after round of calls and commands in both modes: what one round takes, the next
    gives back (a leak of a few hundred bytes per call or command would show over the rounds)."""
    fake_server.reply_ok("bulk", {"rows": ["r" * 64] * 8})
    current = [Script(0)]
    client = qc.ControlClient("demo", DEFAULT_TOKEN, url=fake_server.url, reply_timeout_ms=60000)
    client.on_call(lambda call: current[0].handle(call))
    await client.connect()
    runner = client.run()
    server = qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0", reply_timeout_ms=60000)
    server.on_call(lambda call: current[0].handle(call))
    addr = await server.bind()
    port = int(addr.rsplit(":", 1)[1])
    serving = server.serve()

    async def outbound_round() -> None:
        fake_server.forget()  # the peer's own records would grow round after round
        script = Script(300)
        current[:] = [script]
        for verb in SCRIPT:
            fake_server.on(verb, script.answer)
        for i in range(script.calls):
            await fake_server.push_stasis_start(f"ch-{i:05d}")
        for _ in range(10):
            await asyncio.gather(*[client.command("bulk") for _ in range(300)])
        await script.done.wait()

    async def per_call_round() -> None:
        script = Script(100)
        current[:] = [script]

        async def dialer(i: int) -> None:
            conn = await Dialer.dial(f"ws://{addr}/call", timeout=BOUND)
            try:
                await conn.send_stasis_start(f"ch-{i:05d}")
                for _ in SCRIPT:
                    for frame in await script.answer(await conn.next_command(timeout=BOUND)):
                        await conn.send(frame)
                await conn.close()
            finally:
                conn.drop()

        await asyncio.gather(*[dialer(i) for i in range(script.calls)])
        await script.done.wait()

    try:
        async with asyncio.timeout(BOUND):
            await dispatching(fake_server, current[0])
            sizes = []
            for _ in range(ROUNDS):
                await outbound_round()
                await per_call_round()
                sizes.append(rss_bytes())
        growth = sizes[-1] - sizes[1]
        assert growth < 8 * 1024 * 1024, [f"{s / 2**20:.1f} MiB" for s in sizes]
        # Every per-call connection has been given back by the listener.
        assert await settle(lambda: open_tcp_sockets(local_port=port), []) == []
    finally:
        client.close()
        serving.cancel()
        server.close()
        await asyncio.gather(runner, serving, return_exceptions=True)
