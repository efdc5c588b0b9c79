"""An application wired to a simulator, for tests: ``SimulatedApp``.

    async with SimulatedApp("outbound", seed=1) as app:     # or "per_call"
        app.on_call(my_handler)
        channel = await app.sim.offer_call()
        await app.sim.wait_ended(channel)

In outbound mode it runs a ``ControlClient`` against the simulator; in per-call mode a
``ControlServer`` that the simulator dials once per call. Both are ready to take calls when
``start()`` returns. The pytest fixtures of ``quarlo_sim.pytest_plugin`` are built on it.

A handler may be a coroutine function or a plain function. A plain one runs on a thread of the
module's handler pool and may block there on the call's blocking face (``call.sync``): the
teardown's close wakes it, and ``stop()`` waits for it to return.
"""

from __future__ import annotations

import asyncio
import contextlib
import threading
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any, Self

from .simulator import Simulator, normalise_mode

if TYPE_CHECKING:
    import quarlo_control as qc

CallHandler = Callable[["qc.Call"], object]
AppEventHandler = Callable[[str, Any], object]


class HandlerFailed(AssertionError):
    """A handler of the application raised; the first failure is its cause."""


class SimulatedApp:
    """A simulator and a connection of the application to it, in one of the two modes.

    Calls go to the handler set with ``on_call`` (it may be changed at any time); while none
    is set they queue up for ``next_call()``. A handler's exception is kept in ``errors``
    and raised as ``HandlerFailed`` by ``check()`` and by ``stop()``.

    ``stop()`` cancels the coroutine handlers still running; a plain handler cannot be
    cancelled, so the close wakes whatever it waits for and ``stop()`` waits for it to return.
    What it meets from then on because of the close (``ControlConnectionError``) is the
    teardown's doing, like a coroutine handler's cancellation, and not a failure.
    """

    # How long stop() waits for the plain handlers once everything they could wait for is closed.
    PLAIN_HANDLER_GRACE = 5.0

    def __init__(self, mode: str = "outbound", *, reply_timeout_ms: int = 5000, **sim_options: Any):
        self.mode = normalise_mode(mode)
        self.sim = Simulator(mode=self.mode, **sim_options)
        self.reply_timeout_ms = reply_timeout_ms
        self.client: qc.ControlClient | None = None
        self.server: qc.ControlServer | None = None
        self.errors: list[BaseException] = []
        self._lock = threading.Lock()  # handlers run on the module's threads too
        self._handlers_idle = threading.Condition(self._lock)
        self._plain_running = 0  # handler calls on the module's threads, under _lock
        self._stopping = False
        self._call_handler: CallHandler | None = None
        self._app_event_handler: AppEventHandler | None = None
        self._waiting: asyncio.Queue[qc.Call] = asyncio.Queue()
        self._tasks: set[asyncio.Task[Any]] = set()
        self._running: asyncio.Future[Any] | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    # ---- handlers

    def on_call[H: CallHandler](self, handler: H | None) -> H | None:
        """Sends the calls from now on to ``handler`` (``None``: to ``next_call()``); returns it,
        so that it works as a decorator. Like the module's own, a plain function runs on a
        thread of the module's handler pool and a coroutine function on the event loop."""
        with self._lock:
            self._call_handler = handler
        return handler

    def on_app_event[H: AppEventHandler](self, handler: H | None) -> H | None:
        """Sends application events to ``handler(name, payload)`` (outbound mode)."""
        with self._lock:
            self._app_event_handler = handler
        return handler

    async def next_call(self, timeout: float = 5.0) -> qc.Call:
        """The next call that no handler took."""
        try:
            async with asyncio.timeout(timeout):
                return await self._waiting.get()
        except TimeoutError:
            raise TimeoutError(f"quarlo_sim: no call reached the application within {timeout:g} s "
                               f"({self.sim.stats.calls_offered} offered)") from None

    async def offer_call(self, timeout: float = 5.0) -> tuple[Any, qc.Call]:
        """Offers a call and returns the simulator's channel with the application's ``Call``
        (for use while no handler is set)."""
        channel = await self.sim.offer_call(timeout)
        return channel, await self.next_call(timeout)

    def check(self) -> None:
        """Raises ``HandlerFailed`` if a handler raised."""
        with self._lock:
            errors = list(self.errors)
        if errors:
            raise HandlerFailed(f"{len(errors)} handler(s) failed, first: {errors[0]!r}") from errors[0]

    async def wait_handlers(self, timeout: float = 5.0) -> None:
        """Waits until every handler started so far has returned, plain or coroutine."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        pending = [t for t in self._tasks if not t.done()]
        try:
            if pending:
                async with asyncio.timeout_at(deadline):
                    await asyncio.gather(*pending, return_exceptions=True)
            # A thread waits for the plain ones, for no longer than what is left.
            if not await asyncio.to_thread(self._plain_handlers_return, max(deadline - loop.time(), 0)):
                raise TimeoutError
        except TimeoutError:
            raise TimeoutError(f"quarlo_sim: {len(pending) + self._plain_running} handler(s) still running "
                               f"after {timeout:g} s") from None

    def _plain_handlers_return(self, timeout: float) -> bool:
        with self._handlers_idle:
            return self._handlers_idle.wait_for(lambda: self._plain_running == 0, timeout)

    def _dispatch(self, call: qc.Call) -> object:
        # Runs on a thread of the module's handler pool: hand the call on under our lock.
        with self._lock:
            handler = self._call_handler
        if handler is None:
            loop = self._loop
            if loop is not None:
                loop.call_soon_threadsafe(self._waiting.put_nowait, call)
            return None
        return self._guard(handler, call)

    def _dispatch_app_event(self, name: str, payload: Any) -> object:
        with self._lock:
            handler = self._app_event_handler
        return None if handler is None else self._guard(handler, name, payload)

    def _guard(self, handler: Callable[..., object], *args: Any) -> object:
        # Runs on a thread of the module's handler pool: the whole of a plain handler, or the
        # making of a coroutine handler's coroutine.
        with self._lock:
            self._plain_running += 1
        try:
            result = handler(*args)
        except BaseException as exc:
            if not self._failed(exc):
                return None  # interrupted by the teardown: nothing to print either
            raise
        finally:
            with self._lock:
                self._plain_running -= 1
                self._handlers_idle.notify_all()
        if asyncio.iscoroutine(result):
            return self._watch(result)
        return result

    def _failed(self, exc: BaseException) -> bool:
        """Keeps a handler's exception for ``check()``; false for what the teardown's close
        caused, which is no failure of the handler."""
        import quarlo_control as qc

        with self._lock:
            if self._stopping and isinstance(exc, qc.ControlConnectionError):
                return False
            self.errors.append(exc)
        return True

    async def _watch(self, coro: Coroutine[Any, Any, Any]) -> Any:
        task = asyncio.current_task()
        if task is not None:
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        try:
            return await coro
        except asyncio.CancelledError:
            raise
        except BaseException as exc:
            self._failed(exc)
            raise

    # ---- lifecycle

    async def start(self) -> Self:
        import quarlo_control as qc

        self._loop = asyncio.get_running_loop()
        sim = self.sim
        await sim.start()
        try:
            if self.mode == "outbound":
                client = self.client = qc.ControlClient(sim.app, sim.token, url=sim.url,
                                                        reply_timeout_ms=self.reply_timeout_ms)
                client.on_call(self._dispatch)
                client.on_app_event(self._dispatch_app_event)
                await client.connect()
                self._running = client.run()
                # run() installs its handlers after it has taken the connection, and only then
                # supervises it: once the reconnect that follows a cut sends its resync, calls
                # reach the handlers.
                resyncs = sum(1 for c in sim.commands if c.get("verb") == "resync")
                sim.drop_connection()
                await sim.wait_for(lambda: sum(1 for c in sim.commands if c.get("verb") == "resync") > resyncs
                                   and sim.connected, what="the application's run() to reconnect after a cut "
                                                           "(its handlers are installed then)")
            else:
                server = self.server = qc.ControlServer(sim.app, sim.token, bind="127.0.0.1:0",
                                                        reply_timeout_ms=self.reply_timeout_ms)
                server.on_call(self._dispatch)
                sim.dial_url = f"ws://{await server.bind()}/"
                # serve() installs its handler before it accepts: a call dialled early waits.
                self._running = server.serve()
        except BaseException:
            await self.stop(check=False)
            raise
        sim.reset_stats()
        return self

    async def stop(self, check: bool = True) -> None:
        """Closes the application's side, cancels handlers still running, stops the simulator;
        waits for the plain handlers still running (the close has woken them); then raises
        ``HandlerFailed`` if a handler failed (unless ``check`` is false)."""
        with self._lock:
            self._stopping = True
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        if self.client is not None:
            self.client.close()
        if self.server is not None:
            self.server.close()
        if self._running is not None:
            if self.server is not None:
                self._running.cancel()
            with contextlib.suppress(BaseException):
                await self._running
            self._running = None
        await self.sim.stop()
        if not await asyncio.to_thread(self._plain_handlers_return, self.PLAIN_HANDLER_GRACE):
            with self._lock:
                self.errors.append(TimeoutError(
                    f"quarlo_sim: {self._plain_running} plain handler(s) still running "
                    f"{self.PLAIN_HANDLER_GRACE:g} s after the application was closed"))
        while not self._waiting.empty():
            self._waiting.get_nowait()
        if check:
            self.check()

    async def __aenter__(self) -> Self:
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.stop(check=exc[0] is None)
