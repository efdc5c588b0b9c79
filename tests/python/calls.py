"""What the tests of one call share: a running client with one Call (the `env` fixture of
conftest.py), the exact text of a command's arguments, and the check of an argument refusal."""

import asyncio
from dataclasses import dataclass

import quarlo_control as qc
from peer import FakeServer, stasis_start

U = "sip:alice@example.com"  # a target URI for the dialing methods


def wire_args(cmd) -> str:
    """The exact text of a command frame's "args" (it is the frame's last key)."""
    raw = cmd.raw
    return raw[raw.index(',"args":') + len(',"args":'):-1]


@dataclass
class Env:
    fake: FakeServer
    client: qc.ControlClient
    call: qc.Call

    def mark(self) -> int:
        return len(self.fake.commands)

    async def assert_nothing_sent_since(self, mark: int) -> None:
        # A marker command sent afterwards must be the only new frame.
        await self.call.command("marker")
        await self.fake.wait_for(lambda: len(self.fake.commands) > mark)
        assert [c.verb for c in self.fake.commands[mark:]] == ["marker"]

    async def sent(self, verb: str):
        cmd = await self.fake.next_command(verb)
        assert cmd.target == {"channel": self.call.channel_id}
        return cmd


async def open_call(fake: FakeServer, frame=stasis_start):
    """A running client and the first Call its on_call handler receives.

    The handler bridge is installed by run() shortly after it starts, so the announcement is
    repeated under a fresh channel id until one reaches the handler."""
    client = qc.ControlClient("demo", "secret", url=fake.url)
    calls: asyncio.Queue = asyncio.Queue()

    @client.on_call
    async def on_call(call):
        calls.put_nowait(call)

    await client.connect()
    runner = asyncio.ensure_future(client.run())
    for n in range(1, 40):
        await fake.send(frame(f"ch-{n}"))
        try:
            return client, runner, await asyncio.wait_for(calls.get(), 0.25)
        except TimeoutError:
            continue
    raise TimeoutError("no call reached the handler")


async def close_client(client, runner) -> None:
    client.close()
    await asyncio.wait_for(runner, 5)


def check_refusal(info, message, note) -> None:
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
