"""pytest fixtures for testing a quarlo_control application against the simulator.

Registered through the ``pytest11`` entry point: installing the package is enough. The async
fixtures need pytest-asyncio (any mode: they are declared with ``pytest_asyncio.fixture``).

``quarlo_app``             a ``SimulatedApp`` in each mode (the test runs once per mode)
``quarlo_outbound``        a ``SimulatedApp`` in outbound mode (a running ``ControlClient``)
``quarlo_per_call``        a ``SimulatedApp`` in per-call mode (a serving ``ControlServer``)
``quarlo_client``          the running ``ControlClient`` of ``quarlo_outbound``
``quarlo_server``          the serving ``ControlServer`` of ``quarlo_per_call``
``quarlo_sim_outbound``    a bare started ``Simulator`` in outbound mode (no application)
``quarlo_sim_per_call``    a bare started ``Simulator`` in per-call mode (set its ``dial_url``)
``quarlo_mode``            "outbound" and "per_call": request it to run a test in both modes
``quarlo_sim_options``     the keyword arguments of every simulator above: the test's
                           ``@pytest.mark.quarlo_sim(...)`` options; override it to change them

Every simulator and application is stopped after the test; a handler that raised fails it.
Handlers are coroutine functions or plain functions, as with the module itself. A plain one runs
on a thread of the module's handler pool and may block there on ``call.sync``: at teardown the
close wakes it (a waiting command raises ``ControlConnectionError``, a waiting read returns
None) and the teardown waits for it to return. What it raises then fails the test, except the
``ControlConnectionError`` the close caused (as a coroutine handler's cancellation does not); one
still running 5 s after the close fails the test too. ``SimulatedApp.wait_handlers()`` waits for
both kinds.

    def ivr(call):                              # a plain handler: one call, one thread
        call.sync.answer()
        call.sync.play(file="welcome")
        while (event := call.sync.next_event(timeout=5)) is not None:
            if event["kind"] == "ChannelDtmfReceived":
                call.sync.hangup()

    async def test_a_digit_hangs_up(quarlo_app):
        quarlo_app.on_call(ivr)
        channel = await quarlo_app.sim.offer_call()
        await quarlo_app.sim.wait_command("play", channel)
        quarlo_app.sim.caller_dtmf(channel, "1")
        await quarlo_app.sim.wait_ended(channel)
        await quarlo_app.wait_handlers()
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable
from typing import TYPE_CHECKING, Any

import pytest

from .protocol import MODES

if TYPE_CHECKING:
    import quarlo_control as qc

    from .simulator import Simulator
    from .testing import SimulatedApp

try:
    import pytest_asyncio
except ImportError:  # the fixtures then need an asyncio plugin that runs async fixtures
    async_fixture: Callable[..., Any] = pytest.fixture
else:
    async_fixture = pytest_asyncio.fixture


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "quarlo_sim(**options): keyword arguments of the quarlo_sim Simulator that the "
                   "quarlo_* fixtures start for this test (seed, answer_delay, play_time, dtmf_script, ...)")


@pytest.fixture(params=MODES)
def quarlo_mode(request: pytest.FixtureRequest) -> str:
    """Each mode in turn: "outbound" and "per_call"."""
    mode: str = request.param
    return mode


@pytest.fixture
def quarlo_sim_options(request: pytest.FixtureRequest) -> dict[str, Any]:
    """The options of the simulators, from the closest ``quarlo_sim`` marker."""
    options: dict[str, Any] = {}
    for marker in reversed(list(request.node.iter_markers("quarlo_sim"))):
        if marker.args:
            raise pytest.UsageError("@pytest.mark.quarlo_sim takes keyword arguments only")
        options.update(marker.kwargs)
    return options


def _app(mode: str, options: dict[str, Any]) -> SimulatedApp:
    from .testing import SimulatedApp

    return SimulatedApp(mode, **options)


def _sim(mode: str, options: dict[str, Any]) -> Simulator:
    from .simulator import Simulator

    return Simulator(**{**options, "mode": mode})


@async_fixture
async def quarlo_app(quarlo_mode: str, quarlo_sim_options: dict[str, Any]) -> AsyncIterator[SimulatedApp]:
    """An application wired to a simulator, once in each mode."""
    async with _app(quarlo_mode, quarlo_sim_options) as app:
        yield app


@async_fixture
async def quarlo_outbound(quarlo_sim_options: dict[str, Any]) -> AsyncIterator[SimulatedApp]:
    """A simulator in outbound mode with a running ``ControlClient`` connected to it."""
    async with _app("outbound", quarlo_sim_options) as app:
        yield app


@async_fixture
async def quarlo_per_call(quarlo_sim_options: dict[str, Any]) -> AsyncIterator[SimulatedApp]:
    """A simulator in per-call mode dialing a serving ``ControlServer``."""
    async with _app("per_call", quarlo_sim_options) as app:
        yield app


@pytest.fixture
def quarlo_client(quarlo_outbound: SimulatedApp) -> qc.ControlClient:
    """The running ``ControlClient`` of ``quarlo_outbound``."""
    assert quarlo_outbound.client is not None
    return quarlo_outbound.client


@pytest.fixture
def quarlo_server(quarlo_per_call: SimulatedApp) -> qc.ControlServer:
    """The serving ``ControlServer`` of ``quarlo_per_call``."""
    assert quarlo_per_call.server is not None
    return quarlo_per_call.server


@async_fixture
async def quarlo_sim_outbound(quarlo_sim_options: dict[str, Any]) -> AsyncIterator[Simulator]:
    """A started simulator in outbound mode, without an application."""
    async with _sim("outbound", quarlo_sim_options) as sim:
        yield sim


@async_fixture
async def quarlo_sim_per_call(quarlo_sim_options: dict[str, Any]) -> AsyncIterator[Simulator]:
    """A started simulator in per-call mode, without an application (set ``dial_url``)."""
    async with _sim("per_call", quarlo_sim_options) as sim:
        yield sim
