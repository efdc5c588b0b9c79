"""A minimal control client on plain ``websockets`` for driving the simulator in tests."""

import asyncio
import itertools
import json

from websockets.asyncio.client import connect

from quarlo_sim import SUBPROTOCOL


class Ctl:
    """A minimal control client: commands with ids, replies matched, events kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []
        self._ids = itertools.count(1)

    @classmethod
    async def open(cls, url, token="secret", hello=True):
        ws = await connect(url, additional_headers=[("Authorization", "Bearer " + token)],
                           subprotocols=[SUBPROTOCOL], proxy=None, open_timeout=5, close_timeout=1)
        ctl = cls(ws)
        if hello:
            assert (await ctl.cmd("hello", args={"app": "demo", "protocol": 1}))["status"] == "ok"
        return ctl

    async def cmd(self, verb, module=None, target=None, args=None, channel=None):
        if channel is not None:
            module, target = "sip", {"channel": channel}
        frame = {"id": f"c-{next(self._ids)}", "type": "command", "verb": verb, "target": target, "args": args}
        if module is not None:
            frame["module"] = module
        await self.ws.send(json.dumps(frame))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 5))
            if message["type"] == "reply" and message["id"] == frame["id"]:
                return message
            self.events.append(message)

    async def event(self, name=None):
        """The next event (of ``name`` when given, skipping others)."""
        while True:
            while self.events:
                ev = self.events.pop(0)
                if name is None or ev["event"] == name:
                    return ev
            self.events.append(json.loads(await asyncio.wait_for(self.ws.recv(), 5)))


def result(reply):
    assert reply["status"] == "ok", reply
    return reply.get("result")


def code(reply):
    assert reply["status"] == "error", reply
    return reply["error"]["code"]
