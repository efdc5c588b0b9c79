"""A fast stand-in control server for the benchmarks.

A hand-written WebSocket server on a raw asyncio Protocol (uvloop when installed), so that the
peer costs as little Python per frame as possible: every client frame in a read is handled in
one pass and all replies of that read leave in one write.

Behaviour on each connection:
- "hello" is answered with {"app", "protocol": 1, "subprotocol"};
- every other command is answered at once with an ok reply carrying the same id;
- the command "bench_push" (args {"calls", "events_per_call", "end", "tag"}) is answered ok, then
  the peer pushes "StasisStart" for `calls` channels, then `events_per_call` rounds of one
  "ChannelDtmfReceived" per channel (round-robin), then (when "end") one "StasisEnd" per channel.
  Channels pushed without their "StasisEnd" stay live on that connection;
- the command "bench_drop" is not answered: the peer keeps the connection's live channels for its
  application and resets the connection (no Close frame, RST on the wire);
- "resync" lists the channels kept for the application by the last "bench_drop" (and hands them
  to the new connection, so the next drop keeps them again); with nothing kept, no channels.

Run: python3.14 bench/peer.py [--port N]; prints "PORT <n>" once listening.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import json
import struct
import sys

from quarlo_sim.protocol import PROTOCOL_VERSION, SUBPROTOCOL

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

_dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
_loads = json.loads
_pack_h = struct.Struct("!BH").pack
_pack_q = struct.Struct("!BQ").pack


def frame(payload: bytes, opcode: int = 1) -> bytes:
    """One unmasked server frame."""
    n = len(payload)
    if n < 126:
        return bytes((0x80 | opcode, n)) + payload
    if n < 65536:
        return bytes((0x80 | opcode,)) + _pack_h(126, n) + payload
    return bytes((0x80 | opcode,)) + _pack_q(127, n) + payload


def unmask(mask: bytes, data: bytes) -> bytes:
    n = len(data)
    if n == 0:
        return data
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


# Channels kept by "bench_drop" for the next "resync", by application name.
HELD: dict[str, list[dict]] = {}


def snapshot(ch: str) -> dict:
    return {"channel": ch, "call_id": f"call-{ch}", "sip_call_id": f"sip-{ch}", "state": "Up", "vars": {}}


def push_frames(args: dict, live: dict[str, dict]) -> bytes:
    calls = int(args.get("calls", 0))
    rounds = int(args.get("events_per_call", 0))
    tag = str(args.get("tag", "b"))
    out = []
    chans = [f"{tag}-{i}" for i in range(calls)]
    if not args.get("end", True):
        for ch in chans:
            live[ch] = snapshot(ch)
    for i, ch in enumerate(chans):
        out.append(frame(_dumps({"type": "event", "event": "StasisStart", "channel": ch,
                                 "app": "bench", "call_id": f"call-{ch}", "sip_call_id": f"sip-{ch}",
                                 "payload": {"caller": "100", "n": i}}).encode()))
    for r in range(rounds):
        digit = "0123456789"[r % 10]
        for ch in chans:
            out.append(frame(_dumps({"type": "event", "event": "ChannelDtmfReceived", "channel": ch,
                                     "payload": {"digit": digit}}).encode()))
    if args.get("end", True):
        for ch in chans:
            out.append(frame(_dumps({"type": "event", "event": "StasisEnd", "channel": ch,
                                     "payload": {}}).encode()))
    return b"".join(out)


class PeerProtocol(asyncio.Protocol):
    def __init__(self) -> None:
        self.buf = bytearray()
        self.upgraded = False
        self.transport: asyncio.Transport | None = None
        self.app = "bench"
        self.live: dict[str, dict] = {}  # channels pushed without their StasisEnd

    def connection_made(self, transport) -> None:  # type: ignore[override]
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            import socket
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass

    def data_received(self, data: bytes) -> None:
        self.buf += data
        if not self.upgraded:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
            del self.buf[:end + 4]
            headers = {}
            for line in head[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            key = headers.get("sec-websocket-key", "").encode()
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
            resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Sec-WebSocket-Accept: {accept}\r\n")
            offered = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",")]
            if SUBPROTOCOL in offered:
                resp += f"Sec-WebSocket-Protocol: {SUBPROTOCOL}\r\n"
            self.transport.write((resp + "\r\n").encode())
            self.upgraded = True
        self._frames()

    def _frames(self) -> None:
        buf = self.buf
        pos = 0
        blen = len(buf)
        out: list[bytes] = []
        pushes: list[bytes] = []
        while True:
            if blen - pos < 2:
                break
            b0, b1 = buf[pos], buf[pos + 1]
            n = b1 & 0x7F
            hdr = 2
            if n == 126:
                if blen - pos < 4:
                    break
                n = (buf[pos + 2] << 8) | buf[pos + 3]
                hdr = 4
            elif n == 127:
                if blen - pos < 10:
                    break
                n = int.from_bytes(buf[pos + 2:pos + 10], "big")
                hdr = 10
            masked = b1 & 0x80
            if masked:
                hdr += 4
            if blen - pos < hdr + n:
                break
            payload = bytes(buf[pos + hdr:pos + hdr + n])
            if masked:
                payload = unmask(bytes(buf[pos + hdr - 4:pos + hdr]), payload)
            pos += hdr + n
            op = b0 & 0x0F
            if op == 1:
                if self._command(payload, out, pushes):
                    return  # the connection was dropped
            elif op == 9:
                out.append(frame(payload, 10))
            elif op == 8:
                out.append(frame(payload[:2], 8))
                self.transport.write(b"".join(out))
                self.transport.close()
                return
        if pos:
            del buf[:pos]
        if out or pushes:
            self.transport.write(b"".join(out) + b"".join(pushes))

    def _command(self, payload: bytes, out: list, pushes: list) -> bool:
        """Handles one command; True when it dropped the connection."""
        try:
            cmd = _loads(payload)
        except ValueError:
            return False
        cid = cmd.get("id")
        verb = cmd.get("verb")
        if verb == "hello":
            self.app = str((cmd.get("args") or {}).get("app", "bench"))
            res = {"id": cid, "type": "reply", "status": "ok",
                   "result": {"app": self.app, "protocol": PROTOCOL_VERSION, "subprotocol": SUBPROTOCOL}}
            out.append(frame(_dumps(res).encode()))
            return False
        if verb == "resync":
            held = HELD.pop(self.app, [])
            for snap in held:
                self.live[snap["channel"]] = snap
            out.append(frame(_dumps({"id": cid, "type": "reply", "status": "ok",
                                     "result": {"channels": held}}).encode()))
            return False
        if verb == "bench_drop":
            self._drop(out, pushes)
            return True
        out.append(frame(b'{"id":' + _dumps(cid).encode() + b',"type":"reply","status":"ok"}'))
        if verb == "bench_push":
            pushes.append(push_frames(cmd.get("args") or {}, self.live))
        return False

    def _drop(self, out: list, pushes: list) -> None:
        """Keeps the live channels for the next resync and resets the connection. Whatever was
        not yet written to the client is lost with it."""
        HELD[self.app] = list(self.live.values())
        self.live = {}
        out.clear()
        pushes.clear()
        sock = self.transport.get_extra_info("socket")
        if sock is not None:
            import socket
            try:  # a reset rather than an orderly FIN
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.transport.abort()
        self.buf.clear()

    def connection_lost(self, exc) -> None:
        self.transport = None


async def serve(port: int) -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(PeerProtocol, "127.0.0.1", port)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    # Exit when the parent closes our stdin.
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    server.close()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--no-uvloop", action="store_true")
    a = ap.parse_args()
    if not a.no_uvloop:
        try:
            import uvloop
            uvloop.run(serve(a.port))
            return
        except ImportError:
            pass
    asyncio.run(serve(a.port))


if __name__ == "__main__":
    main()
