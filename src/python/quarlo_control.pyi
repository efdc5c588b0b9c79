"""Control of telephone calls on a quarlo SIP server from asyncio.

``ControlClient`` dials the server and carries every call of an application over one
connection; ``ControlServer`` listens for the server to dial it once per call. Either hands
each call to its ``on_call`` handler as a ``Call``.

Every method documented as returning an ``asyncio.Future`` is a plain method, not an
``async def``: it checks its arguments when called (raising ``TypeError``, ``OverflowError`` or
``ValueError`` at once, with nothing sent), starts the operation at once and returns a future
bound to the running event loop of the calling thread. Awaiting the future gives the result,
or raises ``ControlError`` for a refusal by the server or a failed connection. Calling one with
no running event loop raises ``RuntimeError``.

``call.sync`` and ``client.sync`` are the blocking forms of the same methods, for plain handlers
and other threads without an event loop: each returns the result, or raises the exception,
that awaiting the future would.

``enable_logging()`` sends the module's log records to the standard ``logging`` module, all
under the logger "quarlo_control_client".
"""

import asyncio
from collections.abc import AsyncIterator, Buffer, Callable, Iterator, Sequence
from typing import Any, Literal, NoReturn, NotRequired, Self, TypedDict, final, overload, type_check_only

__all__ = [
    "ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final", "transfer_outcome",
    "CallSync", "ClientSync", "ReplyTimeoutError", "ControlConnectionError", "UpgradeRefusedError",
    "enable_logging", "disable_logging",
]

__version__: str
"""The version of the installed package (``importlib.metadata.version("quarlo-control")``)."""

# ---- Argument and result shapes (for type checking only: not attributes of the module) ------

@type_check_only
class DialTarget(TypedDict, total=False):
    """One target of ``Call.dial``: exactly one of ``uri`` (dialled as written) and ``aor``
    (forked to every contact registered there, each over its own flow). A key holding ``None``
    counts as absent; ``next_hop`` does not go with ``aor``."""

    uri: str | None
    aor: str | None
    next_hop: str | None
    to: str | None
    headers: dict[str, str] | None

@type_check_only
class RouteTarget(TypedDict, total=False):
    """One target of ``Call.route`` given as a dict; a bare URI ``str`` is the short form."""

    uri: str  # required at run time
    next_hop: str | None
    headers: dict[str, str] | None
    timeout: int | None
    reroute_after_progress: bool | None

@type_check_only
class SessionTimer(TypedDict, total=False):
    """The ``session_timer`` of ``ControlClient.originate``; a part left out is left to the
    server's configuration. ``refresher`` is "uac", "uas" or "b2bua" in any letter case."""

    expires: int
    min_se: int
    refresher: str

@type_check_only
class DialBranch(TypedDict):
    """One branch (one ringing leg) of a dial or an originate to an address-of-record."""

    leg_id: str
    leg_sip_call_id: str
    target: str
    aor: NotRequired[str]

# Events, typed by kind. Comparing ``event["kind"]`` with a name narrows the event to that kind's
# shape: after ``if event["kind"] == "ChannelDtmfReceived":``, ``event["payload"]["digit"]`` is a str.

@type_check_only
class DtmfPayload(TypedDict):
    """The payload of "ChannelDtmfReceived": the digit the caller pressed."""

    digit: str

@type_check_only
class DtmfEvent(TypedDict):
    """A DTMF digit arrived on the call."""

    kind: Literal["ChannelDtmfReceived"]
    payload: DtmfPayload

@type_check_only
class RecordingStartedPayload(TypedDict):
    """The payload of "RecordingStarted"."""

    recording_id: str
    """What ``Call.record_start`` returned."""

@type_check_only
class RecordingStartedEvent(TypedDict):
    """A recording started."""

    kind: Literal["RecordingStarted"]
    payload: RecordingStartedPayload

@type_check_only
class RecordingFinishedPayload(TypedDict):
    """The payload of "RecordingFinished": the file is complete once this event has come."""

    recording_id: str
    path: str
    reason: str

@type_check_only
class RecordingFinishedEvent(TypedDict):
    """A recording ended."""

    kind: Literal["RecordingFinished"]
    payload: RecordingFinishedPayload

@type_check_only
class DialBranchEvent(TypedDict):
    """A branch of ``Call.dial`` (or of an originate to an address-of-record) was created
    ("DialBranch"), answered ("DialAnswered") or failed ("DialBranchFailed")."""

    kind: Literal["DialBranch", "DialAnswered", "DialBranchFailed"]
    payload: DialBranch

@type_check_only
class TransferVerdict(TypedDict):
    """The payload of a transfer verdict, as ``transfer_outcome`` returns it."""

    stage: str
    refer_to: str
    status: int
    reason: str
    attempt: int

@type_check_only
class TransferEvent(TypedDict):
    """A transfer started by ``Call.refer`` or ``Call.transfer`` moved on ("TransferProgress"),
    succeeded ("TransferCompleted") or failed ("TransferFailed"); ``is_transfer_final`` tells
    the last two."""

    kind: Literal["TransferProgress", "TransferCompleted", "TransferFailed"]
    payload: TransferVerdict

@type_check_only
class OtherEvent(TypedDict):
    """Every other event of a call, with its payload as the server sent it (a dict, or None
    for an event sent without one). An event whose name this module does not know (a newer
    server's) comes in this shape too; the types list the names they know, so test for such
    a name on the kind read as a str: ``kind: str = event["kind"]``."""

    kind: Literal[
        "StasisEnd", "ChannelStateChange", "ChannelHangupRequest", "PlayStarted", "PlayFinished",
        "TransferRequested", "TransferTimedOut", "ChannelBridged", "BridgeFailed", "ChannelUnbridged",
        "PeerReplaced", "ReplaceFailed", "WsTeeStarted", "WsTeeEnded", "WsBridgeStarted",
        "WsBridgeEnded", "MediaStarted", "MediaSummary", "DialFailed",
    ]
    payload: Any

type Event = DtmfEvent | RecordingStartedEvent | RecordingFinishedEvent | DialBranchEvent | TransferEvent | OtherEvent
"""One event of a call, as ``Call.next_event``, ``Call.wait_event`` and ``Call.events`` (and
their blocking forms in ``CallSync``) give it: ``{"kind": name, "payload": ...}``, typed by its
kind."""

@type_check_only
class DialResult(TypedDict):
    """What ``Call.dial`` resolves to. The last five keys are present only in the reply to a
    bridging dial (``on_answer="bridge"``)."""

    channel: str
    targets: int | None
    strategy: str | None
    timeout: int | None
    on_answer: NotRequired[str]
    group_id: NotRequired[str | None]
    total_timeout: NotRequired[int | None]
    ringback: NotRequired[bool | str | None]
    branches: NotRequired[list[DialBranch]]

@type_check_only
class Recording(TypedDict):
    """What ``Call.record_start`` resolves to."""

    channel: str
    recording_id: str | None

@type_check_only
class Originated(TypedDict):
    """What ``ControlClient.originate`` resolves to for a call to a URI (``to=``)."""

    channel: str
    call_id: str | None
    sip_call_id: str | None

@type_check_only
class OriginatedGroup(TypedDict):
    """What ``ControlClient.originate`` resolves to for a call to an address-of-record
    (``aor=``): one branch per registered phone."""

    channel: str
    group_id: str | None
    aor: str | None
    strategy: str | None
    total_timeout: int | None
    branches: list[DialBranch]

type ConnectionState = Literal["disconnected", "connected", "reconnecting", "closed"]

@type_check_only
class ConnectionChange(TypedDict):
    """One change of a ``ControlClient``'s connection, as ``on_connection_change`` handlers get
    it. ``event`` is what happened; ``state`` is the client's state after it. ``reason`` is set for
    "lost" (why the connection ended) and "reconnecting" (why the client has no connection: the
    loss, or the last attempt's failure); ``attempt`` (from 1 since the loss) for "reconnecting"
    and "connected"; ``delay`` (seconds before the attempt starts) for "reconnecting"; ``calls``
    (the calls re-attached) for "resynced". Every other key holds None."""

    event: Literal["connected", "lost", "reconnecting", "resynced", "closed"]
    state: ConnectionState
    reason: str | None
    attempt: int | None
    delay: float | None
    calls: int | None

@type_check_only
class EventsDropped(TypedDict):
    """Event frames dropped, by why: for a channel with no live call here; for a call whose
    every ``Call`` object was gone; an application event that no handler took, a new call
    beyond the 1024 held for want of a handler, or a held call whose connection ended for good
    first; a frame that could not be read."""

    unknown_channel: int
    call_gone: int
    no_handler: int
    malformed: int

@type_check_only
class ServerStats(TypedDict):
    """What ``ControlServer.stats`` returns: counters since the object was made (zeros before
    its first connection), except ``live_calls`` (now) and ``deepest_event_queue`` (the most
    events ever waiting at once in one call's queue). ``replies_rejected`` counts rejections by
    the server's error code ("not_found", ...), holding only the codes seen."""

    commands_sent: int
    replies_ok: int
    replies_rejected: dict[str, int]
    replies_timed_out: int
    commands_failed: int
    events_delivered: int
    events_dropped: EventsDropped
    live_calls: int
    deepest_event_queue: int

@type_check_only
class ClientStats(ServerStats):
    """What ``ControlClient.stats`` returns: the server's counters and the reconnections made
    by run()."""

    reconnects: int

# ---- The module ----------------------------------------------------------------------------

class ControlError(Exception):
    """Raised when a control command is rejected (carrying a stable `.code`) or the connection fails."""

    code: str | None
    """The server's error code ("not_found", "invalid_state", ...) when it rejected a command;
    None for every other failure. Not set at all on an error raised because the interpreter was
    shutting down."""

    status: int | None
    """The HTTP status with which the server refused the connection's upgrade (401, 403, 503,
    ...); None for every other failure. Set together with `code`: not set at all on an error
    raised because the interpreter was shutting down."""

class ReplyTimeoutError(ControlError, TimeoutError):
    """No reply came within the reply time-out. Also a TimeoutError."""

class ControlConnectionError(ControlError, ConnectionError):
    """The control connection is closed, or the WebSocket or transport layer failed. Also a
    ConnectionError."""

class UpgradeRefusedError(ControlError):
    """The server refused the WebSocket upgrade; `status` holds its HTTP status."""

    status: int | None

@final
class ControlClient:
    """An outbound control connection to the server, carrying every call parked under
    the application name.

        client = ControlClient("demo", "secret", url="ws://127.0.0.1:9090/control/ws")

        @client.on_call
        async def handle(call):
            await call.answer()

        await client.run()
    """

    def __new__(
        cls,
        app: str,
        token: str,
        url: str | None = None,
        protocol: int = 1,
        reply_timeout_ms: int = 10000,
        reconnect_backoff_ms: int = 1000,
        *,
        ping_interval_ms: int = 20000,
        ping_timeout_ms: int = 20000,
        max_queued_bytes: int = 16777216,
    ) -> Self:
        """Stores the configuration; touches no network and needs no event loop. `url`
        defaults to "ws://127.0.0.1:9090/control/ws". Keepalive: a WebSocket ping every
        `ping_interval_ms`; the connection counts as lost (and run() reconnects) when the pong
        answering a ping has not come within `ping_timeout_ms`, or when the server has taken
        none of what waits for it for as long; 0 turns either off. At most `max_queued_bytes`
        (at least 1) of commands wait to be written; a command beyond fails at once with
        ControlConnectionError."""

    def connect(self) -> asyncio.Future[None]:
        """Connects and greets the server, unless already connected."""

    def command(
        self, verb: str, module: str | None = None, target: object = None, args: object = None
    ) -> asyncio.Future[Any]:
        """Sends a raw command and returns the reply's result."""

    def describe(self) -> asyncio.Future[Any]:
        """Returns the server's description of its registered adapters."""

    def run(self) -> asyncio.Future[None]:
        """Connects if needed, then keeps the connection alive and dispatches calls and
        application events to the handlers registered when run() was called, until
        shutdown() or close()."""

    @overload
    def originate(
        self,
        channel: str,
        to: str,
        *,
        aor: None = None,
        strategy: None = None,
        total_timeout: None = None,
        media: bool = False,
        profile: str | None = None,
        ws_uri: str | None = None,
        sdp: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        to_display: str | None = None,
        next_hop: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        on_lost: str | None = None,
        vars: dict[str, str] | None = None,
        session_timer: SessionTimer | None = None,
    ) -> asyncio.Future[Originated]:
        """Places an outbound call under the channel id `channel`, to the URI `to` or to every
        phone registered at the address-of-record `aor`, and returns a dict describing the
        new channel as soon as the INVITE is on the wire; the answer, a failure or the ring
        time-out arrive later as events on the channel. Needs one media plan: media=True
        (the server anchors the leg), sdp=... or body=....

            leg = await client.originate("out-1", aor="sip:alice@example.com",
                                         strategy="parallel", media=True)
        """

    @overload
    def originate(
        self,
        channel: str,
        to: None = None,
        *,
        aor: str,
        strategy: str | None = None,
        total_timeout: int | None = None,
        media: bool = False,
        profile: str | None = None,
        ws_uri: str | None = None,
        sdp: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        to_display: str | None = None,
        next_hop: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        on_lost: str | None = None,
        vars: dict[str, str] | None = None,
        session_timer: SessionTimer | None = None,
    ) -> asyncio.Future[OriginatedGroup]: ...
    def shutdown(self) -> None:
        """Stops the client: run() returns and the connection is closed."""

    def close(self) -> None:
        """Stops dispatching to the handlers, stops the client and drops the handlers.
        Call it (or use `async with`) before the interpreter exits."""

    def on_call[H: Callable[[Call], object]](self, handler: H) -> H:
        """Registers handler(call) for new calls; returns handler, so it works as a
        decorator. Takes effect at the next run()."""

    def on_app_event[H: Callable[[str, Any], object]](self, handler: H) -> H:
        """Registers handler(event, payload) for application events; returns handler.
        Takes effect at the next run()."""

    def on_connection_change[H: Callable[[ConnectionChange], object]](self, handler: H) -> H:
        """Registers handler(change) for changes of the connection; returns handler.
        Takes effect at the next run(). It is called on the event loop, in order."""

    @property
    def sync(self) -> ClientSync:
        """The blocking face of this client (a ClientSync): connect, command, describe and
        originate, each returning its result instead of an awaitable."""

    @property
    def state(self) -> ConnectionState:
        """The connection's state: "disconnected", "connected", "reconnecting" or "closed"."""

    def stats(self) -> ClientStats:
        """Returns the client's counters as a dict."""

    def __aenter__(self) -> asyncio.Future[Self]:
        """Returns the client itself."""

    def __aexit__(self, *args: object) -> asyncio.Future[Literal[False]]:
        """Closes the client; exceptions propagate."""

@final
class ControlServer:
    """A listener the server dials once per call (per-call-connect mode).

        server = ControlServer("demo", "secret", bind="127.0.0.1:8790")

        @server.on_call
        async def handle(call):
            await call.answer()

        await server.serve()
    """

    def __new__(
        cls,
        app: str,
        token: str,
        bind: str | None = None,
        reply_timeout_ms: int = 10000,
        *,
        ping_interval_ms: int = 20000,
        ping_timeout_ms: int = 20000,
        max_queued_bytes: int = 16777216,
    ) -> Self:
        """Stores the configuration; binds nothing. `bind` is an "ip:port" address and
        defaults to "0.0.0.0:8790"; one that does not parse raises ValueError. Keepalive of
        each accepted connection: a WebSocket ping every `ping_interval_ms`; the connection
        counts as lost (and its call ends) when the pong answering a ping has not come within
        `ping_timeout_ms`, or when the dialer has taken none of what waits for it for as long;
        0 turns either off. At most `max_queued_bytes` (at least 1) of commands wait to be
        written on a connection; a command beyond fails at once with
        ControlConnectionError."""

    def bind(self) -> asyncio.Future[str]:
        """Binds the listener, unless already bound; returns the bound address."""

    def serve(self) -> asyncio.Future[NoReturn]:
        """Binds if needed, then accepts the server's per-call connections and dispatches each
        call to the handler registered when serve() was called. Runs until the listener fails
        (raising ControlError) or the awaitable is cancelled."""

    def run(self) -> asyncio.Future[NoReturn]:
        """The same as serve()."""

    def close(self) -> None:
        """Stops dispatching accepted calls to Python and drops the handler. The listener
        stays bound; a running serve() keeps accepting until it is cancelled."""

    def on_call[H: Callable[[Call], object]](self, handler: H) -> H:
        """Registers handler(call) for new calls; returns handler, so it works as a
        decorator. Takes effect at the next serve()."""

    @property
    def local_addr(self) -> str | None:
        """The bound address as a str, or None before the first bind."""

    def stats(self) -> ServerStats:
        """Returns the server's counters as a dict."""

    def __aenter__(self) -> asyncio.Future[Self]:
        """Returns the server itself."""

    def __aexit__(self, *args: object) -> asyncio.Future[Literal[False]]:
        """Closes the server; exceptions propagate."""

@final
class Call:
    """A handed-over SIP call. Async methods return awaitables; call.sync has their blocking forms.

    Instances come only from the on_call handlers; the class cannot be instantiated.
    """

    # ---- identity

    @property
    def channel_id(self) -> str:
        """The control-plane channel id: what every verb of this call addresses."""

    @property
    def call_id(self) -> str | None:
        """The control-plane call id, or None."""

    @property
    def sip_call_id(self) -> str | None:
        """The SIP Call-ID of the A-leg, or None."""

    @property
    def app(self) -> str | None:
        """The application the server handed the call to, or None."""

    @property
    def payload(self) -> Any:
        """What the call arrived with, converted anew on every read."""

    @property
    def is_reattached(self) -> bool:
        """True for a call re-attached after a reconnect rather than announced by StasisStart."""

    @property
    def end_reason(self) -> Literal["hangup", "replaced", "connection_lost", "closed"] | None:
        """None while events may still come; then why they stopped: "hangup" (the call's end
        arrived), "replaced" (a re-attached handle carries the call on after a reconnect),
        "connection_lost" (the connection ended and no reconnect brought the call back) or
        "closed" (the application closed the client)."""

    @property
    def sync(self) -> CallSync:
        """The blocking face of this call: the same methods, each returning its result
        instead of an awaitable, for plain handlers and other threads without an event
        loop."""

    # ---- events and basic verbs

    def next_event(self) -> asyncio.Future[Event | None]:
        """Awaits the next event of this call: a dict {"kind": name, "payload": ...},
        or None once the call has ended and its events are all read. A task cancelled
        after the future took its event loses nothing: the event goes back first in
        the queue for the next reader (the same for wait_event() and events())."""

    def wait_event(self, timeout: float | None = None) -> asyncio.Future[Event | None]:
        """Awaits the next event of this call like next_event(), for at most `timeout`
        seconds (None: no limit). Raises TimeoutError when none came in time; the
        event that comes later stays queued for the next reader, never lost.

            event = await call.wait_event(5)   # TimeoutError after 5 s"""

    def events(self) -> AsyncIterator[Event]:
        """An async iterator over this call's events, ending once the call has ended and
        its events are all read:

            async for event in call.events():
                ..."""

    def command(self, verb: str, args: object = None) -> asyncio.Future[Any]:
        """Sends an arbitrary verb with arguments to this call and returns the reply's
        result object."""

    def answer(self) -> asyncio.Future[None]:
        """Answers the call ("200 OK")."""

    def answer_with(
        self, code: int, reason: str | None = None, body: str | None = None, content_type: str | None = None
    ) -> asyncio.Future[None]:
        """Answers the call with the given status code, and optionally a reason phrase and a body
        of the given content type."""

    def answer_anchored(self, profile: str | None = None, ws_uri: str | None = None) -> asyncio.Future[None]:
        """Answers the parked A-leg and anchors its media to the media engine in one act.

        profile names a media profile; ws_uri overrides that profile's WebSocket bridge
        URI for this call and may hold the templates {call_id}, {from_tag}, {from_user}
        and {to_user} ({call_id} is the SIP Call-ID)."""

    def ring(self, reason: str | None = None) -> asyncio.Future[None]:
        """Sends "180 Ringing": alerting only, no early media."""

    def progress(self) -> asyncio.Future[None]:
        """Sends a provisional progress response."""

    def reject(self, code: int, reason: str | None = None) -> asyncio.Future[None]:
        """Rejects the call with a final response code."""

    def hangup(self, reason: str | None = None) -> asyncio.Future[None]:
        """Hangs the call up."""

    def drop(self, reason: str | None = None, *, ban: bool = False) -> asyncio.Future[None]:
        """Abandons an unanswered call with nothing on the wire: no final response, no
        CANCEL.

        reason is for the server's records; ban=True also scores the caller's source
        address toward the server's automatic ban. An answered call fails with
        "invalid_state", an ended one with "not_found"."""

    def hold(self) -> asyncio.Future[None]:
        """Silences the call's media in both directions on the media engine, without any
        SIP signalling. Fails with "invalid_state" on a call the engine only relays."""

    def unhold(self) -> asyncio.Future[None]:
        """Restores the call's media after hold()."""

    def get_var(self, key: str) -> asyncio.Future[str | None]:
        """Reads a channel variable; None when it is not set."""

    def set_var(self, key: str, value: str) -> asyncio.Future[None]:
        """Sets a channel variable."""

    def get_header(self, name: str) -> asyncio.Future[str | None]:
        """Reads a header of the stored A-leg INVITE; None when it is absent."""

    def set_header(self, name: str, value: str) -> asyncio.Future[None]:
        """Sets a header on the stored A-leg INVITE."""

    def remove_header(self, name: str) -> asyncio.Future[None]:
        """Removes a header from the stored A-leg INVITE."""

    # ---- dialing, routing and bridging

    def dial(
        self,
        targets: Sequence[DialTarget],
        strategy: str | None = None,
        timeout: int | None = None,
        headers: dict[str, str] | None = None,
        profile: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        on_answer: Literal["connect", "bridge"] | None = None,
        ringback: bool | str | None = None,
    ) -> asyncio.Future[DialResult]:
        """Rings one or more B-legs for this call and returns the dial's reply as a dict.

        Each target is a dict: {"uri": ...} dialled as written (with optional "next_hop",
        "to" and "headers"), or {"aor": ...} forked to every contact registered there.
        strategy is "parallel" or "sequential"; timeout is the ring timeout in seconds;
        privacy is "allowed" or "restricted". on_answer="bridge" rings phones for a
        caller already answered and anchored, with ringback True (the server's), False
        (none) or a tone.

        Example::

            await call.dial([{"uri": "sip:alice@example.com"}], timeout=30)
            # later, with a second leg `other` this application owns:
            await call.bridge(other.channel_id, on_peer_hangup="hold")
        """

    def cancel_dial(self, reason: str | None = None) -> asyncio.Future[None]:
        """Gives up the dial that is ringing."""

    def route(
        self, targets: Sequence[str | RouteTarget], strategy: str = "sequential", headers: dict[str, str] | None = None
    ) -> asyncio.Future[Any]:
        """Hands the call back to the server's failover routing; the application loses
        the call afterwards.

        Each target is a URI str or a dict {uri, next_hop, headers, timeout,
        reroute_after_progress}."""

    def bridge(self, with_channel: str, on_peer_hangup: Literal["hangup", "hold"] | None = None) -> asyncio.Future[Any]:
        """Joins this call to another leg the application owns; this call is the anchor.

        on_peer_hangup is "hangup" (the server's default) or "hold": what the
        surviving leg does when its partner leaves."""

    def unbridge(self, reason: str | None = None) -> asyncio.Future[Any]:
        """Breaks the bridge and leaves both legs up."""

    # ---- transfers

    def refer(self, to: str) -> asyncio.Future[None]:
        """Blind transfer: the server sends a REFER to `to`. The reply only says the REFER
        went out; the outcome arrives as events: TransferProgress, then exactly one
        TransferCompleted or TransferFailed.

        Example::

            await call.refer("sip:bob@example.com")
            while (event := await call.next_event()) is not None:
                if is_transfer_final(event["kind"]):
                    outcome = transfer_outcome(event)  # the payload: status, reason, ...
                    break
        """

    def transfer(self, to: str) -> asyncio.Future[None]:
        """The same as refer()."""

    def accept_refer(
        self,
        target: str | None = None,
        next_hop: str | None = None,
        mode: str | None = None,
        profile: str | None = None,
        *,
        aor: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        number_policy: str | None = None,
        format: str | None = None,
    ) -> asyncio.Future[None]:
        """Accepts the pending inbound REFER (announced by TransferRequested).

        target (a URI) or aor= overrides the Refer-To; mode is passed as given
        ("terminate", "transparent"). mode="controller" dials nothing: the
        application moves the parties itself and reports with complete_refer() within
        timeout seconds; it takes no other argument."""

    def reject_refer(self, code: int, reason: str | None = None) -> asyncio.Future[None]:
        """Refuses the pending inbound REFER with a final non-2xx."""

    def complete_refer(self, code: int, reason: str | None = None) -> asyncio.Future[None]:
        """Reports the outcome of a controller-mode transfer (a 2xx for success)."""

    def replace_peer(
        self,
        target: str | None = None,
        next_hop: str | None = None,
        replace_a_leg: bool | None = None,
        profile: str | None = None,
        timeout: int | None = None,
        *,
        aor: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        number_policy: str | None = None,
        format: str | None = None,
    ) -> asyncio.Future[Any]:
        """Replaces one leg of the answered call with a freshly dialled target (a URI or
        aor=), no REFER involved. replace_a_leg=True replaces the caller instead of the
        callee. The outcome arrives as PeerReplaced or ReplaceFailed."""

    # ---- media

    def play(
        self,
        file: str | None = None,
        db_id: int | None = None,
        blob: Buffer | Sequence[int] | None = None,
        repeat: int | str | None = None,
        start_ms: int | None = None,
        duration_ms: int | None = None,
        to_tag: str | None = None,
        *,
        tone: str | None = None,
        url: str | None = None,
        gain_decibels: int | None = None,
    ) -> asyncio.Future[None]:
        """Plays an announcement on the A-leg media from exactly one source: a file, a
        stored announcement's db_id, audio bytes (blob), a tone (preset or cadence) or
        a URL. repeat is a total play count or "inf". Fire-and-forget: progress
        arrives as events.

        Example::

            await call.play(file="/sounds/welcome.wav", repeat=2)
            rec = await call.record_start(direction="both", channels="stereo")
            ...
            await call.record_stop(rec["recording_id"])
        """

    def play_file(self, file: str) -> asyncio.Future[None]:
        """Plays one file, once."""

    def stop(self) -> asyncio.Future[None]:
        """Stops the announcement currently playing."""

    def dtmf(
        self,
        digits: str,
        duration_ms: int | None = None,
        volume_dbm0: int | None = None,
        pause_ms: int | None = None,
        to_tag: str | None = None,
    ) -> asyncio.Future[None]:
        """Sends DTMF digits toward the A-leg (fire-and-forget)."""

    def record_start(
        self,
        direction: str | None = None,
        channels: str | None = None,
        max_duration_ms: int | None = None,
        silence_ms: int | None = None,
        path: str | None = None,
    ) -> asyncio.Future[Recording]:
        """Records the call's audio to a file; returns {"channel", "recording_id"}.
        direction is "ingress", "egress" or "both"; channels "mono" or
        "stereo". The file is complete only when the RecordingFinished event says so."""

    def record_stop(self, recording_id: str | None = None) -> asyncio.Future[None]:
        """Stops one recording, or every recording on the call when no id is given."""

    def stream_start(
        self,
        ws_uri: str,
        direction: str | None = None,
        channels: int | None = None,
        *,
        mode: str = "tee",
        sample_rate: int | None = None,
        profile: str | None = None,
    ) -> asyncio.Future[None]:
        """Attaches a WebSocket audio stream: mode "tee" streams a copy out while the
        call keeps relaying, "bridge" makes the WebSocket server the leg's far side.
        direction ("both", "caller", "callee"), channels (1 or 2) and sample_rate
        shape a tee; profile shapes a bridge. ws_uri may hold {call_id}, {from_tag},
        {from_user} and {to_user}."""

    def stream_stop(self, *, mode: str = "tee") -> asyncio.Future[None]:
        """Detaches the WebSocket audio stream."""

@final
class CallSync:
    """The blocking face of a Call (`call.sync`): the coroutine methods of Call, each
    waiting for its outcome instead of returning an awaitable. For plain handlers and
    other threads that run no event loop; on a thread running an event loop every
    method raises RuntimeError."""

    @property
    def __self__(self) -> Call:
        """The Call whose blocking face this is."""

    def next_event(self, timeout: float | None = None) -> Event | None:
        """Returns the next event of this call: a dict {"kind": name, "payload": ...},
        or None once the call has ended and its events are all read. Waits for at
        most `timeout` seconds (None: no limit) and raises TimeoutError when none
        came in time; the event that comes later stays queued for the next reader.

            event = call.sync.next_event(timeout=5)
        """

    def wait_event(self, timeout: float | None = None) -> Event | None:
        """Blocks until Call.wait_event() is done, and returns its result or raises its exception."""

    def events(self) -> Iterator[Event]:
        """An iterator over this call's events, ending once the call has ended and its
        events are all read:

            for event in call.sync.events():
                ...
        """

    def command(self, verb: str, args: object = None) -> Any:
        """Blocks until Call.command() is done, and returns its result or raises its exception."""

    def answer(self) -> None:
        """Blocks until Call.answer() is done, and returns its result or raises its exception."""

    def answer_with(
        self,
        code: int,
        reason: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
    ) -> None:
        """Blocks until Call.answer_with() is done, and returns its result or raises its exception."""

    def answer_anchored(self, profile: str | None = None, ws_uri: str | None = None) -> None:
        """Blocks until Call.answer_anchored() is done, and returns its result or raises its exception."""

    def ring(self, reason: str | None = None) -> None:
        """Blocks until Call.ring() is done, and returns its result or raises its exception."""

    def progress(self) -> None:
        """Blocks until Call.progress() is done, and returns its result or raises its exception."""

    def reject(self, code: int, reason: str | None = None) -> None:
        """Blocks until Call.reject() is done, and returns its result or raises its exception."""

    def hangup(self, reason: str | None = None) -> None:
        """Blocks until Call.hangup() is done, and returns its result or raises its exception."""

    def drop(self, reason: str | None = None, *, ban: bool = False) -> None:
        """Blocks until Call.drop() is done, and returns its result or raises its exception."""

    def hold(self) -> None:
        """Blocks until Call.hold() is done, and returns its result or raises its exception."""

    def unhold(self) -> None:
        """Blocks until Call.unhold() is done, and returns its result or raises its exception."""

    def get_var(self, key: str) -> str | None:
        """Blocks until Call.get_var() is done, and returns its result or raises its exception."""

    def set_var(self, key: str, value: str) -> None:
        """Blocks until Call.set_var() is done, and returns its result or raises its exception."""

    def get_header(self, name: str) -> str | None:
        """Blocks until Call.get_header() is done, and returns its result or raises its exception."""

    def set_header(self, name: str, value: str) -> None:
        """Blocks until Call.set_header() is done, and returns its result or raises its exception."""

    def remove_header(self, name: str) -> None:
        """Blocks until Call.remove_header() is done, and returns its result or raises its exception."""

    def dial(
        self,
        targets: Sequence[DialTarget],
        strategy: str | None = None,
        timeout: int | None = None,
        headers: dict[str, str] | None = None,
        profile: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        on_answer: Literal["connect", "bridge"] | None = None,
        ringback: bool | str | None = None,
    ) -> DialResult:
        """Blocks until Call.dial() is done, and returns its result or raises its exception."""

    def cancel_dial(self, reason: str | None = None) -> None:
        """Blocks until Call.cancel_dial() is done, and returns its result or raises its exception."""

    def route(
        self,
        targets: Sequence[str | RouteTarget],
        strategy: str = "sequential",
        headers: dict[str, str] | None = None,
    ) -> Any:
        """Blocks until Call.route() is done, and returns its result or raises its exception."""

    def bridge(self, with_channel: str, on_peer_hangup: Literal["hangup", "hold"] | None = None) -> Any:
        """Blocks until Call.bridge() is done, and returns its result or raises its exception."""

    def unbridge(self, reason: str | None = None) -> Any:
        """Blocks until Call.unbridge() is done, and returns its result or raises its exception."""

    def refer(self, to: str) -> None:
        """Blocks until Call.refer() is done, and returns its result or raises its exception."""

    def transfer(self, to: str) -> None:
        """Blocks until Call.transfer() is done, and returns its result or raises its exception."""

    def accept_refer(
        self,
        target: str | None = None,
        next_hop: str | None = None,
        mode: str | None = None,
        profile: str | None = None,
        *,
        aor: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        number_policy: str | None = None,
        format: str | None = None,
    ) -> None:
        """Blocks until Call.accept_refer() is done, and returns its result or raises its exception."""

    def reject_refer(self, code: int, reason: str | None = None) -> None:
        """Blocks until Call.reject_refer() is done, and returns its result or raises its exception."""

    def complete_refer(self, code: int, reason: str | None = None) -> None:
        """Blocks until Call.complete_refer() is done, and returns its result or raises its exception."""

    def replace_peer(
        self,
        target: str | None = None,
        next_hop: str | None = None,
        replace_a_leg: bool | None = None,
        profile: str | None = None,
        timeout: int | None = None,
        *,
        aor: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        number_policy: str | None = None,
        format: str | None = None,
    ) -> Any:
        """Blocks until Call.replace_peer() is done, and returns its result or raises its exception."""

    def play(
        self,
        file: str | None = None,
        db_id: int | None = None,
        blob: Buffer | Sequence[int] | None = None,
        repeat: int | str | None = None,
        start_ms: int | None = None,
        duration_ms: int | None = None,
        to_tag: str | None = None,
        *,
        tone: str | None = None,
        url: str | None = None,
        gain_decibels: int | None = None,
    ) -> None:
        """Blocks until Call.play() is done, and returns its result or raises its exception."""

    def play_file(self, file: str) -> None:
        """Blocks until Call.play_file() is done, and returns its result or raises its exception."""

    def stop(self) -> None:
        """Blocks until Call.stop() is done, and returns its result or raises its exception."""

    def dtmf(
        self,
        digits: str,
        duration_ms: int | None = None,
        volume_dbm0: int | None = None,
        pause_ms: int | None = None,
        to_tag: str | None = None,
    ) -> None:
        """Blocks until Call.dtmf() is done, and returns its result or raises its exception."""

    def record_start(
        self,
        direction: str | None = None,
        channels: str | None = None,
        max_duration_ms: int | None = None,
        silence_ms: int | None = None,
        path: str | None = None,
    ) -> Recording:
        """Blocks until Call.record_start() is done, and returns its result or raises its exception."""

    def record_stop(self, recording_id: str | None = None) -> None:
        """Blocks until Call.record_stop() is done, and returns its result or raises its exception."""

    def stream_start(
        self,
        ws_uri: str,
        direction: str | None = None,
        channels: int | None = None,
        *,
        mode: str = "tee",
        sample_rate: int | None = None,
        profile: str | None = None,
    ) -> None:
        """Blocks until Call.stream_start() is done, and returns its result or raises its exception."""

    def stream_stop(self, *, mode: str = "tee") -> None:
        """Blocks until Call.stream_stop() is done, and returns its result or raises its exception."""

@final
class ClientSync:
    """The blocking face of a ControlClient (`client.sync`): connect, command, describe
    and originate, each waiting for its outcome."""

    @property
    def __self__(self) -> ControlClient:
        """The ControlClient whose blocking face this is."""

    def connect(self) -> None:
        """Blocks until ControlClient.connect() is done, and returns its result or raises its exception."""

    def command(
        self,
        verb: str,
        module: str | None = None,
        target: object = None,
        args: object = None,
    ) -> Any:
        """Blocks until ControlClient.command() is done, and returns its result or raises its exception."""

    def describe(self) -> Any:
        """Blocks until ControlClient.describe() is done, and returns its result or raises its exception."""

    @overload
    def originate(
        self,
        channel: str,
        to: str,
        *,
        aor: None = None,
        strategy: None = None,
        total_timeout: None = None,
        media: bool = False,
        profile: str | None = None,
        ws_uri: str | None = None,
        sdp: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        to_display: str | None = None,
        next_hop: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        on_lost: str | None = None,
        vars: dict[str, str] | None = None,
        session_timer: SessionTimer | None = None,
    ) -> Originated:
        """Blocks until ControlClient.originate() is done, and returns its result or raises its exception."""

    @overload
    def originate(
        self,
        channel: str,
        to: None = None,
        *,
        aor: str,
        strategy: str | None = None,
        total_timeout: int | None = None,
        media: bool = False,
        profile: str | None = None,
        ws_uri: str | None = None,
        sdp: str | None = None,
        body: str | None = None,
        content_type: str | None = None,
        from_uri: str | None = None,
        from_display: str | None = None,
        to_display: str | None = None,
        next_hop: str | None = None,
        p_asserted_identity: str | None = None,
        privacy: Literal["allowed", "restricted"] | None = None,
        headers: dict[str, str] | None = None,
        timeout: int | None = None,
        on_lost: str | None = None,
        vars: dict[str, str] | None = None,
        session_timer: SessionTimer | None = None,
    ) -> OriginatedGroup:
        ...

def is_transfer_final(kind: str) -> bool:
    """True when an event kind ends a transfer: "TransferCompleted" or
    "TransferFailed" (exact text). Exactly one arrives per refer()/transfer(), so
    it is the signal to stop waiting."""

@overload
def transfer_outcome(event: TransferEvent) -> TransferVerdict:
    """The payload of a transfer verdict event (TransferProgress, TransferCompleted
    or TransferFailed) read from next_event(), the object itself; None for any other
    event or anything that is not one."""

@overload
def transfer_outcome(event: object) -> Any: ...
def enable_logging(level: int = 10) -> None:
    """Sends the module's log records to the standard logging module.

    Every record goes to a logger under "quarlo_control_client", named after its
    source: ".client" (connecting, losing and regaining the connection), ".session"
    (commands, replies and frames), ".server" (the per-call listener), ".sip" (calls
    and their events), ".sip.app_event" (application events) or ".bridge" (the
    hand-over to Python: closed event loops, records dropped). Levels are WARNING,
    INFO, DEBUG and TRACE (5, below DEBUG; every command sent). The message is the
    record's fixed text followed by its fields as name=value; the record also carries
    them apart as the attributes quarlo_message (str) and quarlo_fields (dict of str).
    Records below `level` are not produced at all.

    A background thread hands the records over, so they reach the handlers shortly
    after the fact; if the handlers fall behind, the excess is dropped and counted in a
    WARNING on "quarlo_control_client.bridge". Calling it again changes the level."""

def disable_logging() -> None:
    """Stops sending log records to the logging module; records not yet handed over
    are discarded. A record already being handed over may still arrive."""

# ---- Outside __all__ -----------------------------------------------------------------------

def _mark_interpreter_going_away() -> None:
    """Stops background tasks from entering Python again, and waits a few seconds at
    most for synchronous handlers in progress to return. Registered with atexit;
    calling it by hand has the same effect and cannot be undone."""
