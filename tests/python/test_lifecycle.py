"""Interpreter exit and the going-away guard, each in a fresh interpreter."""

from probes import run_script


def test_exit_with_commands_in_flight_and_calls_being_dispatched():
    out = run_script("""
        import asyncio, threading
        import quarlo_control as qc
        from peer import FakeServer, stasis_start

        async def main():
            peer = await FakeServer().start()
            peer.silence("slow")
            client = qc.ControlClient("demo", "secret", url=peer.url, reply_timeout_ms=60000)

            @client.on_call
            def handle(call):
                call.answer()
                threading.Event().wait(0.01)

            running = client.run()
            await peer.wait_connections(1)
            pending = [client.command("slow") for _ in range(50)]
            for i in range(50):
                await peer.send(stasis_start(f"ch-{i}"))
            await asyncio.sleep(0.05)
            # Leave without closing anything: commands, handlers and the loop are all in flight.
            print("leaving", flush=True)

        asyncio.run(main())
    """)
    assert out.returncode == 0, out.stderr
    assert "leaving" in out.stdout


def test_after_going_away_replies_become_interpreter_gone_without_code():
    out = run_script("""
        import asyncio
        import quarlo_control as qc
        from peer import FakeServer, ok

        async def main():
            peer = await FakeServer().start()
            release = asyncio.Event()

            async def late(cmd):
                await release.wait()
                return ok(cmd, {"a": 1})

            peer.on("late", late)
            client = qc.ControlClient("demo", "secret", url=peer.url)
            await client.connect()
            fut = client.command("late")
            await peer.next_command("late")
            qc._mark_interpreter_going_away()
            release.set()
            try:
                await fut
            except qc.ControlError as exc:
                print(str(exc), hasattr(exc, "code"))
            client.close()
            await peer.stop()

        asyncio.run(main())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "the Python interpreter shut down while this command was in flight False"
