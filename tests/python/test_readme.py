"""Every code block of the README's user guide runs as written, against the simulator.

A block says how it runs in an HTML comment just before it (not shown when rendered):

``<!-- readme-test: outbound VERB... "TEXT"... -->``
    A program that dials the simulator (outbound mode). The test starts a simulator, runs the
    program with the simulator's port in place of 9090, offers it one call, has the caller press
    1 once it is answered and sends an application event "DialogStateChanged"; the program must
    send the VERBs for the call, in that order, end the call, print every "TEXT", write nothing
    to stderr, and end cleanly on Ctrl-C.
``<!-- readme-test: restart VERB... "TEXT"... -->``
    The same as outbound, except that the server restarts behind a proxy: the simulator cuts the
    program's connection and refuses its next upgrade with 503 (which ends ``run()``), and the
    program must dial again by itself before the call is offered.
``<!-- readme-test: per_call VERB... "TEXT"... -->``
    The same for a program the simulator dials (per-call mode; a free port in place of 8790). It
    must print "listening on" before the call is offered.
``<!-- readme-test: program -->``
    A program that runs to its end by itself, exit status 0, nothing on stderr.
``<!-- readme-test: handler -->``
    The body of an ``async def handle(call)`` (with ``asyncio`` and ``qc`` imported), run on a call
    of the simulator whose caller presses 1; it must return without raising.
``<!-- readme-test: shell -->``
    ``quarlo_sim`` command lines, each run through the installed command for a moment, with
    ``--port`` and ``--duration`` added and free ports in place of 8790.
``<!-- guide-... -->``
    The pytest example and its settings, run by test_sim_guide.py.

Every Python block also passes ``mypy --strict`` against the installed types: dev/typecheck
checks what ``readme.python_blocks()`` gives.
"""

import asyncio
import os
import pathlib
import shlex
import signal
import socket
import subprocess
import sys
import sysconfig

import pytest

import quarlo_control as qc
from readme import README, guide_blocks, handler_program, kind_of, python_blocks

APP_EVENT = "DialogStateChanged"


BLOCKS = guide_blocks(README.read_text(encoding="utf-8"))


def blocks_of(kind: str):
    return [pytest.param(code, verbs, texts, id=where)
            for marker, code, where in BLOCKS
            for k, verbs, texts in [kind_of(marker)] if k == kind]


def test_every_guide_block_says_how_it_runs():
    kinds = {"outbound", "restart", "per_call", "program", "handler", "shell", "guide"}
    assert len(BLOCKS) >= 8
    unmarked = [(where, marker, code.splitlines()[0]) for marker, code, where in BLOCKS
                if kind_of(marker)[0] not in kinds]
    assert not unmarked, f"README.md blocks with no known <!-- readme-test: KIND --> marker: {unmarked}"


def test_every_python_block_is_a_module_for_the_type_check():
    # dev/typecheck has mypy --strict check what python_blocks() gives: every block but the
    # command lines and the pytest settings, each a whole module.
    checked = python_blocks(README.read_text(encoding="utf-8"))
    left = [kind_of(marker)[0] if kind_of(marker)[0] != "guide" else marker.split(":")[0]
            for marker, code, where in BLOCKS if where not in dict(checked)]
    assert sorted(set(left)) == ["<!-- guide-settings", "shell"]
    for where, source in checked:
        compile(source, where, "exec")


def test_the_blocking_ivr_example_is_a_guide_block_word_for_word():
    example = (README.parent / "examples" / "ivr_sync.py").read_text(encoding="utf-8")
    code = example.split('"""', 2)[2].lstrip("\n")  # what follows the module's docstring
    assert code in [block for marker, block, _ in BLOCKS if kind_of(marker)[0] == "outbound"]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env() -> dict[str, str]:
    """The environment of a program run from an empty folder: the installed packages only."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONWARNINGS")}
    env["PYTHONUNBUFFERED"] = "1"
    return env


class Program:
    """A README program running in a subprocess: stdout read line by line, stderr in a file."""

    def __init__(self, tmp_path: pathlib.Path, source: str):
        self.dir = tmp_path
        (tmp_path / "block.py").write_text(source)
        self.stderr_path = tmp_path / "stderr.txt"
        self.stdout: list[str] = []

    async def start(self) -> "Program":
        with open(self.stderr_path, "wb") as err:
            self.proc = await asyncio.create_subprocess_exec(
                sys.executable, "-W", "default", "block.py", cwd=self.dir, env=clean_env(),
                stdout=asyncio.subprocess.PIPE, stderr=err)
        return self

    def stderr(self) -> str:
        return self.stderr_path.read_text()

    async def wait_print(self, text: str, timeout: float = 10.0) -> None:
        try:
            async with asyncio.timeout(timeout):
                while not any(text in line for line in self.stdout):
                    line = await self.proc.stdout.readline()
                    if not line:
                        break
                    self.stdout.append(line.decode())
        except TimeoutError:
            pass
        assert any(text in line for line in self.stdout), \
            f"the program did not print {text!r}; stdout: {self.stdout}; stderr: {self.stderr()}"

    async def wait_output(self, timeout: float) -> None:
        """Waits at most `timeout` seconds for the program's first line."""
        if self.stdout:
            return
        try:
            async with asyncio.timeout(timeout):
                line = await self.proc.stdout.readline()
        except TimeoutError:
            return
        if line:
            self.stdout.append(line.decode())

    async def interrupt(self) -> None:
        """Ctrl-C: asyncio.run() cancels main(), whose `async with` closes the client or server."""
        self.proc.send_signal(signal.SIGINT)
        async with asyncio.timeout(10):
            rest, _ = await self.proc.communicate()
        self.stdout += rest.decode().splitlines(keepends=True)
        assert self.proc.returncode in (-signal.SIGINT, 130), self.stderr()
        err = self.stderr()
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert "Warning" not in err and "never awaited" not in err, err

    def kill(self) -> None:
        if self.proc.returncode is None:
            self.proc.kill()


async def offer_and_drive(sim, mode: str, program: Program):
    """Offers one call once the program can take it, answers what it asks; returns the channel."""
    def resyncs() -> int:
        return sum(1 for c in sim.commands if c.get("verb") == "resync")

    if mode == "restart":
        # The server restarts behind a proxy: the connection drops and the first dial after it
        # is refused with 503, which ends run(); the program dials again by itself, and its
        # resync shows the new run() connected (a call offered before it would come back
        # re-attached as well).
        await sim.wait_connected(timeout=10)
        before = resyncs()
        sim.refuse_upgrades(1, status=503)
        sim.drop_connection()
        await sim.wait_for(lambda: sim.connected and sim.stats.upgrades_refused == 1 and resyncs() > before,
                           timeout=10, what="the program to dial again after a refused upgrade")
    elif mode == "outbound":
        # run() installs its handlers once it holds the connection: after a cut, the reconnect's
        # "resync" shows that they are in place.
        await sim.wait_connected(timeout=10)
        # What a program prints once connected (its state, say) is printed before the cut.
        await program.wait_output(1.0)
        before = resyncs()
        sim.drop_connection()
        await sim.wait_for(lambda: sim.connected and resyncs() > before,
                           timeout=10, what="the program's run() to reconnect after a cut")
    else:
        await program.wait_print("listening on")
    channel = await sim.offer_call(timeout=10)
    await sim.wait_command("answer", channel, timeout=10)
    sim.caller_dtmf(channel, "1")
    if mode != "per_call":
        sim.app_event(APP_EVENT, {"state": "confirmed"})
    await sim.wait_ended(channel, timeout=10)
    return channel


@pytest.mark.parametrize(("mode", "code", "verbs", "texts"),
                         [pytest.param(mode, *p.values, id=f"{mode}-{p.id}")
                          for mode in ("outbound", "restart", "per_call") for p in blocks_of(mode)])
async def test_program_handles_a_call_of_the_simulator(tmp_path, make_simulator, mode, code, verbs, texts):
    assert verbs, "say which verbs the program sends"
    if mode != "per_call":
        sim = await make_simulator(mode="outbound")
        well_known = "127.0.0.1:9090"
        code = code.replace(well_known, f"127.0.0.1:{sim.port}")
    else:
        port = free_port()
        sim = await make_simulator(mode="per_call", dial_url=f"ws://127.0.0.1:{port}/")
        well_known = "127.0.0.1:8790"
        code = code.replace(well_known, f"127.0.0.1:{port}")
    assert well_known not in code and str(port if mode == "per_call" else sim.port) in code, \
        f"the block must name {well_known}, to be run against the simulator"
    program = await Program(tmp_path, code).start()
    try:
        channel = await offer_and_drive(sim, mode, program)
        assert [c["verb"] for c in channel.commands] == verbs, channel.format_trace()
        for text in texts:
            await program.wait_print(text)
        assert program.stderr() == ""
        await program.interrupt()
    except BaseException as exc:
        exc.add_note(f"the program's stderr:\n{program.stderr()}")
        raise
    finally:
        program.kill()


@pytest.mark.parametrize(("code", "verbs", "texts"), blocks_of("program"))
def test_program_runs_to_its_end(tmp_path, code, verbs, texts):
    (tmp_path / "block.py").write_text(code)
    run = subprocess.run([sys.executable, "-W", "default", "block.py"], cwd=tmp_path, env=clean_env(),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stderr == "", run.stdout + run.stderr


@pytest.mark.parametrize(("code", "verbs", "texts"), blocks_of("handler"))
async def test_handler_body_runs_on_a_call(code, verbs, texts):
    from quarlo_sim import SimulatedApp

    namespace = {}
    exec(compile(handler_program(code), "README.md", "exec"), namespace)
    async with SimulatedApp("per_call") as app:
        returned = asyncio.get_running_loop().create_future()

        async def handler(call):
            try:
                returned.set_result(await namespace["handle"](call))
            except BaseException as exc:
                returned.set_exception(exc)

        app.on_call(handler)
        channel = await app.sim.offer_call()
        app.sim.caller_dtmf(channel, "1")
        async with asyncio.timeout(10):
            await returned
        app.sim.caller_hangup(channel)
        await app.sim.wait_ended(channel)


@pytest.mark.parametrize(("code", "verbs", "texts"), blocks_of("shell"))
def test_command_lines_run(code, verbs, texts):
    command = pathlib.Path(sysconfig.get_path("scripts")) / "quarlo_sim"
    assert command.exists(), "pip install . installs the quarlo_sim command"
    runs = []
    for line in code.splitlines():
        argv = shlex.split(line, comments=True)
        if not argv:
            continue
        assert argv[0] == "quarlo_sim", f"no way to run {line!r}"
        argv = [a.replace("127.0.0.1:8790", f"127.0.0.1:{free_port()}") for a in argv[1:]]
        argv += ["--port", str(free_port()), "--duration", "0.2"]
        runs.append((line, subprocess.Popen([command, *argv], env=clean_env(), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)))
    assert runs
    for line, proc in runs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0 and out.startswith("quarlo-sim ("), (line, out, err)


@pytest.mark.parametrize("mode", ["outbound", "per_call"])
async def test_run_and_serve_return_a_future_to_await_not_a_task(make_simulator, mode):
    """As the guide says: create_task() refuses the future run()/serve() return, ensure_future()
    hands back that future, and the run it started goes on until awaited or cancelled."""
    if mode == "outbound":
        sim = await make_simulator(mode="outbound")
        app = qc.ControlClient(sim.app, sim.token, url=sim.url)
    else:
        app = qc.ControlServer("demo", "secret", bind="127.0.0.1:0")
        sim = await make_simulator(mode="per_call", dial_url=f"ws://{await app.bind()}/")
    async with app:
        answered = asyncio.Event()

        @app.on_call
        async def handle(call):
            await call.answer()
            answered.set()

        running = app.run() if mode == "outbound" else app.serve()
        with pytest.raises(TypeError):
            asyncio.create_task(running)
        assert asyncio.ensure_future(running) is running
        if mode == "outbound":
            await sim.wait_connected()
            sim.drop_connection()  # the reconnect shows run()'s handler is in place
            await sim.wait_command("resync")
        await sim.offer_call()
        async with asyncio.timeout(10):
            await answered.wait()
        assert not running.done()
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
