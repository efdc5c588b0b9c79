"""The simulator: the server's control endpoint (outbound mode) or its per-call dialer."""

from __future__ import annotations

import asyncio
import http
import inspect
import json
import logging
from collections import Counter
from collections.abc import Callable, Coroutine
from dataclasses import dataclass, field
from typing import Any, Self, TypeVar

from websockets.asyncio.client import connect
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatus
from websockets.http11 import Request, Response
from websockets.typing import Subprotocol

from .calls import Channel, Effect, Switch, Timing, TraceEntry
from .channel import Frame
from .identities import Identities
from .protocol import (MODE_ALIASES, MODES, PROTOCOL_VERSION, SUBPROTOCOL, VerbError, encode, error, event,
                       normalise_mode, ok)

log = logging.getLogger("quarlo_sim")

__all__ = ["DialRefused", "Fault", "Link", "MODE_ALIASES", "MODES", "Simulator", "Stats", "normalise_mode"]

T = TypeVar("T")


def _brief(value: Any, limit: int = 160) -> str:
    text = encode(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."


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
    verbs: Counter[str] = field(default_factory=Counter)
    errors: Counter[str] = field(default_factory=Counter)

    def as_dict(self) -> dict[str, Any]:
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
        self.sent = 0
        self.drop_timer: asyncio.TimerHandle | None = None

    @property
    def is_open(self) -> bool:
        return not self.closed.is_set()


class Simulator:
    """A stand-alone quarlo server for tests and demos.

    ``mode="outbound"`` listens on ``url`` for the application's ``ControlClient``;
    ``mode="per_call"`` (or "per-call") dials ``dial_url`` (the application's
    ``ControlServer``) once per call. Calls are offered on demand (``offer_call``) or at
    ``call_rate`` per second, up to ``max_calls``. Identities are reproducible under
    ``seed``. Timing options (``answer_delay`` 0.05 s, ``play_time`` 0.1 s,
    ``transfer_step`` 0.02 s, ``dtmf_interval`` 0.05 s, ``dtmf_digits``, ``dtmf_script``,
    ``hangup_after``; see ``Timing``) shape the simulated parties.
    """

    def __init__(self, *, mode: str = "outbound", host: str = "127.0.0.1", port: int = 0,
                 path: str | None = "/control/ws", token: str = "secret", app: str = "demo",
                 dial_url: str = "ws://127.0.0.1:8790/", seed: int | None = None,
                 call_rate: float = 0.0, max_calls: int | None = None,
                 dialled: str = "+4989123400", app_event_interval: float | None = None,
                 linger: float = 0.05, **timing: Any):
        self.mode = normalise_mode(mode)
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
        if isinstance(timing.get("dtmf_script"), list):
            timing["dtmf_script"] = tuple(timing["dtmf_script"])
        self.timing = Timing(**timing)
        self.ids = Identities(seed)
        self._stats = Stats()
        self.faults: dict[str, Fault] = {}
        self.commands: list[Frame] = []
        self.links: list[Link] = []
        self.on_call_ended: Callable[[Channel], None] | None = None
        self._app_link: Link | None = None
        self._refusals: list[tuple[int, str]] = []
        self._drop_after: tuple[float | None, int | None] = (None, None)
        self._server: Server | None = None
        self._tasks: set[asyncio.Task[None]] = set()
        self._loops: list[asyncio.Task[None]] = []
        self._started_at = 0.0
        self.switch = Switch(self.ids, app, self.timing, self.mode, self._deliver, self._tasks)

    # ------------------------------------------------------------------ lifecycle

    async def start(self) -> Self:
        loop = asyncio.get_running_loop()
        self._started_at = loop.time()
        if self.mode == "outbound":
            self._server = await serve(
                self._serve_app, self.host, self.port, process_request=self._process_request,
                process_response=self._process_response, compression=None, ping_interval=None,
                close_timeout=2, server_header="quarlo-sim")
            self.port = self._server.sockets[0].getsockname()[1]
            log.info("quarlo-sim listening on %s", self.url)
        if self.call_rate > 0:
            self._loops.append(loop.create_task(self._offer_loop()))
        if self.app_event_interval:
            self._loops.append(loop.create_task(self._app_event_loop()))
        return self

    async def stop(self) -> None:
        for task in self._loops:
            task.cancel()
        self.switch.cancel_all()
        for link in self.links:
            if link.drop_timer is not None:
                link.drop_timer.cancel()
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

    async def __aenter__(self) -> Self:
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

    def reset_stats(self) -> None:
        """Starts the counters and the list of ``commands`` afresh."""
        self._stats = Stats()
        self.switch.calls_ended = 0
        self.commands.clear()

    @property
    def channels(self) -> dict[str, Channel]:
        """Every channel handed to the application so far, by channel id, ended ones included
        (``Channel.ended``, ``Channel.events``, ``Channel.trace``)."""
        return self.switch.history

    @property
    def live_channels(self) -> dict[str, Channel]:
        """The channels held for the application now."""
        return self.switch.channels

    @property
    def connected(self) -> bool:
        """Whether an application connection has greeted the simulator (outbound mode)."""
        return self._app_link is not None and self._app_link.is_open

    # ------------------------------------------------------------------ calls and events

    async def offer_call(self, timeout: float = 5.0) -> Channel:
        """Hand a new inbound call to the application: its "StasisStart" goes out first.

        Outbound mode waits up to ``timeout`` for a greeted application connection;
        per-call mode dials the listener and raises ``DialRefused`` when it refuses.
        """
        if self.mode == "outbound":
            await self.wait_for(lambda: self.connected, timeout, what="a greeted application connection")
            ch = self.switch.new_inbound(self.dialled)
        else:
            link = await self._dial(timeout)
            ch = self.switch.new_inbound(self.dialled, link)
            self._spawn(self._serve_call(link, ch))
        self._stats.calls_offered += 1
        self.switch.commit(self.switch.add_channel(ch))
        return ch

    def caller_dtmf(self, channel: Channel | str, digits: str, interval: float = 0.0) -> None:
        """The caller presses ``digits``: one "ChannelDtmfReceived" each, ``interval`` apart."""
        self.switch.commit(self.switch.caller_dtmf(self.channel(channel), digits, interval))

    def caller_hangup(self, channel: Channel | str, cause: int = 16) -> None:
        """The caller hangs up: "ChannelHangupRequest", what was playing or recording
        finishes, then "StasisEnd"."""
        self.switch.commit(self.switch.caller_hangup(self.channel(channel), cause))

    def request_transfer(self, channel: Channel | str, refer_to: str) -> None:
        """The caller's phone sends a REFER: "TransferRequested" waits for the application."""
        self.switch.commit(self.switch.request_transfer(self.channel(channel), refer_to))

    def app_event(self, name: str, payload: Any = None) -> None:
        """An application event that concerns no channel."""
        self.switch.commit([(None, 0, event(name, None, payload or {}, app=self.app))])

    def channel(self, channel: Channel | str) -> Channel:
        """The channel of that id (ended ones too); ``KeyError`` naming the known ids if none."""
        if isinstance(channel, Channel):
            return channel
        found = self.switch.history.get(channel)
        if found is None:
            known = ", ".join(self.switch.history) or "none yet"
            raise KeyError(f"no channel {channel!r} was offered or originated (known: {known})")
        return found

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
        link = self.channel(channel).link if channel is not None else self._app_link
        if link is not None and link.is_open:
            link.ws.transport.abort()

    def drop_after(self, seconds: float | None = None, frames: int | None = None) -> None:
        """Cut every connection opened from now on without a Close frame, ``seconds`` after it
        opened or once ``frames`` frames (replies and events) were sent on it, whichever comes
        first; with neither, connections are left alone again."""
        self._drop_after = (seconds, frames)

    async def close_connection(self, code: int = 1000, reason: str = "",
                               channel: Channel | str | None = None) -> None:
        """Close a connection with a Close frame."""
        link = self.channel(channel).link if channel is not None else self._app_link
        if link is not None and link.is_open:
            await link.ws.close(code, reason)

    # ------------------------------------------------------------------ waiting

    async def wait_for(self, predicate: Callable[[], T | None], timeout: float = 5.0,
                       what: str | None = None) -> T:
        """Waits until ``predicate()`` is true and returns its value; after ``timeout`` seconds
        raises ``TimeoutError`` saying what it waited for (``what``, or the predicate's source)."""
        try:
            async with asyncio.timeout(timeout):
                while not (value := predicate()):
                    await asyncio.sleep(0.005)
                return value
        except TimeoutError:
            raise TimeoutError(f"quarlo_sim: gave up after {timeout:g} s waiting for "
                               f"{what or _describe(predicate)}") from None

    async def wait_connected(self, timeout: float = 5.0) -> None:
        """Waits for a greeted application connection (outbound mode)."""
        await self.wait_for(lambda: self.connected, timeout, what="a greeted application connection")

    async def wait_event(self, channel: Channel | str, name: str, timeout: float = 5.0, count: int = 1) -> Frame:
        """The ``count``-th event ``name`` sent for the channel, once it was sent."""
        ch = self.channel(channel)

        def found() -> Frame | None:
            frames = [f for f in ch.events if f["event"] == name]
            return frames[count - 1] if len(frames) >= count else None
        return await self.wait_for(found, timeout, what=f"event {name!r} #{count} on {ch.id} "
                                                        f"(sent so far: {', '.join(ch.event_names()) or 'none'})")

    async def wait_ended(self, channel: Channel | str, timeout: float = 5.0) -> Frame:
        """The channel's "StasisEnd" frame, once it was sent."""
        return await self.wait_event(channel, "StasisEnd", timeout)

    async def wait_command(self, verb: str, channel: Channel | str | None = None, timeout: float = 5.0,
                           count: int = 1) -> Frame:
        """The ``count``-th command ``verb`` received (addressed to ``channel`` when given)."""
        ch = self.channel(channel) if channel is not None else None

        def found() -> Frame | None:
            source = ch.commands if ch is not None else self.commands
            frames = [c for c in source if c.get("verb") == verb]
            return frames[count - 1] if len(frames) >= count else None
        where = f" on {ch.id}" if ch is not None else ""
        return await self.wait_for(found, timeout, what=f"command {verb!r} #{count}{where}")

    def format_trace(self, channel: Channel | str | None = None) -> str:
        """A readable trace of one call, or of every call so far."""
        channels = [self.channel(channel)] if channel is not None else list(self.switch.history.values())
        return "\n".join(ch.format_trace() for ch in channels)

    def _note(self, ch: Channel, direction: str, text: str) -> None:
        at = asyncio.get_running_loop().time() - self._started_at
        ch.trace.append(TraceEntry(round(at, 3), direction, text))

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

    def _open(self, ws: Any) -> Link:
        link = Link(ws)
        self.links.append(link)
        self._stats.connections += 1
        seconds = self._drop_after[0]
        if seconds is not None:
            link.drop_timer = asyncio.get_running_loop().call_later(seconds, self._cut, link)
        return link

    @staticmethod
    def _cut(link: Link) -> None:
        if link.is_open:
            log.info("quarlo-sim: cutting a connection as asked")
            link.ws.transport.abort()

    async def _serve_app(self, ws: ServerConnection) -> None:
        link = self._open(ws)
        try:
            await self._read(link)
        finally:
            link.closed.set()
            if link.drop_timer is not None:
                link.drop_timer.cancel()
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
        return self._open(ws)

    async def _serve_call(self, link: Link, ch: Channel) -> None:
        try:
            await self._read(link)
        finally:
            link.closed.set()
            if link.drop_timer is not None:
                link.drop_timer.cancel()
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

    async def _on_command(self, link: Link, cmd: Frame) -> None:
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
            reply: Frame | None = ok(command_id, result)
        except VerbError as exc:
            self._stats.errors[exc.code] += 1
            reply = error(command_id, exc.code, exc.message)
        ch = self._addressed(cmd)
        if ch is not None:
            ch.commands.append(cmd)
            self._note(ch, "<-", f"{verb} {_brief(cmd.get('args') or {})}")
        if fault is not None and fault.withhold:
            reply = None
        if fault is not None and fault.delay > 0:
            self._spawn(self._reply_later(link, reply, effects, fault.delay, ch))
            return
        await self._reply(link, reply, ch)
        self.switch.commit(effects)

    async def _reply_later(self, link: Link, reply: Frame | None, effects: list[Effect], delay: float,
                           ch: Channel | None) -> None:
        await asyncio.sleep(delay)
        await self._reply(link, reply, ch)
        self.switch.commit(effects)

    async def _reply(self, link: Link, reply: Frame | None, ch: Channel | None) -> None:
        if reply is None:
            if ch is not None:
                self._note(ch, "  ", "(reply withheld)")
            return
        sent = await self._send(link, reply)
        if ch is not None and sent:
            if reply["status"] == "ok":
                text = "ok" + (f" {_brief(reply['result'])}" if "result" in reply else "")
            else:
                text = f"error {reply['error']['code']}: {reply['error']['message']}"
            self._note(ch, "->", text)

    def _addressed(self, cmd: Frame) -> Channel | None:
        """The channel a command is about: its target's, or the one an originate creates."""
        target, args = cmd.get("target"), cmd.get("args")
        channel_id = target.get("channel") if isinstance(target, dict) else None
        if channel_id is None and cmd.get("verb") == "originate" and isinstance(args, dict):
            channel_id = args.get("channel")
        return self.switch.history.get(channel_id) if isinstance(channel_id, str) else None

    def _execute(self, link: Link, cmd: Frame) -> tuple[Any, list[Effect]]:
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

    def _hello(self, link: Link, args: Any) -> dict[str, Any]:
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

    async def _send(self, link: Link, frame: Frame | None) -> bool:
        if frame is None or not link.is_open:
            return False
        try:
            await link.ws.send(encode(frame))
        except ConnectionClosed:
            return False
        link.sent += 1
        frames = self._drop_after[1]
        if frames is not None and link.sent >= frames:
            self._cut(link)
        return True

    async def _deliver(self, ch: Channel | None, frame: Frame) -> None:
        if self.mode == "per_call":
            link = ch.link if ch is not None else next((l for l in self.links if l.is_open), None)
        else:
            link = self._app_link
        sent = link is not None and await self._send(link, frame)
        if sent:
            self._stats.events_sent += 1
        else:
            self._stats.events_dropped += 1
        if ch is None:
            return
        ch.events.append(frame)
        self._note(ch, "->", f"{frame['event']} {_brief(frame.get('payload', {}))}"
                   + ("" if sent else "  (not delivered: no connection)"))
        if frame["event"] == "StasisEnd":
            if sent and self.mode == "per_call" and link is not None:
                self._spawn(self._close_later(link))
            if self.on_call_ended is not None:
                self.on_call_ended(ch)

    def _spawn(self, coro: Coroutine[Any, Any, None]) -> None:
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


def _describe(predicate: Callable[[], Any]) -> str:
    """The source text of a predicate such as ``lambda: ch.ended``, for a time-out message."""
    name = getattr(predicate, "__name__", "")
    if name and name != "<lambda>":
        return f"{name}()"
    try:
        source = inspect.getsource(predicate).strip()
    except (OSError, TypeError):
        return "the predicate to come true"
    at = source.find("lambda")
    text = source[at:] if at >= 0 else source
    while text and (text.count("(") < text.count(")") or text[-1] in ",:"):
        text = text[:-1].rstrip()
    return text
