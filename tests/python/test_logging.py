"""The module's log records in Python's logging: enable_logging() / disable_logging()."""

import asyncio
import logging

import pytest

import quarlo_control as qc
from peer import FakeServer, error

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
