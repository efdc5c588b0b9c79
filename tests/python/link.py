"""One live call in either mode and the peer at the other end of its connection (``Link``), for
the fault tests: the outbound client's control endpoint (``FakeServer``) or the server dialing a
``ControlServer`` for that one call (``Dialer``)."""

from __future__ import annotations

import asyncio
import json

import quarlo_control as qc
from peer import DEFAULT_TOKEN, DialedConnection, Dialer, FakeServer, ok

WAIT = 10.0  # bound of every wait for something the module should do promptly
PROBE = "probe-"


def snapshot(channel: str) -> dict:
    return {"channel": channel, "call_id": "k-" + channel, "sip_call_id": channel + "@sip", "state": "Up",
            "vars": {}}


async def dispatching(fake: FakeServer, ready: asyncio.Event) -> None:
    """Waits until run() dispatches calls: it installs its handler bridge just after connecting,
    and a call that arrives before that reaches nobody. Throwaway calls (channels starting with
    ``PROBE``, which the handler only notes in ``ready``) are pushed until one gets through."""
    await fake.wait_connections(1)
    for i in range(40):
        await fake.push_stasis_start(f"{PROBE}{i}")
        try:
            return await asyncio.wait_for(ready.wait(), 0.25)
        except TimeoutError:
            continue
    raise TimeoutError("no call reached the handler")


class Link:
    """One live call and the peer at the other end of its connection.

    The peer answers every command with ``ok(cmd, {"echo": verb})`` except verbs put on hold,
    which it keeps unanswered in ``held``. The handler reads the call's events into ``events``
    (``None`` last, when they end).
    """

    def __init__(self, mode: str, reply_timeout_ms: int):
        self.mode = mode
        self.reply_timeout_ms = reply_timeout_ms
        self.arrivals: asyncio.Queue = asyncio.Queue()
        self.call: qc.Call | None = None
        self.events: asyncio.Queue | None = None
        self.held: dict[str, list[dict]] = {}
        self.fake: FakeServer | None = None
        self.client: qc.ControlClient | None = None
        self.server: qc.ControlServer | None = None
        self.addr = ""
        self.conn: DialedConnection | None = None
        self.dialed: list[DialedConnection] = []
        self._runner: asyncio.Future | None = None
        self._pumps: list[asyncio.Task] = []
        self._changes = asyncio.Event()
        self.ready = asyncio.Event()

    async def handle(self, call: qc.Call) -> None:
        if call.channel_id.startswith(PROBE):
            self.ready.set()
            return
        events: asyncio.Queue = asyncio.Queue()
        await self.arrivals.put((call, events))
        while True:
            event = await call.next_event()
            events.put_nowait(event)
            if event is None:
                return

    async def start(self) -> "Link":
        if self.mode == "outbound":
            self.fake = await FakeServer(channels=[snapshot("ch-live")]).start()
            self.fake.default_rule = self._answer
            self.client = qc.ControlClient("demo", DEFAULT_TOKEN, url=self.fake.url,
                                           reply_timeout_ms=self.reply_timeout_ms, reconnect_backoff_ms=50)
            self.client.on_call(self.handle)
            self._runner = self.client.run()
            await dispatching(self.fake, self.ready)
            await self.fake.push_stasis_start("ch-live")
            self.call, self.events = await asyncio.wait_for(self.arrivals.get(), WAIT)
        else:
            self.server = qc.ControlServer("demo", DEFAULT_TOKEN, bind="127.0.0.1:0",
                                           reply_timeout_ms=self.reply_timeout_ms)
            self.server.on_call(self.handle)
            self.addr = await self.server.bind()
            self._runner = self.server.serve()
            await self.dial_call("ch-live")
        return self

    async def stop(self) -> None:
        if self.client is not None:
            self.client.close()
        if self.server is not None:
            self.server.close()
        if self._runner is not None:
            self._runner.cancel()
            await asyncio.gather(self._runner, return_exceptions=True)
        for pump in self._pumps:
            pump.cancel()
        await asyncio.gather(*self._pumps, return_exceptions=True)
        for conn in self.dialed:
            conn.drop()
        if self.fake is not None:
            await self.fake.stop()

    # ---- the peer's side

    def _answer(self, cmd: dict):
        if cmd.get("verb") in self.held:
            self.held[cmd["verb"]].append(cmd)
            self._changes.set()
            return None
        return ok(cmd, {"echo": cmd.get("verb")})

    async def _pump(self, conn: DialedConnection) -> None:
        """Answers the commands of one dialled call, as ``FakeServer`` does by rule."""
        try:
            while True:
                frame = await conn.ws.recv()
                if isinstance(frame, str) and (cmd := json.loads(frame)).get("type") == "command":
                    if (reply := self._answer(cmd)) is not None:
                        await conn.send(reply)
        except Exception:  # the connection ended: nothing more to answer
            pass

    async def dial_call(self, channel: str) -> None:
        """Per-call mode: one more dialled call, which becomes the link's call."""
        conn = await Dialer.dial(f"ws://{self.addr}/call")
        self.dialed.append(conn)
        self.conn = conn
        await conn.send_stasis_start(channel)
        self._pumps.append(asyncio.ensure_future(self._pump(conn)))
        self.call, self.events = await asyncio.wait_for(self.arrivals.get(), WAIT)

    def hold(self, verb: str) -> None:
        self.held.setdefault(verb, [])

    async def wait_held(self, verb: str, count: int) -> list[dict]:
        async with asyncio.timeout(WAIT):
            while len(self.held[verb]) < count:
                self._changes.clear()
                await self._changes.wait()
        return self.held[verb]

    async def send(self, data) -> None:
        """A frame from the peer: dict (as JSON), str (text) or bytes (binary)."""
        if self.fake is not None:
            await self.fake.send(data)
        else:
            await self.conn.send(data)

    def write_raw(self, data: bytes) -> None:
        """Bytes straight onto the peer's TCP stream, past its WebSocket layer."""
        ws = self.fake.connection.ws if self.fake is not None else self.conn.ws
        ws.transport.write(data)

    @property
    def masked(self) -> bool:
        return self.mode == "per-call"  # the dialer is the WebSocket client

    async def peer_close_code(self) -> int | None:
        """Waits until the module has closed the peer's connection; the code it sent."""
        if self.fake is not None:
            conn = self.fake.connection
            async with asyncio.timeout(WAIT):
                await conn.closed.wait()
            return conn.close_code
        await self.conn.wait_closed(WAIT)
        return self.conn.ws.close_code

    async def recover(self) -> None:
        """After the connection was lost: the module carries the call again (re-attached after
        the client's reconnect, or dialled anew)."""
        if self.fake is not None:
            self.call, self.events = await asyncio.wait_for(self.arrivals.get(), WAIT)
            assert self.call.is_reattached and self.call.channel_id == "ch-live"
        else:
            await self.dial_call("ch-again")

    async def ask(self, verb: str):
        return await asyncio.wait_for(self.call.command(verb), WAIT)

    async def next_event(self):
        return await asyncio.wait_for(self.events.get(), WAIT)
