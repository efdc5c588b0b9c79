"""What the tests look at: resident memory, TCP sockets and log records of their own process,
and the outcome of scripts run in a fresh interpreter."""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

# /proc/net/tcp state codes.
_TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
               "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
               "0B": "CLOSING"}


def rss_bytes() -> int:
    """The process's resident set size."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def _own_tcp_rows():
    """(local port, remote port, state, bytes in the send queue) of each TCP socket this process
    holds open."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                rows = [line.split() for line in f]
        except FileNotFoundError:
            continue
        for cols in rows:
            if cols[9] in inodes:
                yield (int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16),
                       _TCP_STATES.get(cols[3], cols[3]), int(cols[4].split(":")[0], 16))


def open_tcp_sockets(remote_port: int | None = None, *, local_port: int | None = None) -> list[str]:
    """The states of this process's open TCP sockets whose remote end (or local end) is the
    given port on loopback, listening sockets left out: the connections held to a peer, or
    accepted by a listener of this process."""
    return [state for local, remote, state, _ in _own_tcp_rows()
            if state != "LISTEN" and (remote == remote_port or local == local_port)]


def tcp_send_queue(remote_port: int) -> int:
    """Bytes sent and not yet taken by the other end, over this process's open TCP sockets to
    the given port on loopback (what piles up when the other end stops reading)."""
    return sum(queued for _, remote, _, queued in _own_tcp_rows() if remote == remote_port)


async def eventually(predicate, timeout: float = 5.0) -> None:
    """Polls a condition that nothing signals (a handler's own state, a counter); fails with
    TimeoutError if it does not hold within ``timeout``."""
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.01)


async def client_running(peer, count: int = 1) -> None:
    """Waits until a client's run() has greeted ``peer`` ``count`` times and had a moment to
    install its handlers (it does so right after the hello)."""
    await peer.wait_connections(count)
    await peer.wait_for(lambda: sum(c.verb == "hello" for c in peer.commands) >= count)
    await asyncio.sleep(0.05)


async def settle(probe, expected, timeout: float = 5.0):
    """Polls ``probe()`` until it returns ``expected`` (things the process releases in the
    background, like sockets); returns the last value seen either way."""
    value = probe()
    try:
        async with asyncio.timeout(timeout):
            while (value := probe()) != expected:
                await asyncio.sleep(0.02)
    except TimeoutError:
        pass
    return value


class Collector(logging.Handler):
    """Keeps every record that reaches it (from the module's logging thread)."""

    def __init__(self) -> None:
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def with_message(self, message: str) -> list[logging.LogRecord]:
        return [r for r in list(self.records) if r.quarlo_message == message]

    async def wait_for(self, message: str, count: int = 1, timeout: float = 5.0) -> list[logging.LogRecord]:
        async with asyncio.timeout(timeout):
            while len(found := self.with_message(message)) < count:
                await asyncio.sleep(0.01)
        return found


def run_script(body: str, timeout: float = 60, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs ``body`` in a fresh interpreter (development mode, this folder importable); its exit
    code, standard output and standard error. A script still running after ``timeout`` fails the
    test (``subprocess.TimeoutExpired``)."""
    return run_scripts(body, 1, timeout, env)[0]


def run_scripts(body: str, copies: int, timeout: float = 60,
                env: dict | None = None) -> list[subprocess.CompletedProcess]:
    """``run_script`` in ``copies`` interpreters at once (races differ from one run to the next)."""
    code = "import sys\nsys.path.insert(0, %r)\n" % HERE + textwrap.dedent(body)
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
    args = [sys.executable, "-X", "dev", "-c", code]
    procs = [subprocess.Popen(args, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(copies)]
    try:
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=timeout)
            results.append(subprocess.CompletedProcess(args, proc.returncode, out, err))
        return results
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
