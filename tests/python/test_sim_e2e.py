"""Each verb family end to end against the simulator, in both connection modes."""

import asyncio

import pytest

import quarlo_control as qc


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
    await call.answer_anchored()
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


@pytest.mark.quarlo_sim(seed=3)
@pytest.mark.parametrize("family", sorted(FAMILIES))
async def test_family_end_to_end(quarlo_app, family):
    done = asyncio.get_running_loop().create_future()

    async def handler(call):
        try:
            await FAMILIES[family](call, quarlo_app.sim)
        except BaseException as exc:  # noqa: BLE001 - reported through the future
            done.set_exception(exc)
        else:
            done.set_result(call.channel_id)

    quarlo_app.on_call(handler)
    channel = await quarlo_app.sim.offer_call()
    assert await asyncio.wait_for(done, 15) == channel.id


async def test_originate_end_to_end(quarlo_client):
    result = await quarlo_client.originate("out-1", to="sip:bob@example.com", media=True)
    assert result["channel"] == "out-1"
    with pytest.raises(qc.ControlError) as info:
        await quarlo_client.originate("out-1", to="sip:bob@example.com", media=True)
    assert info.value.code == "conflict"
