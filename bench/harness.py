"""The clients under test: quarlo_control ("ours") or the websockets baseline, connected and
running, with a per-call handler that each scenario swaps."""

from __future__ import annotations

import asyncio

import quarlo_control as qc
from baseline import BaselineClient
from cpu import CpuMeter


class Harness:
    """One connected client of either kind, with a swappable per-call handler. With `sync` the
    registered handler is a plain function (run on the client's handler pool, or on the
    baseline's thread pool); otherwise a coroutine function."""

    def __init__(self, kind: str, url: str, sync: bool = False):
        self.kind, self.url, self.sync = kind, url, sync
        self.handler = None
        self.tag = 0
        self.cpu: CpuMeter | None = None

    async def __aenter__(self):
        self.cpu = CpuMeter()  # on the loop's thread: the scenarios start and stop it
        if self.sync:
            def on_call(call):
                self.handler(call)
        else:
            async def on_call(call):
                await self.handler(call)

        if self.kind == "ours":
            self.client = qc.ControlClient("bench", "tok", url=self.url, reply_timeout_ms=60000)
            self.client.on_call(on_call)
            await self.client.connect()
            self.run_fut = self.client.run()
        else:
            self.client = BaselineClient("bench", "tok", self.url, reply_timeout=60.0)
            self.client.on_call(on_call)
            await self.client.connect()
            self.run_fut = asyncio.ensure_future(self.client.run())
        await asyncio.sleep(0.1)  # run() installs the handler just after it starts
        return self

    async def __aexit__(self, *exc):
        if self.kind == "ours":
            self.client.close()
        else:
            await self.client.close()
        try:
            await asyncio.wait_for(self.run_fut, 5)
        except (asyncio.TimeoutError, qc.ControlError):
            pass

    def command(self, verb, **kw):
        return self.client.command(verb, **kw)

    def push(self, calls: int, events_per_call: int, end: bool):
        self.tag += 1
        return self.command("bench_push", args={"calls": calls, "events_per_call": events_per_call,
                                                "end": end, "tag": f"{self.kind}{self.tag}"})
