"""The simulator's command line: the API's names and defaults, and what it can inject."""

import asyncio
import os
import shutil
import subprocess
import sys

import pytest
from websockets.exceptions import InvalidStatus

from quarlo_sim import Fault, Simulator, Timing
from quarlo_sim.__main__ import build, parse
from simctl import Ctl, code, result


@pytest.mark.parametrize("argv, mode", [([], "outbound"), (["--mode", "per_call"], "per_call"),
                                        (["--mode", "per-call"], "per_call")])
def test_modes_and_defaults_are_the_api_s(argv, mode):
    sim = build(parse(argv))
    assert sim.mode == Simulator(mode=mode).mode == mode
    assert sim.timing == Timing() == Simulator().timing


def test_per_call_spelling_is_accepted_by_the_api():
    assert Simulator(mode="per-call").mode == "per_call"
    with pytest.raises(ValueError, match="mode must be one of outbound, per_call"):
        Simulator(mode="inbound")


@pytest.mark.parametrize("argv, faults", [
    (["--fault", "answer=delay:2"], {"answer": Fault(2.0)}),
    (["--fault", "play=withhold", "--fault", "ring=error:rate_limited"],
     {"play": Fault(withhold=True), "ring": Fault(error=("rate_limited", "simulated rate_limited"))}),
    (["--fault", "hold=delay:0.5,error:invalid_state"],
     {"hold": Fault(0.5, error=("invalid_state", "simulated invalid_state"))}),
])
def test_faults_per_verb(argv, faults):
    assert build(parse(argv)).faults == faults


@pytest.mark.parametrize("argv", [["--fault", "answer"], ["--fault", "answer=slow"],
                                  ["--fault", "answer=error:oops"], ["--refuse-upgrades", "x"],
                                  ["--mode", "inbound"]])
def test_bad_options_are_refused(argv, capsys):
    with pytest.raises(SystemExit):
        parse(argv)
    assert "error:" in capsys.readouterr().err


async def test_refused_upgrades_and_cut_connections():
    sim = build(parse(["--port", "0", "--rate", "0", "--refuse-upgrades", "1:401", "--drop-after-frames", "2"]))
    async with sim:
        with pytest.raises(InvalidStatus) as info:
            await Ctl.open(sim.url)
        assert info.value.response.status_code == 401
        ctl = await Ctl.open(sim.url)                     # frame 1: the hello's reply
        assert result(await ctl.cmd("describe"))          # frame 2, then the cut
        await asyncio.wait_for(ctl.ws.wait_closed(), 5)
        assert ctl.ws.close_code == 1006                  # no Close frame


async def test_cut_after_seconds():
    sim = build(parse(["--port", "0", "--rate", "0", "--drop-after", "0.05"]))
    async with sim:
        ctl = await Ctl.open(sim.url)
        await asyncio.wait_for(ctl.ws.wait_closed(), 5)
        assert ctl.ws.close_code == 1006


async def test_digits_per_caller_and_the_trace(capsys):
    sim = build(parse(["--port", "0", "--rate", "0", "--caller-dtmf", "1", "--caller-dtmf", "23",
                       "--dtmf-interval", "0", "--trace"]))
    async with sim:
        ctl = await Ctl.open(sim.url)
        pressed = []
        for _ in range(3):
            ch = await sim.offer_call()
            result(await ctl.cmd("answer", channel=ch.id, args={}))
            digits = len(ch.dtmf_digits)
            await sim.wait_event(ch, "ChannelDtmfReceived", count=digits)
            pressed.append("".join(e["payload"]["digit"] for e in ch.events if e["event"] == "ChannelDtmfReceived"))
            assert code(await ctl.cmd("answer", channel=ch.id, args={})) == "invalid_state"
            result(await ctl.cmd("hangup", channel=ch.id, args={}))
            await sim.wait_ended(ch)
        await ctl.ws.close()
    assert pressed == ["1", "23", "1"]
    out = capsys.readouterr().out
    assert out.count("-> StasisStart") == 3 and out.count("-> StasisEnd") == 3
    assert "<- answer {}" in out and "-> error invalid_state" in out


def test_the_console_script_runs():
    bin_dir = os.path.dirname(sys.executable)
    script = shutil.which("quarlo_sim", path=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    assert script, "pip install . puts a quarlo_sim command beside the interpreter"
    run = subprocess.run([script, "--port", "0", "--rate", "0", "--duration", "0.2", "--mode", "per-call",
                          "--fault", "answer=withhold"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "quarlo-sim (per_call) dialling ws://127.0.0.1:8790/" in run.stdout
    assert "calls offered       0" in run.stdout
