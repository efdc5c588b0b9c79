"""The simulator: the server's control endpoint (outbound mode) or its per-call dialer."""

from __future__ import annotations

import asyncio
import http
import json
import logging
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from websockets.asyncio.client import connect
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatus
from websockets.http11 import Request, Response
from websockets.typing import Subprotocol

from .calls import Channel, Effect, Switch, Timing
from .identities import Identities
from .protocol import PROTOCOL_VERSION, SUBPROTOCOL, VerbError, encode, error, event, ok

log = logging.getLogger("quarlo_sim")

MODES = ("outbound", "per_call")


class DialRefused(Exception):
    """The application's listener refused a per-call dial."""

    def __init__(self, status: int, body: bytes):
        super().__init__(f"dial refused with HTTP {status}")
        self.status = status
        self.body = body


@dataclass
class Fault:
    """How the simulator misbehaves for one verb."""

    delay: float = 0.0
    withhold: bool = False
    error: tuple[str, str] | None = None


@dataclass
class Stats:
    calls_offered: int = 0
    calls_ended: int = 0
    connections: int = 0
    upgrades_refused: int = 0
    dials_refused: int = 0
    dials_failed: int = 0
    events_sent: int = 0
    events_dropped: int = 0
    bad_frames: int = 0
    verbs: Counter = field(default_factory=Counter)
    errors: Counter = field(default_factory=Counter)

    def as_dict(self) -> dict:
        return {"calls_offered": self.calls_offered, "calls_ended": self.calls_ended,
                "connections": self.connections, "upgrades_refused": self.upgrades_refused,
                "dials_refused": self.dials_refused, "dials_failed": self.dials_failed,
                "events_sent": self.events_sent,
                "events_dropped": self.events_dropped, "bad_frames": self.bad_frames,
                "verbs": dict(sorted(self.verbs.items())), "errors": dict(sorted(self.errors.items()))}

    def format(self) -> str:
        counts = [("calls offered", self.calls_offered), ("calls ended", self.calls_ended),
                  ("connections", self.connections), ("upgrades refused", self.upgrades_refused),
                  ("dials refused", self.dials_refused), ("dials failed", self.dials_failed),
                  ("events sent", self.events_sent),
                  ("events dropped", self.events_dropped), ("bad frames", self.bad_frames)]
        lines = [f"{name:<20}{n}" for name, n in counts]
        for title, counter in (("verbs received:", self.verbs), ("errors returned:", self.errors)):
            lines.append(title)
            lines += [f"  {key:<18}{n}" for key, n in sorted(counter.items())] or ["  (none)"]
        return "\n".join(lines)


class Link:
    """One control connection: the application's (outbound) or one call's (per-call)."""

    def __init__(self, ws: Any):
        self.ws = ws
        self.greeted = False
        self.closed = asyncio.Event()

    @property
    def is_open(self) -> bool:
        return not self.closed.is_set()


class Simulator:
    """A stand-alone quarlo server for tests and demos.

    ``mode="outbound"`` listens on ``url`` for the application's ``ControlClient``;
    ``mode="per_call"`` dials ``dial_url`` (the application's ``ControlServer``) once per
    call. Calls are offered on demand (``offer_call``) or at ``call_rate`` per second,
    up to ``max_calls``. Identities are reproducible under ``seed``. Timing options
    (``answer_delay``, ``play_time``, ``transfer_step``, ``dtmf_digits``, ``dtmf_interval``,
    ``hangup_after``) shape the simulated parties.
    """

    def __init__(self, *, mode: str = "outbound", host: str = "127.0.0.1", port: int = 0,
                 path: str | None = "/control/ws", token: str = "secret", app: str = "demo",
                 dial_url: str = "ws://127.0.0.1:8790/", seed: int | None = None,
                 call_rate: float = 0.0, max_calls: int | None = None,
                 dialled: str = "+4989123400", app_event_interval: float | None = None,
                 linger: float = 0.05, **timing: Any):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}")
        self.mode = mode
        self.host = host
        self.port = port
        self.path = path
        self.token = token
        self.app = app
        self.dial_url = dial_url
        self.call_rate = call_rate
        self.max_calls = max_calls
        self.dialled = dialled
        self.app_event_interval = app_event_interval
        self.linger = linger
        self.timing = Timing(**timing)
        self.ids = Identities(seed)
        self._stats = Stats()
        self.faults: dict[str, Fault] = {}
        self.commands: list[dict] = []
        self.links: list[Link] = []
        self._app_link: Link | None = None
        self._refusals: list[tuple[int, str]] = []
        self._server: Server | None = None
        self._tasks: set[asyncio.Task] = set()
        self._loops: list[asyncio.Task] = []
        self.switch = Switch(self.ids, app, self.timing, mode, self._deliver, self._tasks)

    # ------------------------------------------------------------------ lifecycle

    async def start(self) -> "Simulator":
        if self.mode == "outbound":
            self._server = await serve(
                self._serve_app, self.host, self.port, process_request=self._process_request,
                process_response=self._process_response, compression=None, ping_interval=None,
                close_timeout=2, server_header="quarlo-sim")
            self.port = self._server.sockets[0].getsockname()[1]
            log.info("quarlo-sim listening on %s", self.url)
        if self.call_rate > 0:
            self._loops.append(asyncio.get_running_loop().create_task(self._offer_loop()))
        if self.app_event_interval:
            self._loops.append(asyncio.get_running_loop().create_task(self._app_event_loop()))
        return self

    async def stop(self) -> None:
        for task in self._loops:
            task.cancel()
        for ch in list(self.switch.channels.values()):
            for timer in ch.timers:
                timer.cancel()
        for link in self.links:
            if link.is_open:
                link.ws.transport.abort()
        if self._server is not None:
            self._server.close()
            async with asyncio.timeout(5):
                await self._server.wait_closed()
            self._server = None
        pending = [*self._loops, *self._tasks]
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        self._loops.clear()

    async def __aenter__(self) -> "Simulator":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    @property
    def url(self) -> str:
        """The control endpoint's URL (outbound mode)."""
        return f"ws://{self.host}:{self.port}{self.path or '/'}"

    @property
    def stats(self) -> Stats:
        """What happened so far: calls offered and ended, verbs received, errors returned..."""
        self._stats.calls_ended = self.switch.calls_ended
        return self._stats

    @property
    def channels(self) -> dict[str, Channel]:
        """The channels held for the application, by channel id."""
        return self.switch.channels

    @property
    def connected(self) -> bool:
        return self._app_link is not None and self._app_link.is_open

    # ------------------------------------------------------------------ calls and events

    async def offer_call(self, timeout: float = 5.0) -> Channel:
        """Hand a new inbound call to the application: its "StasisStart" goes out first.

        Outbound mode waits up to ``timeout`` for a greeted application connection;
        per-call mode dials the listener and raises ``DialRefused`` when it refuses.
        """
        if self.mode == "outbound":
            await self.wait_for(lambda: self.connected, timeout)
            ch = self.switch.new_inbound(self.dialled)
        else:
            link = await self._dial(timeout)
            ch = self.switch.new_inbound(self.dialled, link)
            self._spawn(self._serve_call(link, ch))
        self._stats.calls_offered += 1
        self.switch.commit(self.switch.add_channel(ch))
        return ch

    def caller_dtmf(self, channel: Channel | str, digits: str, interval: float = 0.0) -> None:
        """The caller presses ``digits``: one "ChannelDtmfReceived" each."""
        self.switch.commit(self.switch.caller_dtmf(self._channel(channel), digits, interval))

    def caller_hangup(self, channel: Channel | str, cause: int = 16) -> None:
        """The caller hangs up: "ChannelHangupRequest", then "StasisEnd"."""
        self.switch.commit(self.switch.caller_hangup(self._channel(channel), cause))

    def request_transfer(self, channel: Channel | str, refer_to: str) -> None:
        """The caller's phone sends a REFER: "TransferRequested" waits for the application."""
        self.switch.commit(self.switch.request_transfer(self._channel(channel), refer_to))

    def app_event(self, name: str, payload: Any = None) -> None:
        """An application event that concerns no channel."""
        self.switch.commit([(None, 0, event(name, None, payload or {}, app=self.app))])

    def _channel(self, channel: Channel | str) -> Channel:
        return self.switch.channels[channel] if isinstance(channel, str) else channel

    # ------------------------------------------------------------------ faults

    def set_fault(self, verb: str, *, delay: float = 0.0, withhold: bool = False,
                  error: str | tuple[str, str] | None = None) -> None:
        """Delay or withhold the replies to ``verb``, or refuse it with an error code."""
        if isinstance(error, str):
            error = (error, f"simulated {error}")
        self.faults[verb] = Fault(delay, withhold, error)

    def clear_faults(self) -> None:
        self.faults.clear()

    def refuse_upgrades(self, count: int = 1, status: int = 503, body: str = "") -> None:
        """Answer the next ``count`` upgrades with ``status``."""
        self._refusals.extend([(status, body or http.HTTPStatus(status).phrase.lower())] * count)

    def drop_connection(self, channel: Channel | str | None = None) -> None:
        """Cut a connection without a Close frame: the application's, or a call's (per-call)."""
        link = self._channel(channel).link if channel is not None else self._app_link
        if link is not None and link.is_open:
            link.ws.transport.abort()

    async def close_connection(self, code: int = 1000, reason: str = "",
                               channel: Channel | str | None = None) -> None:
        """Close a connection with a Close frame."""
        link = self._channel(channel).link if channel is not None else self._app_link
        if link is not None and link.is_open:
            await link.ws.close(code, reason)

    # ------------------------------------------------------------------ waiting

    async def wait_for(self, predicate: Callable[[], Any], timeout: float = 5.0) -> Any:
        async with asyncio.timeout(timeout):
            while not (value := predicate()):
                await asyncio.sleep(0.005)
            return value

    async def wait_connected(self, timeout: float = 5.0) -> None:
        await self.wait_for(lambda: self.connected, timeout)

    # ------------------------------------------------------------------ outbound endpoint

    def _refuse(self, status: int, body: str) -> Response:
        self._stats.upgrades_refused += 1
        data = body.encode()
        headers = Headers([("Content-Type", "text/plain; charset=utf-8"),
                           ("Content-Length", str(len(data))), ("Connection", "close")])
        try:
            phrase = http.HTTPStatus(status).phrase
        except ValueError:
            phrase = "Refused"
        return Response(status, phrase, headers, data)

    def _process_request(self, ws: ServerConnection, request: Request) -> Response | None:
        if self.path is not None and request.path.split("?", 1)[0] != self.path:
            return self._refuse(404, "not found")
        if self._refusals:
            return self._refuse(*self._refusals.pop(0))
        values = request.headers.get_all("Authorization")
        if not values or values[0] not in ("Bearer " + self.token, "bearer " + self.token):
            return self._refuse(401, "unauthorized")
        return None

    def _process_response(self, ws: ServerConnection, request: Request, response: Response) -> None:
        offered = ",".join(request.headers.get_all("Sec-WebSocket-Protocol"))
        if response.status_code == 101 and SUBPROTOCOL in [p.strip() for p in offered.split(",")]:
            response.headers["Sec-WebSocket-Protocol"] = SUBPROTOCOL

    async def _serve_app(self, ws: ServerConnection) -> None:
        link = Link(ws)
        self.links.append(link)
        self._stats.connections += 1
        try:
            await self._read(link)
        finally:
            link.closed.set()
            if self._app_link is link:
                self._app_link = None

    # ------------------------------------------------------------------ per-call dialing

    async def _dial(self, timeout: float) -> Link:
        try:
            ws = await connect(self.dial_url, additional_headers=[("Authorization", "Bearer " + self.token)],
                               subprotocols=[Subprotocol(SUBPROTOCOL)], compression=None, proxy=None,
                               ping_interval=None, open_timeout=timeout, close_timeout=2,
                               user_agent_header="quarlo-sim")
        except InvalidStatus as exc:
            self._stats.dials_refused += 1
            raise DialRefused(exc.response.status_code, bytes(exc.response.body)) from None
        except (OSError, TimeoutError, InvalidHandshake):
            self._stats.dials_failed += 1
            raise
        link = Link(ws)
        self.links.append(link)
        self._stats.connections += 1
        return link

    async def _serve_call(self, link: Link, ch: Channel) -> None:
        try:
            await self._read(link)
        finally:
            link.closed.set()
            if not ch.ended:  # the application went away: the server hangs the call up
                self.switch.commit(self.switch.end(ch, {"reason": "connection_lost"}))

    async def _close_later(self, link: Link) -> None:
        await asyncio.sleep(self.linger)
        if link.is_open:
            await link.ws.close(1000, "call ended")

    # ------------------------------------------------------------------ commands

    async def _read(self, link: Link) -> None:
        try:
            async for message in link.ws:
                if isinstance(message, bytes):
                    self._stats.bad_frames += 1
                    continue
                try:
                    cmd = json.loads(message)
                except ValueError:
                    cmd = None
                if not isinstance(cmd, dict) or cmd.get("type") != "command":
                    self._stats.bad_frames += 1
                    continue
                self.commands.append(cmd)
                await self._on_command(link, cmd)
        except ConnectionClosed:
            pass

    async def _on_command(self, link: Link, cmd: dict) -> None:
        command_id, verb = cmd.get("id"), cmd.get("verb")
        if not isinstance(command_id, str) or not isinstance(verb, str):
            self._stats.errors["protocol_error"] += 1
            await self._send(link, error(command_id, "protocol_error", "a command needs a string id and verb"))
            return
        self._stats.verbs[verb] += 1
        fault = self.faults.get(verb)
        effects: list[Effect] = []
        try:
            if fault is not None and fault.error is not None:
                raise VerbError(*fault.error)
            result, effects = self._execute(link, cmd)
            reply: dict | None = ok(command_id, result)
        except VerbError as exc:
            self._stats.errors[exc.code] += 1
            reply = error(command_id, exc.code, exc.message)
        if fault is not None and fault.withhold:
            reply = None
        if fault is not None and fault.delay > 0:
            self._spawn(self._reply_later(link, reply, effects, fault.delay))
            return
        await self._send(link, reply)
        self.switch.commit(effects)

    async def _reply_later(self, link: Link, reply: dict | None, effects: list[Effect], delay: float) -> None:
        await asyncio.sleep(delay)
        await self._send(link, reply)
        self.switch.commit(effects)

    def _execute(self, link: Link, cmd: dict) -> tuple[Any, list[Effect]]:
        verb, module = cmd["verb"], cmd.get("module")
        if module is None and verb == "hello":
            return self._hello(link, cmd.get("args")), []
        if module is None and verb == "describe":
            return self.switch.describe(), []
        if self.mode == "outbound" and not link.greeted:
            raise VerbError("protocol_error", "the connection must start with hello")
        if module is None and verb == "resync":
            owner = link if self.mode == "per_call" else None
            return {"channels": [ch.snapshot() for ch in self.switch.channels.values() if ch.link is owner]}, []
        return self.switch.execute(cmd, link)

    def _hello(self, link: Link, args: Any) -> dict:
        if not isinstance(args, dict) or not isinstance(args.get("app"), str):
            raise VerbError("bad_request", "hello needs args {\"app\", \"protocol\"}")
        protocol = args.get("protocol")
        if protocol != PROTOCOL_VERSION or isinstance(protocol, bool):
            raise VerbError("unsupported_version",
                            f"protocol {protocol!r} is not supported; this server speaks {PROTOCOL_VERSION}")
        if args["app"] != self.app:
            raise VerbError("forbidden", f"unknown application {args['app']!r}")
        link.greeted = True
        if self.mode == "outbound":
            self._app_link = link
        return {"app": self.app, "protocol": PROTOCOL_VERSION, "subprotocol": SUBPROTOCOL}

    # ------------------------------------------------------------------ delivery

    async def _send(self, link: Link, frame: dict | None) -> bool:
        if frame is None or not link.is_open:
            return False
        try:
            await link.ws.send(encode(frame))
            return True
        except ConnectionClosed:
            return False

    async def _deliver(self, ch: Channel | None, frame: dict) -> None:
        if self.mode == "per_call":
            link = ch.link if ch is not None else next((l for l in self.links if l.is_open), None)
        else:
            link = self._app_link
        if link is None or not await self._send(link, frame):
            self._stats.events_dropped += 1
            return
        self._stats.events_sent += 1
        if frame["event"] == "StasisEnd" and self.mode == "per_call":
            self._spawn(self._close_later(link))

    def _spawn(self, coro: Any) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    # ------------------------------------------------------------------ background loops

    async def _offer_loop(self) -> None:
        offered = 0
        while self.max_calls is None or offered < self.max_calls:
            await asyncio.sleep(1.0 / self.call_rate)
            if self.mode == "outbound" and not self.connected:
                continue
            try:
                await self.offer_call()
                offered += 1
            except (DialRefused, OSError, TimeoutError, InvalidHandshake) as exc:
                log.warning("quarlo-sim: could not offer a call: %s", exc)

    async def _app_event_loop(self) -> None:
        rng = self.ids.misc
        states = ["trying", "early", "confirmed", "terminated"]
        n = 0
        while True:
            await asyncio.sleep(self.app_event_interval or 1.0)
            n += 1
            extension = 2000 + rng.randrange(100)
            if n % 2:
                self.app_event("DialogStateChanged", {
                    "dialog_id": self.ids.next_id("dlg"), "aor": f"sip:{extension}@pbx.example",
                    "state": states[rng.randrange(len(states))]})
            else:
                self.app_event("RegistrationChanged", {
                    "aor": f"sip:{extension}@pbx.example", "state": rng.choice(["registered", "unregistered"]),
                    "contact": f"sip:{extension}@10.30.{rng.randrange(256)}.{rng.randrange(1, 255)}:5060",
                    "expires": 3600})
