"""Scriptable stand-ins for the quarlo server, for the module's own tests.

Two peers, both on ``websockets`` and both bound to loopback:

* ``FakeServer`` plays the server's control endpoint for the outbound client
  (``ControlClient``): it checks the bearer token, answers the subprotocol,
  records every frame it receives as exact text and answers commands by rule.
* ``Dialer`` plays the server in per-call-connect mode: it dials an
  application's listener (``ControlServer``) the way the server does for each
  call, pushes "StasisStart" and lets the test read and answer commands.

Every wait is bounded by a time-out; nothing here outlives its test.
"""

from __future__ import annotations

import asyncio
import http
import inspect
import json
import socket
import ssl as _ssl
import struct
from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from websockets.asyncio.client import ClientConnection, connect
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.http11 import Request, Response
from websockets.typing import Subprotocol

from quarlo_sim.protocol import PROTOCOL_VERSION, SUBPROTOCOL

DEFAULT_TOKEN = "secret"
DEFAULT_TIMEOUT = 5.0

Rule = Callable[["Command"], "dict | str | None | Awaitable[dict | str | None]"]


def encode(obj: Any) -> str:
    """Compact JSON text, non-ASCII written as itself."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Command(dict):
    """A command frame as received: the parsed object, plus its exact text in ``raw``."""

    raw: str

    def __init__(self, data: dict, raw: str):
        super().__init__(data)
        self.raw = raw

    @property
    def id(self) -> Any:
        return self.get("id")

    @property
    def verb(self) -> Any:
        return self.get("verb")

    @property
    def module(self) -> Any:
        return self.get("module")

    @property
    def target(self) -> Any:
        return self.get("target")

    @property
    def args(self) -> Any:
        return self.get("args")


def ok(cmd: dict, result: Any = None) -> dict:
    """An ok reply to ``cmd``; ``result`` is left out when ``None``."""
    reply = {"id": cmd.get("id"), "type": "reply", "status": "ok"}
    if result is not None:
        reply["result"] = result
    return reply


def error(cmd: dict, code: str, message: str = "") -> dict:
    """An error reply to ``cmd`` with the given code and message."""
    return {"id": cmd.get("id"), "type": "reply", "status": "error",
            "error": {"code": code, "message": message or code}}


def event(name: str, channel: str | None = None, payload: Any = None, **fields: Any) -> dict:
    """An event frame; ``channel`` and ``payload`` are left out when ``None``."""
    frame: dict[str, Any] = {"type": "event", "event": name}
    if channel is not None:
        frame["channel"] = channel
    frame.update(fields)
    if payload is not None:
        frame["payload"] = payload
    return frame


def stasis_start(channel: str = "ch-000001", *, call_id: str | None = None,
                 sip_call_id: str | None = None, app: str = "demo",
                 payload: Any = None) -> dict:
    """A typical "StasisStart" for ``channel`` (identities derived from it unless given)."""
    suffix = channel.rsplit("-", 1)[-1]
    if payload is None:
        payload = {"from": "sip:+4930555000" + suffix[-2:] + "@carrier.example",
                   "to": "sip:+4989123400@pbx.example",
                   "caller_name": "Test Caller", "direction": "inbound"}
    return event("StasisStart", channel,
                 call_id=call_id if call_id is not None else "call-" + suffix,
                 sip_call_id=sip_call_id if sip_call_id is not None else suffix + "@sip.example",
                 app=app, payload=payload)


def _wire(data: Any) -> str | bytes:
    if isinstance(data, (str, bytes)):
        return data
    return encode(data)


def _parse_command(raw: str) -> Command | None:
    try:
        data = json.loads(raw)
    except ValueError:
        return None
    if isinstance(data, dict) and data.get("type") == "command":
        return Command(data, raw)
    return None


class _Changes:
    """Wakes waiters whenever recorded state changes."""

    def __init__(self) -> None:
        self._event = asyncio.Event()

    def notify(self) -> None:
        self._event.set()
        self._event = asyncio.Event()

    async def wait_for(self, predicate: Callable[[], Any], timeout: float, what: str) -> Any:
        try:
            async with asyncio.timeout(timeout):
                while not (value := predicate()):
                    await self._event.wait()
                return value
        except TimeoutError:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}") from None


# --------------------------------------------------------------------------- outbound


@dataclass
class Upgrade:
    """One upgrade attempt seen by ``FakeServer`` and the status it was given."""

    path: str
    headers: Headers
    status: int = 101

    @property
    def authorization(self) -> str | None:
        values = self.headers.get_all("Authorization")
        return values[0] if values else None

    @property
    def subprotocols(self) -> list[str]:
        return [p.strip() for v in self.headers.get_all("Sec-WebSocket-Protocol")
                for p in v.split(",") if p.strip()]


@dataclass(eq=False)
class PeerConnection:
    """One accepted connection of ``FakeServer``."""

    ws: ServerConnection
    upgrade: Upgrade
    frames: list[str] = field(default_factory=list)
    binary: list[bytes] = field(default_factory=list)
    commands: list[Command] = field(default_factory=list)
    closed: asyncio.Event = field(default_factory=asyncio.Event)

    @property
    def close_code(self) -> int | None:
        return self.ws.close_code

    @property
    def is_open(self) -> bool:
        return not self.closed.is_set()


class FakeServer:
    """The server's control endpoint, scripted by the test.

    Options: ``token`` (``None`` accepts any or no Authorization), ``auth_status``
    (the refusal status for a bad token), ``subprotocol`` (answered on 101; ``None``
    answers none), ``protocol`` and ``app`` (echoed by "hello"; ``app=None`` echoes
    the requested name), ``channels`` (the "resync" list), ``tls`` (a server-side
    ``ssl.SSLContext``: the endpoint speaks wss) and ``url_host`` (the host written
    in ``url``, by default the bound address).

    A rule answers with one frame or with a list of frames sent in that order (a
    reply followed by the events it causes, say).
    """

    def __init__(self, *, token: str | None = DEFAULT_TOKEN, auth_status: int = 401,
                 subprotocol: str | None = SUBPROTOCOL, protocol: int = PROTOCOL_VERSION,
                 app: str | None = None, channels: Iterable[dict] = (),
                 host: str = "127.0.0.1", ping_interval: float | None = None,
                 tls: _ssl.SSLContext | None = None, url_host: str | None = None):
        self.tls = tls
        self.url_host = url_host
        self.token = token
        self.auth_status = auth_status
        self.subprotocol = subprotocol
        self.protocol = protocol
        self.app = app
        self.channels: list[dict] = list(channels)
        self.host = host
        self.ping_interval = ping_interval
        self.rules: dict[str, Rule] = {"hello": self._hello, "resync": self._resync}
        self.default_rule: Rule = lambda cmd: ok(cmd)
        self._upgrades: list[Upgrade] = []
        self._connections: list[PeerConnection] = []
        self._frames: list[str] = []
        self._commands: list[Command] = []
        self._taken: set[int] = set()
        self._refusals: list[tuple[int, str]] = []
        self._pending: dict[ServerConnection, Upgrade] = {}
        self._server: Server | None = None
        self._changes: _Changes | None = None
        self._tasks: set[asyncio.Task] = set()
        self.port = 0

    # ---- lifecycle

    async def start(self) -> "FakeServer":
        self._changes = _Changes()
        self._server = await serve(
            self._handler, self.host, 0, process_request=self._process_request,
            process_response=self._process_response, compression=None,
            ping_interval=self.ping_interval, close_timeout=1, open_timeout=5,
            server_header=None, ssl=self.tls)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._server is not None:
            for conn in self._connections:
                if conn.is_open:
                    conn.ws.transport.abort()
            self._server.close()
            async with asyncio.timeout(DEFAULT_TIMEOUT):
                await self._server.wait_closed()
            self._server = None
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)

    async def __aenter__(self) -> "FakeServer":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    # ---- what was seen

    @property
    def url(self) -> str:
        scheme = "wss" if self.tls is not None else "ws"
        return f"{scheme}://{self.url_host or self.host}:{self.port}/control/ws"

    @property
    def upgrades(self) -> list[Upgrade]:
        return self._upgrades

    @property
    def connections(self) -> list[PeerConnection]:
        return self._connections

    @property
    def frames(self) -> list[str]:
        """Every text frame received, exact text, in arrival order over all connections."""
        return self._frames

    @property
    def commands(self) -> list[Command]:
        return self._commands

    @property
    def connection(self) -> PeerConnection:
        """The most recent accepted connection."""
        if not self._connections:
            raise LookupError("no connection accepted yet")
        return self._connections[-1]

    def forget(self) -> None:
        """Drops what has been recorded so far (frames and commands), for long runs."""
        self._frames.clear()
        self._commands.clear()
        self._taken.clear()
        for conn in self._connections:
            conn.frames.clear()
            conn.binary.clear()
            conn.commands.clear()

    # ---- scripting

    def on(self, verb: str, rule: Rule) -> None:
        """Answer ``verb`` with ``rule(cmd)``: a reply dict, raw text, ``None`` (no reply)
        or an awaitable of one of those (a delayed reply)."""
        self.rules[verb] = rule

    def reply_ok(self, verb: str, result: Any = None) -> None:
        self.on(verb, lambda cmd: ok(cmd, result))

    def reply_error(self, verb: str, code: str, message: str = "") -> None:
        self.on(verb, lambda cmd: error(cmd, code, message))

    def silence(self, verb: str) -> None:
        self.on(verb, lambda cmd: None)

    def refuse_next(self, count: int = 1, status: int = 503, body: str = "",
                    headers: Iterable[tuple[str, str]] = ()) -> None:
        """Answer the next ``count`` upgrades with ``status`` (and ``headers``) instead of 101."""
        self._refusals.extend([(status, body, tuple(headers))] * count)

    async def send(self, data: Any, conn: PeerConnection | None = None) -> None:
        """Send a dict (as JSON), text or bytes (binary frame) on ``conn`` or the current one."""
        await (conn or self.connection).ws.send(_wire(data))

    async def push_event(self, name: str, channel: str | None = None, payload: Any = None,
                         **fields: Any) -> None:
        await self.send(event(name, channel, payload, **fields))

    async def push_stasis_start(self, channel: str = "ch-000001", **kw: Any) -> None:
        await self.send(stasis_start(channel, **kw))

    async def close(self, code: int = 1000, reason: str = "", conn: PeerConnection | None = None) -> None:
        """Close the connection with a Close frame and wait for it to end."""
        conn = conn or self.connection
        await conn.ws.close(code, reason)
        async with asyncio.timeout(DEFAULT_TIMEOUT):
            await conn.closed.wait()

    def drop(self, conn: PeerConnection | None = None) -> None:
        """End the connection abruptly: no Close frame, the TCP transport is aborted."""
        (conn or self.connection).ws.transport.abort()

    def reset(self, conn: PeerConnection | None = None) -> None:
        """End the connection with a TCP reset (RST), as a crashed host's kernel would."""
        reset_transport((conn or self.connection).ws.transport)

    async def wait_for(self, predicate: Callable[[], Any], timeout: float = DEFAULT_TIMEOUT) -> Any:
        """Wait until ``predicate()`` is true (re-checked on every frame and connection change)."""
        assert self._changes is not None, "server not started"
        return await self._changes.wait_for(predicate, timeout, getattr(predicate, "__name__", "condition"))

    async def wait_connections(self, count: int = 1, timeout: float = DEFAULT_TIMEOUT) -> PeerConnection:
        await self.wait_for(lambda: len(self._connections) >= count, timeout)
        return self._connections[count - 1]

    async def next_command(self, verb: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> Command:
        """The earliest command (of ``verb`` when given) not yet returned by this method."""
        def find() -> int | None:
            for i, cmd in enumerate(self._commands):
                if i not in self._taken and (verb is None or cmd.get("verb") == verb):
                    return i
            return None
        assert self._changes is not None, "server not started"
        await self._changes.wait_for(lambda: find() is not None, timeout, f"command {verb or '(any)'}")
        index = find()
        assert index is not None
        self._taken.add(index)
        return self._commands[index]

    # ---- default rules

    def _hello(self, cmd: Command) -> dict:
        args = cmd.args if isinstance(cmd.args, dict) else {}
        app = self.app if self.app is not None else args.get("app", "")
        return ok(cmd, {"app": app, "protocol": self.protocol, "subprotocol": SUBPROTOCOL})

    def _resync(self, cmd: Command) -> dict:
        return ok(cmd, {"channels": list(self.channels)})

    # ---- websockets callbacks

    def _process_request(self, ws: ServerConnection, request: Request) -> Response | None:
        upgrade = Upgrade(request.path, request.headers)
        self._upgrades.append(upgrade)
        refusal: tuple[int, str, tuple] | None = None
        if self._refusals:
            refusal = self._refusals.pop(0)
        elif self.token is not None and upgrade.authorization != "Bearer " + self.token:
            refusal = (self.auth_status, "unauthorized", ())
        self._changes_notify()
        if refusal is None:
            self._pending[ws] = upgrade
            return None
        status, body, headers = refusal
        upgrade.status = status
        return _plain_response(status, body, headers)

    def _process_response(self, ws: ServerConnection, request: Request, response: Response) -> None:
        if response.status_code != 101:
            return
        if "Sec-WebSocket-Protocol" in response.headers:
            del response.headers["Sec-WebSocket-Protocol"]
        if self.subprotocol is not None:
            response.headers["Sec-WebSocket-Protocol"] = self.subprotocol

    async def _handler(self, ws: ServerConnection) -> None:
        conn = PeerConnection(ws, self._pending.pop(ws))
        self._connections.append(conn)
        self._changes_notify()
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    conn.binary.append(message)
                else:
                    conn.frames.append(message)
                    self._frames.append(message)
                    cmd = _parse_command(message)
                    if cmd is not None:
                        conn.commands.append(cmd)
                        self._commands.append(cmd)
                        await self._answer(conn, cmd)
                self._changes_notify()
        except ConnectionClosed:
            pass
        finally:
            conn.closed.set()
            self._changes_notify()

    async def _answer(self, conn: PeerConnection, cmd: Command) -> None:
        rule = self.rules.get(str(cmd.get("verb")), self.default_rule)
        reply = rule(cmd)
        if inspect.isawaitable(reply):
            task = asyncio.get_running_loop().create_task(self._answer_later(conn, reply))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
            return
        await self._send_reply(conn, reply)

    async def _answer_later(self, conn: PeerConnection, pending: Awaitable) -> None:
        await self._send_reply(conn, await pending)

    async def _send_reply(self, conn: PeerConnection, reply: Any) -> None:
        if reply is None:
            return
        try:
            for frame in reply if isinstance(reply, list) else [reply]:
                await conn.ws.send(_wire(frame))
        except ConnectionClosed:
            pass

    def _changes_notify(self) -> None:
        if self._changes is not None:
            self._changes.notify()


def _plain_response(status: int, body: str | bytes, extra: Iterable[tuple[str, str]] = ()) -> Response:
    data = body.encode() if isinstance(body, str) else bytes(body)
    try:
        phrase = http.HTTPStatus(status).phrase
    except ValueError:
        phrase = "Status"
    headers = Headers([("Content-Length", str(len(data))), ("Connection", "close"), *extra])
    if data:
        headers["Content-Type"] = "text/plain; charset=utf-8"
    return Response(status, phrase, headers, data)


# --------------------------------------------------------------------------- per-call-connect


def _any_subprotocol(headers: Headers) -> str | None:
    values = headers.get_all("Sec-WebSocket-Protocol")
    return values[0] if values else None


class _ObservingConnection(ClientConnection):
    """A client connection that accepts whatever subprotocol the listener answers,
    so a test can check the answer itself."""

    def __init__(self, protocol: Any, **kwargs: Any):
        protocol.process_subprotocol = _any_subprotocol
        super().__init__(protocol, **kwargs)


class DialedConnection:
    """One dial of ``Dialer``: the upgrade's outcome and, when accepted, the call's connection."""

    def __init__(self, ws: ClientConnection | None, status: int, headers: Headers, body: bytes):
        self.ws = ws
        self.status = status
        self.headers = headers
        self.body = body
        self.frames: list[str] = []
        self._next_command = 0

    @property
    def accepted(self) -> bool:
        return self.ws is not None

    @property
    def subprotocol(self) -> str | None:
        values = self.headers.get_all("Sec-WebSocket-Protocol")
        return values[0] if values else None

    def _require(self) -> ClientConnection:
        if self.ws is None:
            raise RuntimeError(f"upgrade was refused with {self.status}: {self.body!r}")
        return self.ws

    async def send(self, data: Any) -> None:
        """Send a dict (as JSON), text, or bytes (binary frame)."""
        await self._require().send(_wire(data))

    async def send_stasis_start(self, channel: str = "ch-000001", **kw: Any) -> dict:
        frame = stasis_start(channel, **kw)
        await self.send(frame)
        return frame

    async def send_event(self, name: str, channel: str | None = None, payload: Any = None,
                         **fields: Any) -> None:
        await self.send(event(name, channel, payload, **fields))

    async def next_frame(self, timeout: float = DEFAULT_TIMEOUT) -> str | bytes:
        ws = self._require()
        async with asyncio.timeout(timeout):
            message = await ws.recv()
        if isinstance(message, str):
            self.frames.append(message)
        return message

    async def next_command(self, timeout: float = DEFAULT_TIMEOUT) -> Command:
        """The next text frame, parsed; fails if it is not a command frame."""
        message = await self.next_frame(timeout)
        cmd = _parse_command(message) if isinstance(message, str) else None
        if cmd is None:
            raise AssertionError(f"expected a command frame, got {message!r}")
        return cmd

    async def reply(self, cmd: dict, result: Any = None) -> None:
        await self.send(ok(cmd, result))

    async def reply_error(self, cmd: dict, code: str, message: str = "") -> None:
        await self.send(error(cmd, code, message))

    async def close(self, code: int = 1000, reason: str = "") -> None:
        if self.ws is not None:
            await self.ws.close(code, reason)

    def drop(self) -> None:
        if self.ws is not None:
            self.ws.transport.abort()

    async def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        async with asyncio.timeout(timeout):
            await self._require().wait_closed()


class Dialer:
    """Dials an application's listener the way the server does for one call."""

    @classmethod
    async def dial(cls, url: str, *, token: str | None = DEFAULT_TOKEN,
                   authorization: str | None = None,
                   subprotocols: Iterable[str] | None = (SUBPROTOCOL,),
                   headers: Iterable[tuple[str, str]] = (),
                   timeout: float = DEFAULT_TIMEOUT) -> DialedConnection:
        """Upgrade with "Authorization: Bearer <token>" (``authorization`` replaces the
        whole value; ``token=None`` with no override sends no header). A refused
        upgrade is returned too, with its status, headers and body."""
        extra: list[tuple[str, str]] = []
        if authorization is not None:
            extra.append(("Authorization", authorization))
        elif token is not None:
            extra.append(("Authorization", "Bearer " + token))
        extra.extend(headers)
        try:
            ws = await connect(url, additional_headers=extra,
                               subprotocols=[Subprotocol(p) for p in subprotocols] if subprotocols is not None else None,
                               compression=None, proxy=None, ping_interval=None,
                               open_timeout=timeout, close_timeout=1,
                               user_agent_header=None, create_connection=_ObservingConnection)
        except InvalidStatus as exc:
            response = exc.response
            return DialedConnection(None, response.status_code, response.headers, bytes(response.body))
        assert ws.response is not None
        return DialedConnection(ws, ws.response.status_code, ws.response.headers, bytes(ws.response.body))


# --------------------------------------------------------------------------- transport faults


def reset_transport(transport: asyncio.BaseTransport) -> None:
    """Abort ``transport`` with a TCP reset (RST) instead of an orderly FIN."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


def frame_header(length: int, *, opcode: int = 0x1, fin: bool = True, mask: bool = False) -> bytes:
    """The header of one WebSocket frame announcing ``length`` payload bytes (RFC 6455, 5.2).
    A masked header (client to server) ends with an all-zero masking key."""
    first = (0x80 if fin else 0) | opcode
    flag = 0x80 if mask else 0
    if length < 126:
        head = struct.pack("!BB", first, flag | length)
    elif length < 1 << 16:
        head = struct.pack("!BBH", first, flag | 126, length)
    else:
        head = struct.pack("!BBQ", first, flag | 127, length)
    return head + (b"\0\0\0\0" if mask else b"")


async def read_nothing_but_keep_sending(ws: ServerConnection | ClientConnection, how: str,
                                        every: float = 0.1) -> None:
    """Makes ``ws`` (either end) a peer that reads nothing yet keeps sending, every ``every``
    seconds: "pongs" an unsolicited pong (the pings it is sent go unread, so unanswered),
    "trickle" one more byte of a 1 MiB text message it never finishes. Runs until cancelled
    or until the connection fails."""
    transport = ws.transport
    transport.pause_reading()
    masked = isinstance(ws, ClientConnection)
    try:
        if how == "trickle":
            transport.write(frame_header(1 << 20, mask=masked))
        elif how != "pongs":
            raise ValueError(f"unknown way {how!r}")
        while not transport.is_closing():
            if how == "pongs":
                await ws.pong(b"still here")
            else:
                transport.write(b"x")
            await asyncio.sleep(every)
    except (ConnectionClosed, ConnectionError):
        pass


@dataclass
class _Forwarding:
    pipes: list[asyncio.Future]
    frozen: bool = False


class TcpGate:
    """A loopback TCP front for a peer, to script what happens to each connection.

    Each accepted connection meets the next scripted fate, then ``default``:
    "forward" (piped both ways to ``target_port``), "reset" (a TCP reset at once),
    "eof" (closed at once, nothing written), "garbage" (a line that is not HTTP, then
    closed), "endless headers" (a 101 status line followed by header lines without end,
    4 MiB of them, while the other side keeps reading) or "silent" (held open; nothing
    read or written until the gate stops). ``freeze()`` turns the connections forwarded
    so far into silent ones.
    """

    def __init__(self, target_port: int | None = None, *, default: str = "forward",
                 host: str = "127.0.0.1"):
        self.target_port = target_port
        self.default = default
        self.host = host
        self.port = 0
        self.fates: list[str] = []  # applied, in order of acceptance
        self._script: list[str] = []
        self._server: asyncio.Server | None = None
        self._transports: set[asyncio.BaseTransport] = set()
        self._tasks: set[asyncio.Task] = set()
        self._forwarding: list[_Forwarding] = []
        self._changes = _Changes()

    def script(self, *fates: str) -> None:
        self._script.extend(fates)

    def url(self, path: str = "/control/ws") -> str:
        return f"ws://{self.host}:{self.port}{path}"

    def freeze(self) -> None:
        """The connections forwarded so far stop moving data, either way, and stay open until
        the gate stops: a peer that hangs without closing its TCP connection. Their sockets
        soon stop taking data too (a peer that no longer reads). Later connections are
        forwarded as usual."""
        for forwarding in self._forwarding:
            forwarding.frozen = True
            for pipe in forwarding.pipes:
                pipe.cancel()
        self._forwarding.clear()

    async def start(self) -> "TcpGate":
        self._server = await asyncio.start_server(self._accept, self.host, 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._server is None:
            return
        self._server.close()
        for transport in list(self._transports):
            transport.abort()
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        async with asyncio.timeout(DEFAULT_TIMEOUT):
            await self._server.wait_closed()
        self._server = None

    async def __aenter__(self) -> "TcpGate":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    async def wait_accepted(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> None:
        await self._changes.wait_for(lambda: len(self.fates) >= count, timeout, f"{count} connections")

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._tasks.add(task)
        self._transports.add(writer.transport)
        fate = self._script.pop(0) if self._script else self.default
        self.fates.append(fate)
        self._changes.notify()
        try:
            if fate == "reset":
                reset_transport(writer.transport)
            elif fate == "eof":
                writer.transport.abort()
            elif fate == "garbage":
                writer.write(b"SSH-2.0-not-http\r\n\r\n")
                await writer.drain()
                writer.close()
            elif fate == "endless headers":
                writer.write(b"HTTP/1.1 101 Switching Protocols\r\n")
                line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
                for _ in range(4096):
                    writer.write(line)
                    await writer.drain()
            elif fate == "silent":
                await asyncio.Event().wait()
            elif fate == "forward":
                await self._forward(reader, writer)
            else:
                raise ValueError(f"unknown fate {fate!r}")
        except (asyncio.CancelledError, ConnectionError):
            pass
        finally:
            writer.transport.abort()
            self._transports.discard(writer.transport)
            self._tasks.discard(task)

    async def _forward(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        assert self.target_port is not None, "a forwarding gate needs a target"
        up_reader, up_writer = await asyncio.open_connection(self.host, self.target_port)
        self._transports.add(up_writer.transport)

        async def pipe(src: asyncio.StreamReader, dst: asyncio.StreamWriter) -> None:
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except ConnectionError:
                pass

        try:
            # Either side ending ends both.
            pipes = [asyncio.ensure_future(pipe(reader, up_writer)), asyncio.ensure_future(pipe(up_reader, writer))]
            forwarding = _Forwarding(pipes)
            self._forwarding.append(forwarding)
            try:
                await asyncio.wait(pipes, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for p in pipes:
                    p.cancel()
                await asyncio.gather(*pipes, return_exceptions=True)
                if forwarding in self._forwarding:
                    self._forwarding.remove(forwarding)
            if forwarding.frozen:
                await asyncio.Event().wait()  # held open, silent, until the gate stops
        finally:
            up_writer.transport.abort()
            self._transports.discard(up_writer.transport)
