"""A typed application of quarlo_control, checked with `mypy --strict` against the stub.

Never run: it only has to type-check. assert_type pins the types the stub promises; each
`type: ignore[...]` marks a call the stub must refuse (strict mode reports an unneeded one).
"""

import asyncio
import logging
from typing import TYPE_CHECKING, Any, Literal, assert_type

import quarlo_control
from quarlo_control import Call, ControlClient, ControlError, ControlServer, is_transfer_final, transfer_outcome

if TYPE_CHECKING:
    from quarlo_control import ConnectionChange, Event


async def handle(call: Call) -> None:
    assert_type(call.channel_id, str)
    assert_type(call.sip_call_id, str | None)
    assert_type(call.is_reattached, bool)
    answering = call.answer()
    assert_type(answering, asyncio.Future[None])
    await answering
    await call.ring()
    assert_type(await call.get_var("lang"), str | None)

    dialing = await call.dial([{"uri": "sip:alice@example.com", "headers": {"X-Trace": "1"}}],
                              strategy="parallel", timeout=30, privacy="restricted")
    assert_type(dialing["channel"], str)
    assert_type(dialing["targets"], int | None)
    if "branches" in dialing:
        for branch in dialing["branches"]:
            assert_type(branch["leg_id"], str)
    await call.route(["sip:fallback@example.com", {"uri": "sip:b@example.com", "timeout": 20}])

    recording = await call.record_start(direction="both", channels="stereo")
    assert_type(recording["recording_id"], str | None)
    await call.play(blob=b"\x00\x01", repeat="inf")
    await call.play(file="/sounds/hello.wav", repeat=2, gain_decibels=-3)
    await call.stream_start("wss://media.example.com/{call_id}", channels=2, mode="tee")

    await call.refer("sip:bob@example.com")
    while (event := await call.next_event()) is not None:
        if event["kind"] == "ChannelDtmfReceived":  # the kind tells the payload's shape
            assert_type(event["payload"]["digit"], str)
        if event["kind"] == "TransferFailed":
            assert_type(transfer_outcome(event)["status"], int)
        if is_transfer_final(event["kind"]):
            outcome = transfer_outcome(event)
            print(outcome)
            break
    try:
        ended = await call.wait_event(5)
    except TimeoutError:
        ended = None
    if ended is not None and ended["kind"] == "RecordingFinished":
        assert_type(ended["payload"]["path"], str)
    elif ended is not None and ended["kind"] == "StasisEnd":
        assert_type(ended["payload"], Any)  # as the server sent it
    async for later in call.events():
        kind: str = later["kind"]  # also names this module does not know: read it as a str
        print(kind)
    call.wait_event("5")  # type: ignore[arg-type]
    try:
        await call.hangup("done")
    except ControlError as exc:
        assert_type(exc.code, str | None)


def handle_blocking(call: Call, client: ControlClient) -> None:
    # A plain handler: the blocking face has the same methods with the awaited types.
    face = call.sync
    assert_type(face.answer(), None)
    assert_type(face.get_var("lang"), str | None)
    assert_type(face.dial([{"uri": "sip:alice@example.com"}], timeout=30)["channel"], str)
    assert_type(face.next_event(timeout=5), "Event | None")
    for event in face.events():
        if event["kind"] == "DialAnswered":
            assert_type(event["payload"]["leg_id"], str)
    assert_type(client.sync.command("ping"), Any)
    assert_type(client.sync.originate("out-1", "sip:bob@example.com", media=True)["channel"], str)
    face.hangup(reason=3)  # type: ignore[arg-type]


def on_app_event(event: str, payload: Any) -> None:
    print(event, payload)


async def outbound() -> None:
    async with ControlClient("demo", "secret", url="ws://127.0.0.1:9090/control/ws") as client:
        assert_type(client, ControlClient)
        client.on_call(handle)
        assert_type(client.on_app_event(on_app_event)("event", {}), None)  # the handler comes back

        @client.on_connection_change
        def changed(change: "ConnectionChange") -> None:
            assert_type(change["attempt"], int | None)

        assert_type(client.state, Literal["disconnected", "connected", "reconnecting", "closed"])
        assert_type(client.stats()["replies_rejected"], dict[str, int])
        assert_type(client.stats()["events_dropped"]["call_gone"], int)
        result = await client.command("describe")
        print(result)
        to_uri = await client.originate("out-1", "sip:carol@example.com", media=True)
        assert_type(to_uri["sip_call_id"], str | None)
        group = await client.originate("out-2", aor="sip:dave@example.com", strategy="sequential",
                                       sdp="v=0", session_timer={"expires": 1800, "refresher": "b2bua"})
        assert_type(group["branches"][0]["target"], str)
        await client.run()


async def per_call() -> None:
    server = ControlServer("demo", "secret", bind="127.0.0.1:0")

    @server.on_call
    def handle_sync(call: Call) -> None:
        print(repr(call))

    assert_type(await server.bind(), str)
    assert_type(server.local_addr, str | None)
    assert_type(server.stats()["live_calls"], int)
    server.stats()["reconnects"]  # type: ignore[typeddict-item]
    serving = server.serve()
    serving.cancel()
    leaving = server.__aexit__(None, None, None)
    assert_type(leaving, asyncio.Future[Literal[False]])
    server.close()


def logs() -> None:
    quarlo_control.enable_logging(logging.INFO)
    quarlo_control.disable_logging()
    assert_type(quarlo_control.__all__, list[str])


async def refused(call: Call, client: ControlClient) -> None:
    await call.reject("486")  # type: ignore[arg-type]
    await call.drop(None, True)  # type: ignore[call-arg]
    await call.bridge("ch-2", on_peer_hangup="park")  # type: ignore[arg-type]
    await client.originate("out-3", "sip:a@example.com", aor="sip:b@example.com")  # type: ignore[call-overload]
    Call.answer(client)  # type: ignore[arg-type]
