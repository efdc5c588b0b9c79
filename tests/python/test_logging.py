"""The module's log records in Python's logging: enable_logging() / disable_logging()."""

import asyncio
import logging
import threading

import pytest

import quarlo_control as qc
from peer import FakeServer, error, ok

ROOT = "quarlo_control_client"


def client_for(peer: FakeServer, token: str = "secret") -> qc.ControlClient:
    return qc.ControlClient("demo", token, url=peer.url, reply_timeout_ms=2000, reconnect_backoff_ms=50)


async def test_records_reach_their_loggers_with_level_message_and_fields(fake_server, collector):
    qc.enable_logging(5)
    client = client_for(fake_server)
    await client.connect()

    hello = (await collector.wait_for("control: handshake complete"))[0]
    assert (hello.name, hello.levelno, hello.levelname) == (f"{ROOT}.client", logging.INFO, "INFO")
    assert hello.getMessage() == "control: handshake complete app=demo protocol=1"
    assert hello.quarlo_fields == {"app": "demo", "protocol": "1"}

    sent = (await collector.wait_for("control: sending command"))[0]  # the hello itself
    assert (sent.name, sent.levelno, sent.levelname) == (f"{ROOT}.session", 5, "TRACE")
    assert sent.getMessage() == "control: sending command id=c-1 verb=hello"

    await fake_server.send("not json")
    bad = (await collector.wait_for("control: malformed inbound frame \u2014 dropping"))[0]
    assert (bad.name, bad.levelno) == (f"{ROOT}.session", logging.WARNING)
    assert list(bad.quarlo_fields) == ["error"] and bad.quarlo_fields["error"]
    error = bad.quarlo_fields["error"].replace("\\", "\\\\").replace('"', '\\"')
    assert bad.getMessage() == f'control: malformed inbound frame \u2014 dropping error="{error}"'
    client.close()


async def test_level_threshold_and_disable(make_fake_server, collector):
    malformed = "control: malformed inbound frame \u2014 dropping"
    first = await make_fake_server()
    qc.enable_logging(logging.WARNING)
    quiet = client_for(first)
    await quiet.connect()  # its INFO and TRACE records are not even produced
    await first.send("not json")
    await collector.wait_for(malformed)
    assert not [r for r in collector.records if r.levelno < logging.WARNING]

    qc.disable_logging()
    second = await make_fake_server()
    unheard = client_for(second)
    await unheard.connect()
    await second.send("not json either")
    await unheard.command("ping")  # its reply follows that frame: the frame has been read

    # Records arrive in order: once one made after enabling again is in, any made while
    # disabled would be in too.
    qc.enable_logging(logging.DEBUG)
    await second.send("still not json")
    await collector.wait_for(malformed, count=2)
    assert len(collector.with_message(malformed)) == 2
    assert not collector.with_message("control: handshake complete")
    quiet.close()
    unheard.close()


async def test_the_token_never_appears_in_a_record(make_fake_server, collector, dial):
    token = "tok-7Hq2-never-logged"
    peer = await make_fake_server(token=token)
    qc.enable_logging(5)

    refused = client_for(peer, token=token + "-wrong")
    with pytest.raises(qc.ControlError):
        await refused.connect()
    client = client_for(peer, token=token)
    running = client.run()
    await collector.wait_for("control: handshake complete")
    greet = peer.rules["hello"]
    hellos = []

    def refuse_first_hello_again(cmd):
        hellos.append(cmd)
        return error(cmd, "unavailable", "not yet") if len(hellos) == 1 else greet(cmd)

    peer.on("hello", refuse_first_hello_again)
    peer.drop()  # lost, then one refused reconnect, then connected again
    await collector.wait_for("control: reconnect failed \u2014 backing off")
    await collector.wait_for("control: handshake complete", count=2)

    server = qc.ControlServer("demo", token, bind="127.0.0.1:0")
    addr = await server.bind()
    serving = server.serve()
    rejected = await dial(f"ws://{addr}/call", token=token + "-wrong")
    assert not rejected.accepted
    await collector.wait_for("control: per-call dial presented a bad/missing token")
    await collector.wait_for("control: rejected per-call dial")

    assert len(collector.records) >= 6
    for record in collector.records:
        assert token not in record.getMessage()
        assert not any(token in value for value in record.quarlo_fields.values())
    client.close()
    await asyncio.wait_for(running, 5)
    serving.cancel()
    server.close()


CLOSED_LOOP = "control: event loop is closed \u2014 dropped what was meant for it"
MALFORMED = "control: malformed inbound frame \u2014 dropping"


async def test_outcomes_meant_for_a_closed_loop_are_logged_once_per_loop(fake_server, collector):
    # Commands started on loops closed before their replies came: one WARNING per loop, whatever
    # kind of outcome and however many, none for what was cancelled, and the client goes on.
    qc.enable_logging(logging.WARNING)
    held = []  # answered only along with the next ping, in the order they came
    for verb in ("slow", "describe"):
        fake_server.on(verb, held.append)
    fake_server.on("ping", lambda cmd: [ok(late, "late") for late in held] + [ok(cmd, "pong")])
    client = client_for(fake_server)
    await client.connect()
    starts = [  # what each loop starts and never awaits
        lambda: client.command("slow"),  # a reply's future
        lambda: client.describe(),  # an operation's future
        lambda: (client.command("slow"), client.describe(), client.command("slow")),
    ]

    def start_and_close(start):
        async def body():
            start()
        asyncio.run(body())

    def cancel_and_close():
        # An operation given up by its caller: its outcome, dropped with the loop, is nobody's loss.
        async def start():
            return client.describe()

        loop = asyncio.new_event_loop()
        abandoned = loop.run_until_complete(start())
        abandoned.cancel()
        loop.call_soon(loop.stop)  # one pass: its done callbacks run, nothing is drained after
        loop.run_forever()
        loop.close()

    for start in starts:
        await asyncio.to_thread(start_and_close, start)
    await asyncio.to_thread(cancel_and_close)
    await fake_server.wait_for(lambda: len(held) >= 5)
    assert await client.command("ping") == "pong"  # on a new loop, after every late reply
    await fake_server.send("not json")  # a later record: the earlier ones are in once it is
    await collector.wait_for(MALFORMED)
    assert len(collector.with_message(CLOSED_LOOP)) == len(starts)
    client.close()


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that watches no descriptor for others: the module wakes it through
    call_soon_threadsafe instead. ``woken`` is set once that has been called."""

    def __init__(self):
        super().__init__()
        self.woken = threading.Event()

    def add_reader(self, *args):
        raise NotImplementedError

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.woken.set()
        return handle


async def test_a_loop_closed_before_its_wake_up_ran_reports_what_it_drops(fake_server, collector):
    # The reply comes while the loop is stopped; the loop is woken for it, then closed before
    # that wake-up ran: what was queued for it, and what comes later, is reported once.
    qc.enable_logging(logging.WARNING)
    held = []
    fake_server.on("slow", held.append)
    fake_server.on("ping", lambda cmd: [ok(late, "late") for late in held[:1]] + [ok(cmd, "pong")])
    client = client_for(fake_server)
    await client.connect()
    loop = LoopWithoutReaders()

    async def start():
        client.command("slow"), client.command("slow")

    await asyncio.to_thread(loop.run_until_complete, start())
    await fake_server.wait_for(lambda: len(held) == 2)
    assert await client.command("ping") == "pong"  # after the first reply
    assert await asyncio.to_thread(loop.woken.wait, 5)
    loop.close()  # the wake-up never runs
    fake_server.on("ping", lambda cmd: [ok(late, "late") for late in held[1:]] + [ok(cmd, "pong")])
    assert await client.command("ping") == "pong"  # after the second
    await fake_server.send("not json")
    await collector.wait_for(MALFORMED)
    assert len(collector.with_message(CLOSED_LOOP)) == 1
    client.close()


async def test_the_report_of_records_dropped_goes_under_the_same_parent(fake_server, collector):
    # Handlers that fall behind lose records beyond the queue's 8192; the WARNING that counts them
    # goes, like every record of the module, to a logger under ROOT: one handler there sees all.
    released = threading.Event()

    class Stuck(logging.Handler):
        def emit(self, record):
            released.wait(10)

    stuck = Stuck()
    logging.getLogger(ROOT).addHandler(stuck)
    client = client_for(fake_server)
    try:
        qc.enable_logging(logging.WARNING)
        await client.connect()
        for _ in range(9000):
            await fake_server.send("not json")
        await client.command("ping")  # its reply follows the frames: each has made its record
        released.set()
        report = (await collector.wait_for("logging: records dropped \u2014 the handlers fell behind"))[0]
        assert (report.name, report.levelno) == (f"{ROOT}.bridge", logging.WARNING)
        assert int(report.quarlo_fields["count"]) > 0
    finally:
        released.set()
        logging.getLogger(ROOT).removeHandler(stuck)
        client.close()
