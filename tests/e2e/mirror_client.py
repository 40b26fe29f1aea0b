#!/usr/bin/python3
"""Watches the mirror streams of a running engine with an independent WebSocket client.

usage: mirror_client.py PORT OUTDIR
Checks the "mirror" events and the VRLM frames' headers; writes the JPEG of the first frame of
each stream to OUTDIR/stream<N>.jpg for the caller to decode. Leaves one viewer attached when it
exits, so the caller can quit the engine with a viewer watching. Exits 0 and prints "ok" when
every check holds.
"""
import json
import os
import struct
import sys
import time

import websocket

from e2e_client import PERIODIC, check

PORT = int(sys.argv[1])
OUT = sys.argv[2]


def connect():
    ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
    first = next_text(ws)
    check(first.get("event") == "stateSnapshot", "the snapshot arrives first, got %r" % first.get("event"))
    return ws, first


def next_text(ws, frames=None):
    # Binary mirror frames may arrive between text messages; keep them if asked.
    while True:
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY:
            if frames is not None:
                frames.append(data)
            continue
        msg = json.loads(data.decode())
        if msg.get("event") in PERIODIC:
            continue
        return msg


def next_event(ws, event, frames=None):
    msg = next_text(ws, frames)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


def header(data):
    check(len(data) > 16, "a frame longer than its header")
    magic, version, w, h, fmt, stream, seq = struct.unpack("<4sHHHBBI", data[:16])
    check(magic == b"VRLM" and version == 2 and fmt == 1, "header %r" % (data[:16],))
    check(data[16:18] == b"\xff\xd8", "a JPEG follows the header")
    return w, h, stream, seq


def frames_of(ws, stream, count, frames=None, limit=10.0):
    got = [f for f in (frames or []) if header(f)[2] == stream]
    end = time.time() + limit
    while len(got) < count:
        check(time.time() < end, "only %d frames of stream %d" % (len(got), stream))
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY and header(data)[2] == stream:
            got.append(data)
    return got


a, snap = connect()
check(snap["capabilities"]["mirror"] is True, "the engine has mirrors")
check([m["stream"] for m in snap["mirrors"]] == [0, 1, 2], "three mirrors in the snapshot")
check(snap["mirrors"][0]["available"] and not snap["mirrors"][0]["enabled"], "stream 0 idle at start")
b, _ = connect()

# The output at 320 wide, 30 frames a second.
a.send(json.dumps({"event": "setMirror", "enabled": True, "width": 320, "fps": 30}))
for ws in (a, b):
    ev = next_event(ws, "mirror")
    check(ev["stream"] == 0 and "at" not in ev and ev["enabled"] and ev["viewers"] == 1, "mirror event %r" % ev)
    check(ev["width"] == 320 and ev["height"] == 180 and ev["fps"] == 30 and ev["format"] == "jpeg", "fields %r" % ev)
out = frames_of(a, 0, 3)
seqs = []
for f in out:
    w, h, stream, seq = header(f)
    check((w, h, stream) == (320, 180, 0), "stream 0 frame %r" % ((w, h, stream),))
    seqs.append(seq)
check(seqs == sorted(seqs) and len(set(seqs)) == 3 and seqs[0] >= 1, "rising sequence numbers %r" % seqs)
with open(os.path.join(OUT, "stream0.jpg"), "wb") as f:
    f.write(out[0][16:])

# Channel B, asked for too narrow and too slow: the clamps answer.
frames = []
a.send(json.dumps({"event": "setMirror", "at": {"channel": 1}, "enabled": True, "width": 100, "fps": 0.2}))
ev = next_event(a, "mirror", frames)
check(ev["stream"] == 2 and ev["at"] == {"channel": 1}, "channel B is stream 2: %r" % ev)
check(ev["width"] == 160 and ev["height"] == 90 and ev["fps"] == 1, "clamped %r" % ev)
next_event(b, "mirror")
chb = frames_of(a, 2, 1, frames)
check(header(chb[0])[:3] == (160, 90, 2), "stream 2 frame %r" % (header(chb[0]),))
with open(os.path.join(OUT, "stream2.jpg"), "wb") as f:
    f.write(chb[0][16:])
a.send(json.dumps({"event": "setMirror", "at": {"channel": 1}, "enabled": False, "width": 2000}))
ev = next_event(a, "mirror")
check(ev["width"] == 960 and not ev["enabled"] and ev["viewers"] == 0, "wide clamp and leave %r" % ev)
next_event(b, "mirror")

# A second viewer of the output: both receive it.
b.send(json.dumps({"event": "setMirror", "enabled": True}))
for ws in (a, b):
    ev = next_event(ws, "mirror")
    check(ev["viewers"] == 2, "two viewers %r" % ev)
frames_of(b, 0, 2)
frames_of(a, 0, 2)

# The second viewer goes away: the other client hears that stream 0 has one viewer left.
b.close()
ev = next_event(a, "mirror")
check(ev["stream"] == 0 and ev["viewers"] == 1, "disconnect event %r" % ev)
a.send(json.dumps({"event": "getMirror"}))
ev = next_event(a, "mirror")
check(ev["viewers"] == 1 and ev["enabled"], "getMirror %r" % ev)
print("ok")
sys.stdout.flush()
# Stay attached (watching) until the engine quits under us.
try:
    while True:
        a.recv_data()
except Exception:
    pass
