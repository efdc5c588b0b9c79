"""A plain pure-Python asyncio client of the control protocol on `websockets`.

Written the way a competent user would write their own: one reader task, id correlation
through a dict of futures, one asyncio.Queue per call, a handler task per call (a plain function
as handler runs on a thread pool instead). `run()` keeps the connection up: after a loss it
reconnects at once, greets the server again and asks it with "resync" which calls it still
holds, handing each to the handler as a re-attached call. It is the yardstick the benchmarks
compare quarlo_control against.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import json
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Awaitable, Callable

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed
from websockets.typing import Subprotocol

SUBPROTOCOL = "quarlo-control.v1"


class BaselineError(Exception):
    def __init__(self, code: str | None, message: str):
        super().__init__(message)
        self.code = code


class BaselineCall:
    def __init__(self, client: "BaselineClient", frame: dict, reattached: bool = False):
        self.client = client
        self.channel_id: str = frame["channel"]
        self.call_id = frame.get("call_id")
        self.payload = frame if reattached else frame.get("payload")
        self.is_reattached = reattached
        self._events: asyncio.Queue[dict | None] = asyncio.Queue()

    async def next_event(self) -> dict | None:
        return await self._events.get()

    def answer(self) -> Awaitable[Any]:
        return self.client.command("answer", target=self.channel_id)

    def hangup(self) -> Awaitable[Any]:
        return self.client.command("hangup", target=self.channel_id)

    def command(self, verb: str, args: Any = None) -> Awaitable[Any]:
        return self.client.command(verb, target=self.channel_id, args=args)


class BaselineClient:
    def __init__(self, app: str, token: str, url: str, reply_timeout: float = 10.0):
        self.app, self.token, self.url = app, token, url
        self.reply_timeout = reply_timeout
        self._ids = itertools.count(1)
        self._pending: dict[str, asyncio.Future] = {}
        self._calls: dict[str, BaselineCall] = {}
        self._handler: Callable[[BaselineCall], Awaitable[None]] | None = None
        self._tasks: set[asyncio.Task] = set()
        self._ws = None
        self._reader: asyncio.Task | None = None
        self._closing = False
        self._pool: ThreadPoolExecutor | None = None
        self._sync = False

    def on_call(self, fn):
        self._handler = fn
        self._sync = not inspect.iscoroutinefunction(fn)
        if self._sync and self._pool is None:
            self._pool = ThreadPoolExecutor(max_workers=os.cpu_count() or 2)
        return fn

    async def connect(self) -> None:
        self._ws = await connect(self.url, additional_headers=[("Authorization", "Bearer " + self.token)],
                                 subprotocols=[Subprotocol(SUBPROTOCOL)], compression=None,
                                 max_size=None, ping_interval=None)
        self._reader = asyncio.create_task(self._read())
        await self.command("hello", args={"app": self.app, "protocol": 1})

    async def run(self) -> None:
        """Connects if needed, then reconnects after every loss until close(). The first
        attempt after a loss is immediate, later ones a second apart."""
        if self._ws is None:
            await self.connect()
        while not self._closing:
            await asyncio.shield(self._reader)
            while not self._closing:
                try:
                    await self.connect()
                    break
                except (OSError, ConnectionClosed, BaselineError, asyncio.TimeoutError):
                    await asyncio.sleep(1.0)
            else:
                return
            try:
                result = await self.command("resync")
            except BaselineError:
                continue
            for snap in (result or {}).get("channels", []):
                self._attach(BaselineCall(self, snap, reattached=True))

    async def command(self, verb: str, module: str | None = None, target: str | None = None,
                      args: Any = None) -> Any:
        cid = f"c-{next(self._ids)}"
        frame: dict[str, Any] = {"id": cid, "type": "command", "verb": verb, "target": target}
        if module is not None:
            frame["module"] = module
        if args is not None:
            frame["args"] = args
        fut = asyncio.get_running_loop().create_future()
        self._pending[cid] = fut
        try:
            await self._ws.send(json.dumps(frame, separators=(",", ":")))
            return await asyncio.wait_for(fut, self.reply_timeout)
        finally:
            self._pending.pop(cid, None)

    async def _read(self) -> None:
        try:
            async for message in self._ws:
                frame = json.loads(message)
                kind = frame.get("type")
                if kind == "reply":
                    fut = self._pending.pop(frame.get("id"), None)
                    if fut is not None and not fut.done():
                        if frame.get("status") == "ok":
                            fut.set_result(frame.get("result"))
                        else:
                            err = frame.get("error") or {}
                            fut.set_exception(BaselineError(err.get("code"), err.get("message", "")))
                elif kind == "event":
                    self._on_event(frame)
        except (ConnectionClosed, OSError):
            pass
        finally:
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(BaselineError(None, "control connection is closed"))
            if self._closing:  # otherwise the calls wait for the resync after the reconnect
                for call in self._calls.values():
                    call._events.put_nowait(None)
                self._calls.clear()

    def _on_event(self, frame: dict) -> None:
        name, channel = frame.get("event"), frame.get("channel")
        if channel is None:
            return
        if name == "StasisStart":
            self._attach(BaselineCall(self, frame))
            return
        call = self._calls.get(channel)
        if call is None:
            return
        call._events.put_nowait({"kind": name, "payload": frame.get("payload")})
        if name == "StasisEnd":
            del self._calls[channel]
            call._events.put_nowait(None)

    def _attach(self, call: BaselineCall) -> None:
        earlier = self._calls.get(call.channel_id)
        if earlier is not None:  # the handle from before a reconnect ends
            earlier._events.put_nowait(None)
        self._calls[call.channel_id] = call
        if self._handler is None:
            return
        if self._sync:
            task = asyncio.get_running_loop().run_in_executor(self._pool, self._handler, call)
        else:
            task = asyncio.create_task(self._handler(call))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def close(self) -> None:
        self._closing = True
        if self._ws is not None:
            await self._ws.close()
        if self._reader is not None:
            await self._reader
        for call in self._calls.values():
            call._events.put_nowait(None)
        self._calls.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=False)
