"""Each verb family end to end against the simulator, in both connection modes."""

import asyncio
import contextlib

import pytest

import quarlo_control as qc
from quarlo_sim import Simulator


async def next_of(call, kinds, timeout=5.0):
    async with asyncio.timeout(timeout):
        while (event := await call.next_event()) is not None:
            if event["kind"] in kinds:
                return event
    return None


async def basic(call, sim):
    await call.answer()
    assert (await next_of(call, {"ChannelStateChange"}))["kind"] == "ChannelStateChange"
    await call.set_var("lang", "de")
    assert await call.get_var("lang") == "de"
    with pytest.raises(qc.ControlError) as info:
        await call.answer()
    assert info.value.code == "invalid_state"
    await call.hangup()
    assert await next_of(call, {"StasisEnd"}) is not None


async def dialing(call, sim):
    await call.answer()
    dialing = await call.dial([{"uri": "sip:support@example.com"}], on_answer="bridge", timeout=10)
    assert dialing["branches"]
    assert (await next_of(call, {"DialAnswered", "DialFailed"}))["kind"] == "DialAnswered"
    await call.hangup()


async def transfer(call, sim):
    await call.answer()
    await call.refer("sip:sales@example.com")
    final = await next_of(call, {"TransferCompleted", "TransferFailed"})
    assert qc.is_transfer_final(final["kind"])
    assert qc.transfer_outcome(final)["stage"] == "completed"


async def media(call, sim):
    await call.answer()
    await call.play(file="welcome")
    assert await next_of(call, {"PlayFinished"}) is not None
    recording = await call.record_start()
    assert recording["recording_id"]
    await call.record_stop(recording["recording_id"])
    await call.hangup()


FAMILIES = {"basic": basic, "dialing": dialing, "transfer": transfer, "media": media}


@contextlib.asynccontextmanager
async def application(mode, handler):
    """A simulator and an application wired to it in `mode`; yields the simulator."""
    if mode == "outbound":
        async with Simulator(mode="outbound", seed=3) as sim:
            client = qc.ControlClient("demo", "secret", url=sim.url, reply_timeout_ms=5000)
            client.on_call(handler)
            running = client.run()
            await sim.wait_connected()
            await asyncio.sleep(0.05)  # run() installs its handler just after the hello
            try:
                yield sim
            finally:
                client.close()
                await running
    else:
        server = qc.ControlServer("demo", "secret", bind="127.0.0.1:0", reply_timeout_ms=5000)
        server.on_call(handler)
        addr = await server.bind()
        serving = server.serve()
        async with Simulator(mode="per_call", dial_url=f"ws://{addr}/", seed=3) as sim:
            try:
                yield sim
            finally:
                server.close()
                serving.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await serving


@pytest.mark.parametrize("mode", ["outbound", "per_call"])
@pytest.mark.parametrize("family", sorted(FAMILIES))
async def test_family_end_to_end(mode, family):
    done = asyncio.get_running_loop().create_future()
    holder = {}

    async def handler(call):
        try:
            await FAMILIES[family](call, holder["sim"])
        except BaseException as exc:  # noqa: BLE001 - reported through the future
            done.set_exception(exc)
        else:
            done.set_result(call.channel_id)

    async with application(mode, handler) as sim:
        holder["sim"] = sim
        channel = await sim.offer_call()
        assert await asyncio.wait_for(done, 15) == channel.id


async def test_originate_end_to_end():
    async with Simulator(mode="outbound", seed=3) as sim:
        async with qc.ControlClient("demo", "secret", url=sim.url) as client:
            result = await client.originate("out-1", to="sip:bob@example.com", media=True)
            assert result["channel"] == "out-1"
            with pytest.raises(qc.ControlError) as info:
                await client.originate("out-1", to="sip:bob@example.com", media=True)
            assert info.value.code == "conflict"
