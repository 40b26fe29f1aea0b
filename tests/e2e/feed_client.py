#!/usr/bin/python3
"""Switches channel A of a running engine to a feed peer and back, with an independent client.

usage: feed_client.py PORT PEERPORT OUTDIR
Checks every refusal of a live request, the "source" events while the feed connects and goes
live, the feed's lag in the telemetry (the engine follows an instrument on this machine), and
the switch back to the clip; writes the first channel-A mirror JPEG taken while the feed is live
to OUTDIR/feed.jpg for the caller to decode. Prints "ok" when every check holds.
"""
import json
import struct
import sys
import time

import websocket

from e2e_client import PERIODIC, check, fail

PORT = int(sys.argv[1])
PEER = int(sys.argv[2])
OUT = sys.argv[3]


def next_text(ws, frames=None):
    while True:
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY:
            if frames is not None:
                frames.append(data)
            continue
        msg = json.loads(data.decode())
        if msg.get("event") not in PERIODIC:
            return msg


def send(ws, **fields):
    ws.send(json.dumps(dict(event="setSource", **fields)))


def expect_error(ws, what, detail, **fields):
    send(ws, **fields)
    msg = next_text(ws)
    while msg.get("event") == "source":  # a live feed announces its changes at any time
        msg = next_text(ws)
    check(msg.get("event") == "error" and msg.get("what") == what,
          "%r: expected error %s, got %r" % (fields, what, msg))
    if detail is not None:
        check(msg.get("detail") == detail, "%r: detail %r" % (fields, msg.get("detail")))


def wait_source(ws, cond, what, limit=15.0):
    # Reads every message, periodic ones included, so that the time limit holds.
    end = time.time() + limit
    while time.time() < end:
        op, data = ws.recv_data()
        if op != websocket.ABNF.OPCODE_TEXT:
            continue
        msg = json.loads(data.decode())
        if msg.get("event") == "source" and msg["at"]["channel"] == 0 and cond(msg):
            return msg
    fail(what)


ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
check(next_text(ws).get("event") == "stateSnapshot", "the snapshot arrives first")

A = {"channel": 0}
peer = "127.0.0.1:%d" % PEER
for endpoint in ("localhost:99999", "host:", ":80", "a b:80", "x/y:80"):
    expect_error(ws, "badEndpoint", 'endpoint must be "auto" or host:port, not "%s"' % endpoint,
                 at=A, action="feed", endpoint=endpoint)
for channel in (2.5, 12, "1"):
    expect_error(ws, "badOnkaChannel", None, at=A, action="feed", endpoint=peer, onkaChannel=channel)
expect_error(ws, "badPanel", "a feed needs a panel", at=A, action="feed", endpoint=peer, panel="")
expect_error(ws, "unknownFit", "Fill", at=A, action="feed", endpoint=peer, fit="Fill")
expect_error(ws, "noCamera", "this engine cannot open a camera", at=A, action="camera", device="cam0")
expect_error(ws, "badAddress", "channel out of range", at={"channel": 2}, action="feed", endpoint=peer)
for number in (1e300, -1e300, -0.5):
    expect_error(ws, "badOnkaChannel", None, at=A, action="feed", endpoint=peer, onkaChannel=number)

# The feed: connecting, then live with the peer's picture size, then shown on channel A.
send(ws, at=A, action="feed", endpoint=peer, panel="deck", fit="fill")
# The switch and the feed's own changes each announce the channel; by the time the switch is
# made the feed may already be live, so wait for the live state however many events it takes.
live = wait_source(ws, lambda m: m.get("kind") == "feed" and m.get("state") == "live" and m.get("ready") is True,
                   "the feed goes live on channel A")
check(live.get("live") is True and live.get("endpoint") == peer and live.get("panel") == "deck",
      "the feed's request in its event %r" % live)
check(live["width"] == 1280 and live["height"] == 720 and live["fit"] == "fill", "the live picture %r" % live)

expect_error(ws, "noTransport", "live source has no transport", at=A, action="play")

# The peer is on the instrument's machine: each picture's bar stamp is measured against the
# instrument's clock. The two simulators keep unrelated clocks, so only the measuring is checked.
end = time.time() + 15
lag = None
while time.time() < end and lag is None:
    op, data = ws.recv_data()
    if op == websocket.ABNF.OPCODE_TEXT:
        msg = json.loads(data.decode())
        if msg.get("event") == "telemetry" and "feedLagMs" in msg:
            lag = msg["feedLagMs"]
check(lag is not None and isinstance(lag[0], (int, float)) and lag[1] is None,
      "channel A's feed lag in the telemetry, channel B's null: %r" % (lag,))

ws.send(json.dumps({"event": "setMirror", "at": A, "enabled": True, "width": 320, "fps": 30}))
end = time.time() + 15
jpeg = None
seen = 0
while time.time() < end and jpeg is None:
    op, data = ws.recv_data()
    if op != websocket.ABNF.OPCODE_BINARY:
        continue
    magic, version, w, h, fmt, stream, seq = struct.unpack("<4sHHHBBI", data[:16])
    seen += stream == 1
    # Skip the first frames: the channel may still show its last picture before the feed's.
    if stream == 1 and seen > 3:
        jpeg = data[16:]
check(jpeg is not None, "a channel-A mirror frame while the feed is live")
with open(OUT + "/feed.jpg", "wb") as f:
    f.write(jpeg)
ws.send(json.dumps({"event": "setMirror", "at": A, "enabled": False}))

# Back to the clip: the event names the clip again and the peer's connection closes.
send(ws, at=A, action="clip")
wait_source(ws, lambda m: m.get("kind") == "clip", "a source event for the clip")
print("ok")
sys.stdout.flush()
