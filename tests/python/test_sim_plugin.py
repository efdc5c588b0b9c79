"""The simulator's pytest fixtures, as the suite gets them: from the installed package's plugin."""

import importlib.util
import pathlib
import threading
import time

import pytest

import quarlo_control as qc
import quarlo_sim.pytest_plugin
from quarlo_sim import HandlerFailed, SimulatedApp

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "python"


def example(name: str):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_fixtures_come_from_the_installed_entry_point(pytestconfig):
    plugins = {plugin: dist.project_name for plugin, dist in pytestconfig.pluginmanager.list_plugin_distinfo()}
    assert plugins.get(quarlo_sim.pytest_plugin) == "quarlo-control"
    assert not pathlib.Path(quarlo_sim.pytest_plugin.__file__).is_relative_to(SOURCE)


async def test_a_test_can_drive_the_call_itself(quarlo_app, request):
    assert quarlo_app.mode == request.node.callspec.params["quarlo_mode"]
    channel, call = await quarlo_app.offer_call()
    assert call.channel_id == channel.id
    await call.answer()
    assert channel.state == "Up"
    await call.hangup("test over")
    assert (await quarlo_app.sim.wait_ended(channel))["payload"]["reason"] == "test over"
    # Counted from when the application was ready: no hello, no resync.
    assert quarlo_app.sim.stats.verbs == {"answer": 1, "hangup": 1}


def failing_plain(call):
    raise ValueError("plain handler failed")


async def failing_async(call):
    await call.answer()
    raise ValueError("async handler failed")


@pytest.mark.parametrize("handler", [failing_plain, failing_async], ids=["plain", "async"])
async def test_a_failing_handler_fails_the_test(quarlo_mode, handler):
    with pytest.raises(HandlerFailed, match="handler failed") as info:
        async with SimulatedApp(quarlo_mode) as app:
            app.on_call(handler)
            channel = await app.sim.offer_call()
            await app.sim.wait_for(lambda: app.errors, what="the handler to fail")
            assert channel.id in app.sim.channels
    assert isinstance(info.value.__cause__, ValueError)


def fails_after_teardown(call):
    raise ValueError("plain handler failed after the test")


def hangs_up_after_teardown(call):
    call.sync.hangup()  # the connection is closed by now: ControlConnectionError


@pytest.mark.parametrize(("after_end", "fails"), [(fails_after_teardown, True), (hangs_up_after_teardown, False)],
                         ids=["its failure fails the test", "the closed connection does not"])
async def test_a_plain_handler_blocked_at_teardown_is_woken_and_waited_for(quarlo_mode, after_end, fails):
    returned = threading.Event()

    def handler(call):
        try:
            call.sync.answer()
            while call.sync.next_event() is not None:  # until the teardown ends the call
                pass
            time.sleep(0.2)  # slow to wrap up: well after the teardown closed everything
            after_end(call)
        finally:
            returned.set()

    async def test_body():
        async with SimulatedApp(quarlo_mode) as app:
            app.on_call(handler)
            await app.sim.wait_command("answer", await app.sim.offer_call())

    if fails:
        with pytest.raises(HandlerFailed, match="failed after the test"):
            await test_body()
    else:
        await test_body()
    assert returned.is_set()


@pytest.mark.parametrize(("digits", "verbs", "reason"), [
    ("1", ["answer", "play", "refer"], "transferred"),
    ("2123#", ["answer", "play", "play", "dial"], "caller_hangup"),
    ("2#", ["answer", "play", "play", "hangup"], "no choice"),
    ("", ["answer", "play", "hangup"], "no choice"),
], ids=["sales", "extension", "no extension", "silence"])
@pytest.mark.quarlo_sim(play_time=0.05)
async def test_a_blocking_ivr_runs_as_a_plain_handler(quarlo_app, digits, verbs, reason):
    ivr = example("ivr_sync").ivr
    quarlo_app.on_call(lambda call: ivr(call, within=0.5))
    sim = quarlo_app.sim
    channel = await sim.offer_call()
    await sim.wait_command("answer", channel)
    sim.caller_dtmf(channel, digits, interval=0.02)
    if "dial" in verbs:
        await sim.wait_event(channel, "ChannelBridged")
        sim.caller_hangup(channel)
    assert (await sim.wait_ended(channel))["payload"]["reason"] == reason
    await quarlo_app.wait_handlers()
    assert [c["verb"] for c in channel.commands] == verbs, channel.format_trace()


async def test_client_fixture_places_calls(quarlo_client, quarlo_outbound):
    placed = await quarlo_client.originate("out-1", to="sip:bob@example.com", media=True)
    assert placed["channel"] == "out-1"
    assert (await quarlo_outbound.sim.wait_event("out-1", "ChannelStateChange"))["payload"]["state"] == "Up"


async def test_server_fixture_is_what_the_simulator_dials(quarlo_server, quarlo_per_call):
    assert isinstance(quarlo_server, qc.ControlServer)
    assert quarlo_per_call.sim.dial_url == f"ws://{quarlo_server.local_addr}/"


@pytest.mark.quarlo_sim(app="ivr", seed=5, answer_delay=0.2)
async def test_marker_options_reach_every_simulator(quarlo_sim_outbound, quarlo_sim_per_call, quarlo_outbound):
    for sim, mode in ((quarlo_sim_outbound, "outbound"), (quarlo_sim_per_call, "per_call"),
                      (quarlo_outbound.sim, "outbound")):
        assert (sim.mode, sim.app, sim.timing.answer_delay) == (mode, "ivr", 0.2)


@pytest.mark.parametrize("quarlo_mode", ["per_call"])
async def test_one_mode_only(quarlo_app, request):
    assert quarlo_app.mode == "per_call" and request.node.name.endswith("[per_call]")


async def test_application_events_reach_the_handler(quarlo_outbound):
    seen = []
    quarlo_outbound.on_app_event(lambda name, payload: seen.append((name, payload)))
    quarlo_outbound.sim.app_event("RegistrationChanged", {"state": "registered"})
    await quarlo_outbound.sim.wait_for(lambda: seen, what="the application event")
    assert seen == [("RegistrationChanged", {"state": "registered"})]
