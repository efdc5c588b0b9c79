"""A typed test of an application on quarlo_sim, checked with `mypy --strict` (dev/typecheck runs
it against an installed copy, where quarlo_sim's types come from its py.typed).

Never run: it only has to type-check. Each `type: ignore[...]` marks a call quarlo_sim's types
must refuse (strict mode reports an unneeded one, so untyped or unfound types fail the check).
"""

from typing import Any, assert_type

import quarlo_control as qc
from quarlo_sim import Channel, HandlerFailed, SimulatedApp, Simulator


async def greet(call: qc.Call) -> None:
    await call.answer()
    await call.play(file="welcome")
    await call.hangup("done")


async def greeting_is_played_then_the_call_ends() -> None:
    async with SimulatedApp("per_call", seed=1) as app:
        app.on_call(greet)
        channel = await app.sim.offer_call()
        assert_type(channel, Channel)
        ended = await app.sim.wait_ended(channel)
        assert_type(ended, dict[str, Any])
        assert ended["payload"]["reason"] == "done"
        assert [c["verb"] for c in channel.commands] == ["answer", "play", "hangup"]
        app.sim.caller_dtmf(channel, 1)  # type: ignore[arg-type]


async def a_call_driven_from_the_test() -> None:
    async with SimulatedApp("outbound") as app:
        channel, call = await app.offer_call()
        assert_type(call, qc.Call)
        await call.answer()
        app.sim.caller_hangup(channel)
        assert await call.next_event() is not None
    try:
        app.check()
    except HandlerFailed as failure:
        print(failure.__cause__)


async def by_hand() -> None:
    async with Simulator(mode="outbound", token="secret") as sim:
        assert_type(sim.url, str)
        async with qc.ControlClient(sim.app, sim.token, url=sim.url) as client:
            running = client.run()
            await sim.wait_connected()
            running.cancel()
        sim.set_fault("play", delay="2")  # type: ignore[arg-type]

