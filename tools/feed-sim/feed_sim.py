#!/usr/bin/python3
"""A feed peer for tests and for trying the engine by hand.

Accepts the engine's WebSocket connection, reads its "video-subscribe" and serves "ONKV" frames
of generated JPEGs (a moving bar over a gradient, so lag and freezes show) at the subscribed
rate and size. Lines on standard input change its behaviour while it runs:

  stall / resume        stop and restart sending frames (the connection stays open)
  frames N              send N more frames, then stall
  error REASON          send "video-error" for the subscribed stream and stop frames
  state FPS             send "video-state" with that fps and resume frames
  close                 close the open session (code 1000)
  drop                  drop the TCP connection without a close frame
  refuse / accept       answer later upgrades with 403 / accept them again
  closebefore on|off    close each new session right after its subscription
  stream N              stamp frames with stream N instead of the subscribed one
  bad KIND              send one malformed frame: short badMagic badVersion badFormat badSize
                        notJpeg huge truncated
  quit                  exit

Standard output gets one line per event: "listening PORT", "connected PATH", "subscribe TEXT",
"sent N", "closed". Run it with /usr/bin/python3 (Debian's websockets package).
"""
import argparse
import asyncio
import ctypes
import ctypes.util
import http
import json
import os
import struct
import sys
import time

import websockets

TJPF_RGB = 0
TJSAMP_420 = 2


class Jpeg:
    """TurboJPEG compression through the system library."""

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0")
        lib.tjInitCompress.restype = ctypes.c_void_p
        lib.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.tjFree.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.handle = lib.tjInitCompress()

    def encode(self, rgb, width, height, quality=75):
        buf = ctypes.c_void_p()
        size = ctypes.c_ulong(0)
        rc = self.lib.tjCompress2(self.handle, rgb, width, width * 3, height, TJPF_RGB, ctypes.byref(buf),
                                  ctypes.byref(size), TJSAMP_420, quality, 0)
        if rc != 0:
            raise RuntimeError("tjCompress2 failed")
        out = ctypes.string_at(buf, size.value)
        self.lib.tjFree(buf)
        return out


def picture(width, height, n):
    """RGB bytes: a horizontal gradient with a white bar moving right and a band moving down."""
    bar = (n * 8) % max(width, 1)
    band = (n * 4) % max(height, 1)
    row = bytearray(width * 3)
    lit = bytearray(width * 3)
    for x in range(width):
        v = (x * 255) // max(width - 1, 1)
        row[3 * x:3 * x + 3] = bytes((v, 64, 255 - v))
        lit[3 * x:3 * x + 3] = bytes((v, 200, 255 - v))
    for x in range(bar, min(bar + max(width // 16, 1), width)):
        row[3 * x:3 * x + 3] = b"\xff\xff\xff"
        lit[3 * x:3 * x + 3] = b"\xff\xff\xff"
    band_rows = max(height // 12, 1)
    out = bytearray()
    for y in range(height):
        out += lit if band <= y < band + band_rows else row
    return bytes(out)


def header(width, height, stream, tag, bar_stamp, magic=b"ONKV", version=1, fmt=1):
    return magic + struct.pack("<HHHBBId", version, width, height, fmt, stream, tag & 0xFFFFFFFF, bar_stamp)


def declare_huge(jpeg, width=65000, height=65000):
    """The same JPEG with its frame header declaring another size."""
    data = bytearray(jpeg)
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            break
        marker = data[i + 1]
        length = (data[i + 2] << 8) | data[i + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            data[i + 5:i + 9] = struct.pack(">HH", height, width)
            return bytes(data)
        i += 2 + length
    return bytes(data)


class Peer:
    def __init__(self, args):
        self.args = args
        self.jpeg = Jpeg()
        self.sending = True
        self.budget = None  # frames left before stalling; None for no limit
        self.refuse = False
        self.close_before = args.close_before
        self.stream_override = None
        self.sessions = set()
        self.sent = 0
        self.bad = []

    def out(self, line):
        print(line, flush=True)

    def process_request(self, path, headers):
        if self.refuse:
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        return None

    async def handler(self, ws, path=None):
        self.out("connected %s" % (path if path is not None else getattr(ws, "path", "/")))
        self.sessions.add(ws)
        sub = None
        frames = None
        try:
            while sub is None:
                text = await ws.recv()
                if isinstance(text, str):
                    self.out("subscribe " + text)
                    sub = json.loads(text)
            if self.close_before:
                await ws.close(1000)
                return
            frames = asyncio.ensure_future(self.serve_frames(ws, sub))
            while True:
                text = await ws.recv()
                if isinstance(text, str):
                    self.out("subscribe " + text)
                    new = json.loads(text)
                    sub.clear()
                    sub.update(new)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.sessions.discard(ws)
            if frames is not None:
                frames.cancel()
            self.out("closed")

    async def serve_frames(self, ws, sub):
        n = 0
        cache = {}
        while True:
            fps = max(1, min(int(sub.get("fps", 30)), 240))
            width = max(1, min(int(sub.get("width", 640)), 4096))
            height = max(1, min(int(sub.get("height", 360)), 4096))
            stream = self.stream_override if self.stream_override is not None else int(sub.get("stream", 0))
            while self.bad:
                await ws.send(self.malformed(self.bad.pop(0), width, height, stream))
            if self.sending and (self.budget is None or self.budget > 0):
                key = (width, height, n % 64)
                body = cache.get(key)
                if body is None:
                    body = self.jpeg.encode(picture(width, height, n % 64), width, height)
                    cache[key] = body
                bar_stamp = time.monotonic_ns() / 1e9 / 2.0
                await ws.send(header(width, height, stream, n, bar_stamp) + body)
                n += 1
                self.sent += 1
                if self.budget is not None:
                    self.budget -= 1
                if self.args.verbose:
                    self.out("sent %d" % self.sent)
            await asyncio.sleep(1.0 / fps)

    def malformed(self, kind, width, height, stream):
        body = self.jpeg.encode(picture(16, 16, 0), 16, 16)
        good = header(16, 16, stream, 0, 0.0)
        table = {
            "short": good[:23],
            "badMagic": header(16, 16, stream, 0, 0.0, magic=b"ONKW") + body,
            "badVersion": header(16, 16, stream, 0, 0.0, version=2) + body,
            "badFormat": header(16, 16, stream, 0, 0.0, fmt=2) + body,
            "badSize": header(0, 16, stream, 0, 0.0) + body,
            "notJpeg": good + b"\xff\xd9" + body[2:],
            "huge": good + declare_huge(body),
            "truncated": good + body[:len(body) // 2],
        }
        return table.get(kind, good[:1])

    def command(self, line):
        words = line.split()
        if not words:
            return
        cmd, rest = words[0], words[1:]
        if cmd == "stall":
            self.sending = False
        elif cmd == "resume":
            self.sending, self.budget = True, None
        elif cmd == "frames":
            self.sending, self.budget = True, int(rest[0]) if rest else 1
        elif cmd in ("error", "state"):
            for ws in list(self.sessions):
                asyncio.ensure_future(ws.send(self.control(cmd, rest)))
            self.sending = cmd == "state"
            if cmd == "state":
                self.budget = None
        elif cmd == "close":
            for ws in list(self.sessions):
                asyncio.ensure_future(ws.close(1000))
        elif cmd == "drop":
            for ws in list(self.sessions):
                ws.transport.abort()
        elif cmd == "refuse":
            self.refuse = True
        elif cmd == "accept":
            self.refuse = False
        elif cmd == "closebefore":
            self.close_before = bool(rest) and rest[0] == "on"
        elif cmd == "stream":
            self.stream_override = int(rest[0]) if rest else None
        elif cmd == "bad":
            self.bad.extend(rest)
        elif cmd == "quit":
            asyncio.get_event_loop().stop()
        self.out("ok " + cmd)

    def control(self, cmd, rest):
        stream = self.stream_override if self.stream_override is not None else self.args.stream
        if cmd == "error":
            return json.dumps({"type": "video-error", "stream": stream, "reason": " ".join(rest) or "no panel"})
        return json.dumps({"type": "video-state", "stream": stream, "fps": float(rest[0]) if rest else 30})


async def main():
    parser = argparse.ArgumentParser(description="feed peer simulator")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9993, help="0 picks a free port")
    parser.add_argument("--stream", type=int, default=0, help="stream named in video-state and video-error")
    parser.add_argument("--close-before", action="store_true", help="close each session after its subscription")
    parser.add_argument("--refuse", action="store_true", help="answer upgrades with 403")
    parser.add_argument("--verbose", action="store_true", help="print a line per frame sent")
    args = parser.parse_args()
    peer = Peer(args)
    peer.refuse = args.refuse
    server = await websockets.serve(peer.handler, args.host, args.port, process_request=peer.process_request,
                                    max_size=1 << 20, ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    peer.out("listening %d" % port)
    loop = asyncio.get_event_loop()

    pending = bytearray()

    def on_stdin():
        # Raw reads: a buffered readline could keep a second command in its buffer while the
        # descriptor reads as idle.
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.remove_reader(sys.stdin.fileno())
            return
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            peer.command(line.decode("utf-8", "replace").strip())

    try:
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    except (OSError, ValueError):
        pass  # standard input that cannot be watched (a file, /dev/null): no commands
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (KeyboardInterrupt, RuntimeError):
        pass
