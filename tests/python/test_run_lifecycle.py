"""run()/serve() against close() and cancellation, handler threads, and what a handler's exception
or a closed event loop may do to the process.

The scenarios that could end the process run in fresh interpreters.
"""

import asyncio
import random
import textwrap
import threading
import time

import pytest

import quarlo_control as qc
from peer import FakeServer
from probes import run_script


def client_for(peer: FakeServer, **kw) -> qc.ControlClient:
    kw.setdefault("reply_timeout_ms", 2000)
    kw.setdefault("reconnect_backoff_ms", 50)
    return qc.ControlClient("demo", "secret", url=peer.url, **kw)


async def eventually(predicate, timeout=5.0):
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.01)


async def dispatching(peer, seen, prefix="probe"):
    """Pushes throwaway calls until one reaches the handler (run() installs it after connecting)."""
    await peer.wait_connections(1)
    for i in range(100):
        await peer.push_stasis_start(f"{prefix}-{i}")
        try:
            return await eventually(lambda: any(c.startswith(prefix) for c in seen), 0.25)
        except TimeoutError:
            pass
    raise TimeoutError("no call reached the handler")


# ---- in a fresh interpreter -------------------------------------------------------------------

def script(body: str):
    out = run_script(textwrap.dedent(body), timeout=60)
    assert "Fatal Python error" not in out.stderr, out.stderr[-4000:]
    return out


def test_releases_from_runtime_threads_after_a_subinterpreter_existed():
    pytest.importorskip("concurrent.interpreters", reason="this interpreter has no concurrent.interpreters")
    # Once any subinterpreter has existed, the old "is this thread attached?" question answered
    # yes on every thread: a runtime thread then released futures without a thread state.
    out = script("""
        import asyncio, time
        from concurrent import interpreters
        import quarlo_control as qc
        from peer import FakeServer

        interpreters.create().close()

        async def main():
            peer = await FakeServer().start()
            peer.silence("slow")
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=300)
            await client.connect()
            pending = [client.command("slow") for _ in range(20)]
            await asyncio.sleep(0.05)
            return pending  # the loop closes before their time-outs fire

        pending = asyncio.run(main())
        del pending
        time.sleep(1)
        print("survived", flush=True)
    """)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "survived" in out.stdout


HANDLER_SCRIPT = """
    import asyncio, sys
    import quarlo_control as qc
    from peer import FakeServer, stasis_start

    async def main():
        peer = await FakeServer().start()
        client = qc.ControlClient("demo", "secret", url=peer.url)
        handled = []

        def {kind}(*args):
            handled.append(args)
            raise {raised}

        client.{register}({kind})
        try:
            running = client.run()
            await peer.wait_connections(1)
            for i in range(200):
                if handled:
                    break
                {push}
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.3)
            print("handled", len(handled) > 0, flush=True)
        finally:
            client.close()
            await asyncio.wait_for(running, 5)
            await peer.stop()
            print("finally ran", flush=True)

    asyncio.run(main())
    sys.exit(7)
"""


@pytest.mark.parametrize("raised", ["SystemExit(3)", "KeyboardInterrupt()"])
@pytest.mark.parametrize("kind, register, push", [
    ("on_call", "on_call", "await peer.push_stasis_start(f'ch-{i}')"),
    ("on_app_event", "on_app_event", "await peer.push_event('DeviceStateChanged', payload={'i': i})"),
])
def test_base_exception_in_a_plain_handler_leaves_the_process_alone(kind, register, push, raised):
    out = script(HANDLER_SCRIPT.format(kind=kind, register=register, push=push, raised=raised))
    # The application's own exit status, its finally blocks, no signal.
    assert out.returncode == 7, (out.returncode, out.stderr[-4000:])
    assert "handled True" in out.stdout and "finally ran" in out.stdout, out.stderr[-4000:]
    if raised.startswith("KeyboardInterrupt"):
        assert "KeyboardInterrupt" in out.stderr  # reported like any handler failure
    else:
        assert "SystemExit" not in out.stderr  # ignored, as a thread of threading ignores it


def test_a_run_whose_loop_closed_lets_the_connection_go_quietly():
    out = script("""
        import asyncio, logging
        import quarlo_control as qc
        from peer import FakeServer

        async def serve_peer(ready, stop):
            peer = await FakeServer().start()
            ready.put_nowait(peer)
            await stop.wait()
            await peer.stop()

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("quarlo_control_client").addHandler(Keep())
        qc.enable_logging(logging.WARNING)

        import threading, queue
        peers = queue.Queue()
        peer_loop = asyncio.new_event_loop()
        stop = asyncio.Event()
        threading.Thread(target=peer_loop.run_until_complete, args=(serve_peer(peers, stop),), daemon=True).start()
        peer = peers.get(timeout=10)

        client = qc.ControlClient("demo", "secret", url=peer.url)

        @client.on_call
        def handle(call):
            pass

        async def app():
            client.run()  # never awaited: the application forgets it
            await asyncio.sleep(0.5)

        asyncio.run(app())  # closes the loop run() belongs to

        def closed():
            return asyncio.run_coroutine_threadsafe(
                peer.wait_for(lambda: peer.connections and not peer.connection.is_open, timeout=10),
                peer_loop).result(15)
        closed()
        import time
        time.sleep(0.3)
        print("closed", flush=True)
        peer_loop.call_soon_threadsafe(stop.set)
        print(records, flush=True)
    """)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "closed" in out.stdout
    assert "control: event loop of run() closed \u2014 shutting down" in out.stdout
    assert "Traceback" not in out.stderr, out.stderr[-4000:]


# ---- in this interpreter ----------------------------------------------------------------------

async def test_fifty_blocked_handlers_hold_up_neither_the_next_call_nor_another_client(fake_server):
    release = threading.Event()
    blocked = threading.Semaphore(0)
    seen: list[str] = []
    other_seen: list[str] = []
    client = client_for(fake_server)
    other_peer = await FakeServer().start()
    other = client_for(other_peer)

    @client.on_call
    def handle(call):
        seen.append(call.channel_id)
        if call.channel_id.startswith("block-"):
            blocked.release()
            release.wait(20)

    @other.on_call
    def handle_other(call):
        other_seen.append(call.channel_id)

    runs = [client.run(), other.run()]
    try:
        await dispatching(fake_server, seen)
        await dispatching(other_peer, other_seen)
        for i in range(50):
            await fake_server.push_stasis_start(f"block-{i}")
        for _ in range(50):
            assert await asyncio.to_thread(blocked.acquire, True, 10), "a blocked handler never started"
        await fake_server.push_stasis_start("the-51st")
        await other_peer.push_stasis_start("elsewhere")
        await eventually(lambda: "the-51st" in seen and "elsewhere" in other_seen, timeout=5)
    finally:
        release.set()
        client.close()
        other.close()
        await asyncio.wait_for(asyncio.gather(*runs), 10)
        await other_peer.stop()


async def test_a_new_run_is_accepted_once_the_cancellation_reached_the_caller(fake_server):
    client = client_for(fake_server)
    seen: list[str] = []

    @client.on_call
    def handle(call):
        seen.append(call.channel_id)

    first = client.run()
    await dispatching(fake_server, seen, "first")
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    second = client.run()  # at once, not a few milliseconds later
    with pytest.raises(RuntimeError, match=r"^run\(\) is already in progress on this client$"):
        client.run()
    await dispatching(fake_server, seen, "second")
    assert len(fake_server.connections) == 1  # the cancelled run kept its session for the next
    client.close()
    assert await asyncio.wait_for(second, 5) is None


async def test_close_from_inside_a_handler_returns_and_later_calls_reach_no_handler(fake_server):
    client = client_for(fake_server)
    seen: list[str] = []
    closed = threading.Event()

    @client.on_call
    def handle(call):
        seen.append(call.channel_id)
        if call.channel_id == "closer":
            client.close()  # must not wait for its own dispatch
            closed.set()

    running = client.run()
    await dispatching(fake_server, seen)
    await fake_server.push_stasis_start("closer")
    assert await asyncio.to_thread(closed.wait, 5)
    assert await asyncio.wait_for(running, 5) is None
    count = len(seen)
    await asyncio.sleep(0.1)
    assert len(seen) == count


async def test_run_and_close_racing_on_two_threads_end_in_one_of_the_sequential_orders(make_fake_server):
    # Whatever the interleaving, a close() that has returned leaves no handler to be called: the
    # run either took the handler first and is stopped by the close, or found it dropped.
    for _ in range(10):
        peer = await make_fake_server()
        client = client_for(peer)
        calls: list[str] = []
        client.on_call(lambda call: calls.append(call.channel_id))
        go = threading.Barrier(2)

        def closer():
            go.wait()
            client.close()

        thread = threading.Thread(target=closer)
        thread.start()
        go.wait()
        running = client.run()
        await asyncio.to_thread(thread.join)
        try:
            await peer.wait_connections(1, timeout=1)
            await peer.push_stasis_start("after")
        except Exception:  # the run was stopped before or while it connected
            pass
        await asyncio.sleep(0.05)
        assert calls == [], "a handler ran after close() returned"
        client.close()
        assert await asyncio.wait_for(running, 5) is None


async def test_serve_refuses_a_second_serve_while_one_runs(dial):
    server = qc.ControlServer("demo", "secret", bind="127.0.0.1:0")
    seen: list[str] = []
    server.on_call(lambda call: seen.append(call.channel_id))
    serving = server.serve()
    with pytest.raises(RuntimeError, match=r"^serve\(\) is already in progress on this server$"):
        server.serve()
    serving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await serving
    again = server.serve()  # the cancellation has reached us: accepted at once
    addr = await server.bind()
    conn = await dial(f"ws://{addr}/call")
    await conn.send_stasis_start("ch-1")
    await eventually(lambda: seen == ["ch-1"])
    again.cancel()
    with pytest.raises(asyncio.CancelledError):
        await again
    server.close()


async def test_no_plain_handler_begins_after_close_returned(make_fake_server):
    # A flood of calls keeps many handler threads starting handlers while close() lands from
    # another thread: a handler whose first line runs after close() returned is a late one.
    rng = random.Random(5)
    late: list[str] = []
    for _ in range(10):
        peer = await make_fake_server()
        client = client_for(peer)
        returned = threading.Event()
        started = threading.Event()

        @client.on_call
        def handle(call):
            if returned.is_set():
                late.append(call.channel_id)
            started.set()
            sum(range(rng.randrange(1000)))

        def closer(delay):
            started.wait(10)
            time.sleep(delay)
            client.close()
            returned.set()

        running = client.run()
        await peer.wait_connections(1)
        thread = threading.Thread(target=closer, args=(rng.random() * 0.01,))
        thread.start()
        for i in range(400):
            await peer.push_stasis_start(f"ch-{i}")
            if returned.is_set():
                break
        await asyncio.to_thread(thread.join)
        await asyncio.sleep(0.05)
        assert await asyncio.wait_for(running, 5) is None
    assert late == [], "handlers began after close() returned"


async def test_close_does_not_wait_for_plain_handlers_blocked_outside_the_module(fake_server):
    # Handlers that have begun and block in plain Python (a lock, a sleep): close() returns while
    # they still wait, and the run ends; they finish on their own later.
    client = client_for(fake_server)
    seen: list[str] = []
    release = threading.Event()
    blocked = threading.Semaphore(0)

    @client.on_call
    def handle(call):
        seen.append(call.channel_id)
        if call.channel_id.startswith("held"):
            blocked.release()
            if call.channel_id == "held-sleep":
                time.sleep(3)
            else:
                release.wait(10)

    running = client.run()
    await dispatching(fake_server, seen)
    for channel in ("held-event", "held-sleep"):
        await fake_server.push_stasis_start(channel)
        assert await asyncio.to_thread(blocked.acquire, True, 5)
    closer = threading.Thread(target=client.close)
    closer.start()
    await asyncio.to_thread(closer.join, 2)
    returned = not closer.is_alive()
    release.set()
    await asyncio.to_thread(closer.join)
    assert returned, "close() waited for handlers that had begun"
    assert await asyncio.wait_for(running, 5) is None
