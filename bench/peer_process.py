"""The stand-in server (peer.py) in a process of its own, and its capacity measured with a raw
client that does no JSON work."""

from __future__ import annotations

import asyncio
import base64
import os
import subprocess
import sys

from quarlo_sim.protocol import SUBPROTOCOL

from timing import perf

HERE = os.path.dirname(os.path.abspath(__file__))


def start_peer() -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "peer.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != "PORT":
        proc.kill()
        raise SystemExit("peer did not start")
    return proc, int(line[1])


def stop_peer(proc: subprocess.Popen) -> None:
    """Closing its stdin ends the peer; killed if it has not ended within 5 s."""
    proc.stdin.close()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()


# ---------------------------------------------------------------- raw client (peer capacity)

class RawClient:
    """Minimal WebSocket client: pre-encoded masked frames out, frame headers counted in."""

    async def open(self, port: int) -> None:
        self.r, self.w = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.w.write((f"GET /control/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                      f"Sec-WebSocket-Protocol: {SUBPROTOCOL}\r\n\r\n").encode())
        await self.r.readuntil(b"\r\n\r\n")
        self.buf = b""

    @staticmethod
    def frame(text: str) -> bytes:
        data = text.encode()
        n = len(data)
        head = bytes((0x81, 0x80 | n)) if n < 126 else bytes((0x81, 0x80 | 126)) + n.to_bytes(2, "big")
        return head + b"\0\0\0\0" + data  # zero mask: payload unchanged

    async def count(self, want: int) -> None:
        got, buf = 0, self.buf
        while got < want:
            buf += await self.r.read(1 << 20)
            pos, blen = 0, len(buf)
            while blen - pos >= 2:
                n, hdr = buf[pos + 1] & 0x7F, 2
                if n == 126:
                    if blen - pos < 4:
                        break
                    n, hdr = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
                elif n == 127:
                    if blen - pos < 10:
                        break
                    n, hdr = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
                if blen - pos < hdr + n:
                    break
                pos += hdr + n
                got += 1
            buf = buf[pos:]
        self.buf = buf

    def close(self) -> None:
        self.w.close()


async def peer_capacity(port: int, total: int, window: int) -> tuple[float, float]:
    raw = RawClient()
    await raw.open(port)
    frames = [raw.frame(f'{{"id":"c-{i}","type":"command","verb":"x","target":null}}') for i in range(total)]
    t0 = perf()
    for i in range(0, total, window):
        batch = frames[i:i + window]
        raw.w.write(b"".join(batch))
        await raw.count(len(batch))
    replies = total / (perf() - t0)
    calls, rounds = 1000, 20
    t0 = perf()
    raw.w.write(raw.frame('{"id":"p","type":"command","verb":"bench_push","target":null,'
                          f'"args":{{"calls":{calls},"events_per_call":{rounds},"end":true,"tag":"raw"}}}}'))
    await raw.count(1 + calls * (rounds + 2))
    pushes = calls * (rounds + 2) / (perf() - t0)
    raw.close()
    return replies, pushes
