"""Shared fixtures: the fake control endpoint, the per-call dialer and the simulator."""

import logging
import pathlib
import signal
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

from calls import Env, close_client, open_call  # noqa: E402
from peer import DialedConnection, Dialer, FakeServer  # noqa: E402
from probes import Collector  # noqa: E402

# A shell without job control starts its background jobs with Ctrl-C ignored, and the programs
# the tests start would inherit that: the tests that interrupt them expect Python's own handling.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
async def make_fake_server():
    """Factory: ``await make_fake_server(token=..., subprotocol=..., ...)``; all stopped after the test."""
    servers: list[FakeServer] = []

    async def make(**options) -> FakeServer:
        server = FakeServer(**options)
        servers.append(server)
        return await server.start()

    yield make
    for server in servers:
        await server.stop()


@pytest.fixture
async def fake_server(make_fake_server) -> FakeServer:
    return await make_fake_server()


@pytest.fixture
async def env(fake_server):
    """A running ControlClient on the fake server and the first Call its handler received."""
    client, runner, call = await open_call(fake_server)
    yield Env(fake_server, client, call)
    await close_client(client, runner)


@pytest.fixture
async def dial():
    """``await dial(url, **options)``: ``Dialer.dial`` whose connections are dropped after the test."""
    dialed: list[DialedConnection] = []

    async def _dial(url: str, **options) -> DialedConnection:
        conn = await Dialer.dial(url, **options)
        dialed.append(conn)
        return conn

    yield _dial
    for conn in dialed:
        conn.drop()


@pytest.fixture
async def make_simulator():
    """Factory: ``await make_simulator(**options)`` returns a started ``quarlo_sim.Simulator``."""
    from quarlo_sim import Simulator

    sims = []

    async def make(**options):
        sim = Simulator(**options)
        sims.append(sim)
        await sim.start()
        return sim

    yield make
    for sim in sims:
        await sim.stop()


@pytest.fixture
def collector():
    """A handler on the parent logger of every record of the module; logging disabled again
    afterwards (``quarlo_control.enable_logging(level)`` turns records on)."""
    import quarlo_control as qc

    handler = Collector()
    logger = logging.getLogger("quarlo_control_client")
    saved = logger.level
    logger.addHandler(handler)
    logger.setLevel(1)
    yield handler
    qc.disable_logging()
    logger.removeHandler(handler)
    logger.setLevel(saved)


@pytest.fixture
def closing():
    """``closing(obj)`` returns ``obj`` and calls its ``close()`` after the test, passed or
    failed, so that a failing test leaves no client reconnecting behind it."""
    objects = []

    def register(obj):
        objects.append(obj)
        return obj

    yield register
    for obj in reversed(objects):
        obj.close()
