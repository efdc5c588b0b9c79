"""Leaving while work is in flight, and stopping from handlers and from other threads.

Each scenario runs in fresh interpreters, several at once so that the races differ; each must
end with exit code 0, no fatal error and within its time-out (a hang fails the test).
"""

import textwrap

import pytest

from probes import run_scripts

COPIES = 3

PRELUDE = """
import asyncio, threading, time
import quarlo_control as qc
from peer import Dialer, FakeServer, stasis_start

CLOSED = "control connection is closed"

async def dispatching(peer, ready):
    # run() installs its handler bridge just after connecting: throwaway calls until one arrives.
    for i in range(100):
        await peer.push_stasis_start(f"probe-{i}")
        try:
            return await asyncio.wait_for(ready.wait(), 0.25)
        except TimeoutError:
            pass
    raise TimeoutError("no call reached the handler")

async def settled(futures, timeout=10):
    async with asyncio.timeout(timeout):
        results = await asyncio.gather(*futures, return_exceptions=True)
    return sorted({str(r) for r in results})
"""


def run(body: str, copies: int = COPIES) -> list[str]:
    """Runs the scenario; the standard output of each copy, after checking how each ended."""
    outputs = []
    for out in run_scripts(PRELUDE + textwrap.dedent(body), copies, timeout=60):
        assert out.returncode == 0, out.stderr[-4000:]
        assert "Fatal Python error" not in out.stderr, out.stderr[-4000:]
        outputs.append(out.stdout)
    return outputs


def test_exit_while_reconnecting_with_handlers_and_commands_in_flight():
    for stdout in run("""
        async def main():
            peer = await FakeServer().start()
            peer.silence("slow")
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=60000,
                                      reconnect_backoff_ms=1)
            ready = asyncio.Event()
            loop = asyncio.get_running_loop()

            @client.on_call
            def handle(call):  # on a runtime worker, attached to the interpreter
                if call.channel_id.startswith("probe-"):
                    return loop.call_soon_threadsafe(ready.set)
                call.command("slow")
                time.sleep(0.05)  # still inside the handler when the interpreter goes
                return call.next_event()

            await client.connect()
            client.run()
            await dispatching(peer, ready)
            for i in range(20):  # each holds a runtime worker for a while: a few are enough
                await peer.push_stasis_start(f"ch-{i}")
            pending = [client.command("slow") for _ in range(100)]
            await peer.wait_for(lambda: sum(c.verb == "slow" for c in peer.commands) >= 110, timeout=20)
            await peer.stop()  # the connection and the listener go: reconnects fail, one per millisecond
            await asyncio.sleep(0.2)
            pending += [client.command("slow") for _ in range(100)]
            print("leaving", flush=True)

        asyncio.run(main())
    """):
        assert stdout == "leaving\n"


def test_exit_while_serving_calls_with_handlers_and_commands_in_flight():
    for stdout in run("""
        async def main():
            server = qc.ControlServer("demo", "secret", bind="127.0.0.1:0", reply_timeout_ms=60000)
            calls = []

            @server.on_call
            async def handle(call):
                calls.append(call)
                await asyncio.gather(call.answer(), call.next_event())

            addr = await server.bind()
            server.serve()
            dialled = [await Dialer.dial(f"ws://{addr}/call") for _ in range(50)]
            for i, conn in enumerate(dialled):
                await conn.send_stasis_start(f"ch-{i}")
            for conn in dialled:
                await conn.next_command()  # each handler's answer is on the wire, never answered
            print("leaving", len(calls), flush=True)

        asyncio.run(main())
    """):
        assert stdout == "leaving 50\n"


def test_exit_while_replies_and_events_stream_in():
    for stdout in run("""
        async def main():
            peer = await FakeServer().start()
            peer.reply_ok("big", {"rows": [{"n": i, "text": "x" * 50} for i in range(200)]})
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=60000)
            ready = asyncio.Event()
            loop = asyncio.get_running_loop()
            seen = [0]

            @client.on_call
            def handle(call):  # reads its events on the worker, until the interpreter goes
                if call.channel_id.startswith("probe-"):
                    return loop.call_soon_threadsafe(ready.set)

                async def read():
                    while await call.next_event() is not None:
                        seen[0] += 1
                return read()

            await client.connect()
            client.run()
            await dispatching(peer, ready)
            for i in range(20):
                await peer.push_stasis_start(f"ch-{i}")

            async def stream():
                n = 0
                while True:
                    await peer.push_event("ChannelDtmfReceived", f"ch-{n % 20}", {"digit": str(n % 10)})
                    n += 1
                    if n % 50 == 0:
                        await asyncio.sleep(0)

            async def ask():
                while True:
                    await asyncio.gather(*[client.command("big") for _ in range(20)])

            tasks = [asyncio.ensure_future(stream()), asyncio.ensure_future(ask())]
            while seen[0] < 500:
                await asyncio.sleep(0.01)
            print("leaving", flush=True)  # the tasks are cancelled by asyncio.run; the module's are not

        asyncio.run(main())
    """, copies=COPIES + 1):
        assert stdout == "leaving\n"


@pytest.mark.parametrize("kind, stop", [("sync", "close"), ("sync", "shutdown"), ("async", "close"),
                                        ("async", "shutdown")])
def test_stopping_the_client_from_inside_a_handler(kind, stop):
    for stdout in run(f"""
        async def main():
            peer = await FakeServer().start()
            peer.silence("slow")
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=60000)
            ready = asyncio.Event()
            in_flight = []

            def work(call):
                in_flight.append(call.command("slow"))
                if call.channel_id == "ch-stop":
                    client.{stop}()

            if {kind!r} == "sync":  # on a runtime worker, attached to the interpreter
                @client.on_call
                def handle(call):
                    if call.channel_id.startswith("probe-"):
                        return loop.call_soon_threadsafe(ready.set)
                    work(call)
            else:
                @client.on_call
                async def handle(call):
                    if call.channel_id.startswith("probe-"):
                        return ready.set()
                    work(call)

            loop = asyncio.get_running_loop()
            await client.connect()
            running = client.run()
            await dispatching(peer, ready)
            for i in range(50):
                await peer.push_stasis_start(f"ch-{{i}}")
            in_flight += [client.command("slow") for _ in range(50)]
            await peer.wait_for(lambda: sum(c.verb == "slow" for c in peer.commands) == 100)
            await peer.push_stasis_start("ch-stop")
            ended = await asyncio.wait_for(running, 10)
            await peer.wait_for(lambda: not peer.connection.is_open)  # the client closed its side
            print(ended, await settled(in_flight), len(in_flight), flush=True)
            try:
                await client.command("after")
            except qc.ControlError as exc:
                print(exc, flush=True)
            await peer.stop()

        asyncio.run(main())
    """):
        assert stdout == "None ['control connection is closed'] 101\ncontrol connection is closed\n"


def test_close_and_shutdown_from_other_threads_while_work_is_in_flight():
    for stdout in run("""
        async def main():
            peer = await FakeServer().start()
            peer.silence("slow")
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=60000)
            ready = asyncio.Event()
            failed = []

            @client.on_call
            async def handle(call):
                if call.channel_id.startswith("probe-"):
                    return ready.set()
                try:
                    await call.command("slow")
                except qc.ControlError as exc:
                    failed.append(str(exc))

            await client.connect()
            running = client.run()
            await dispatching(peer, ready)
            for i in range(100):
                await peer.push_stasis_start(f"ch-{i}")
            pending = [client.command("slow") for _ in range(100)]
            await peer.wait_for(lambda: sum(c.verb == "slow" for c in peer.commands) == 200)

            def hammer():
                for _ in range(500):
                    client.shutdown()
                    client.close()

            threads = [threading.Thread(target=hammer) for _ in range(4)]
            for t in threads:
                t.start()
            ended = await asyncio.wait_for(running, 10)
            outcomes = await settled(pending)
            await asyncio.to_thread(lambda: [t.join(10) for t in threads])
            async with asyncio.timeout(10):
                while len(failed) < 100:
                    await asyncio.sleep(0.01)
            print(ended, outcomes, sorted(set(failed)), flush=True)

            # A server closed from other threads while calls are dialled: serve() keeps accepting,
            # calls already running keep their connections, new ones reach no handler.
            server = qc.ControlServer("demo", "secret", bind="127.0.0.1:0", reply_timeout_ms=60000)
            handled = []

            @server.on_call
            async def on_server_call(call):
                handled.append(call)
                await call.answer()

            addr = await server.bind()
            serving = server.serve()
            before = await Dialer.dial(f"ws://{addr}/call")
            await before.send_stasis_start("ch-before")
            await before.reply(await before.next_command())
            closers = [threading.Thread(target=lambda: [server.close() for _ in range(500)]) for _ in range(4)]
            for t in closers:
                t.start()
            dialled = [await Dialer.dial(f"ws://{addr}/call") for _ in range(20)]
            for i, conn in enumerate(dialled):
                await conn.send_stasis_start(f"ch-{i}")
            await asyncio.to_thread(lambda: [t.join(10) for t in closers])
            late = await Dialer.dial(f"ws://{addr}/call")
            await late.send_stasis_start("ch-late")
            await asyncio.sleep(0.2)
            print(late.accepted, "ch-late" not in [c.channel_id for c in handled], flush=True)
            serving.cancel()
            for conn in dialled + [before, late]:
                conn.drop()
            await peer.stop()

        asyncio.run(main())
    """):
        assert stdout == ("None ['control connection is closed'] ['control connection is closed']\n"
                          "True True\n")


def test_exit_while_a_daemon_thread_is_inside_the_module():
    for stdout in run("""
        started = threading.Event()

        def worker():
            async def spin():
                peer = await FakeServer().start()
                client = qc.ControlClient("demo", "secret", url=peer.url)
                await client.connect()
                started.set()
                while True:
                    await asyncio.gather(*[client.command("x") for _ in range(50)])

            asyncio.run(spin())

        threading.Thread(target=worker, daemon=True).start()
        started.wait(10)
        time.sleep(0.2)
        print("leaving", flush=True)
    """):
        assert stdout == "leaving\n"


@pytest.mark.parametrize("close_first", [False, True], ids=["unclosed", "closed"])
def test_exit_while_plain_handlers_run_python_and_drop_failed_commands(close_first):
    # Each handler keeps running Python code at the exit, and the futures of its refused commands
    # are dropped unread: their "exception was never retrieved" records take logging's locks on
    # the handler threads while the main thread finalises. A handler thread frozen by the
    # finalisation while it holds such a lock, or a thread state made while the interpreter is
    # torn down, hangs or aborts the exit.
    for stdout in run(f"""
        async def main():
            peer = await FakeServer().start()
            peer.reply_error("set_var", "not_found", "no such call")
            client = qc.ControlClient("demo", "secret", url=peer.url)
            busy = threading.Semaphore(0)

            @client.on_call
            def handle(call):
                busy.release()
                deadline = time.monotonic() + 0.4
                n = 0
                while time.monotonic() < deadline:
                    call.set_var("n", str(n))
                    n += sum(range(100))
                    time.sleep(0.001)

            running = client.run()
            await peer.wait_connections(1)
            handling = 0
            for i in range(400):  # until a dozen handlers run
                await peer.push_stasis_start(f"ch-{{i}}")
                handling += await asyncio.to_thread(busy.acquire, timeout=0.01)
                if handling >= 12:
                    break
            await asyncio.sleep(0.05)
            if {close_first}:
                client.close()
            print("leaving", flush=True)

        asyncio.run(main())
    """, copies=4):
        assert stdout == "leaving\n"
