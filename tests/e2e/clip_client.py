#!/usr/bin/python3
"""Plays clips in a running engine through an independent WebSocket client.

usage: clip_client.py PORT
The media root holds red.mp4 (64x48, 0.5 s) and timeline.mp4 (3 s). Exits 0 when every check
holds; prints the first failure and exits 1 otherwise.
"""
import base64
import json
import sys
import time

import websocket

from e2e_client import ask, check, fail, recv

PORT = int(sys.argv[1])


def source_until(ws, channel, holds, what, seconds=20):
    # The frame loop announces the source again when the picture arrives or the clip flags a
    # change, so several "source" events may come; wait for the one that shows the state.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        msg = recv(ws)
        if msg.get("event") == "source" and msg["at"]["channel"] == channel and holds(msg):
            return msg
        check(msg.get("event") == "source", "while waiting for %s got %r" % (what, msg))
    fail("no source event with " + what)


def set_source(ws, channel, **fields):
    msg = {"event": "setSource", "at": {"channel": channel}}
    msg.update(fields)
    ws.send(json.dumps(msg))


ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
snap = recv(ws)
check(snap.get("event") == "stateSnapshot", "the snapshot arrives first")
check(snap["capabilities"]["clipLibrary"] is True, "the clip library is a capability")
for c in (0, 1):
    s = snap["sources"][c]
    check(s["kind"] == "clip" and s["path"] == "" and s["loaded"] is False, "a fresh channel shows its clip source: %r" % s)

listed = ask(ws, {"event": "clipList"}, "clipList")
check([c["path"] for c in listed["clips"]] == ["red.mp4", "timeline.mp4"], "clipList: %r" % listed)
info = ask(ws, {"event": "clipInfo", "path": "timeline.mp4"}, "clipInfo")
check((info["width"], info["height"]) == (64, 48) and abs(info["duration"] - 3.0) < 0.1, "clipInfo: %r" % info)
thumb = ask(ws, {"event": "clipThumb", "path": "red.mp4"}, "clipThumb")
check(base64.b64decode(thumb["jpeg"])[:2] == b"\xff\xd8", "clipThumb carries a JPEG")

# Both channels load, play and show their clips.
for c, name in ((0, "red.mp4"), (1, "timeline.mp4")):
    set_source(ws, c, action="load", path=name)
    source_until(ws, c, lambda m: m["loaded"] and m["path"] == name, "%s loaded" % name)
    set_source(ws, c, action="play")
    ready = source_until(ws, c, lambda m: m["ready"] and m["playing"], "%s playing" % name)
    check((ready["width"], ready["height"]) == (64, 48), "picture size: %r" % ready)

set_source(ws, 1, action="pause")
source_until(ws, 1, lambda m: not m["playing"], "paused")
set_source(ws, 1, action="seek", time=2.0)
source_until(ws, 1, lambda m: abs(m["position"] - 2.0) < 0.2, "seek to 2")
set_source(ws, 1, action="rate", rate=2)
source_until(ws, 1, lambda m: m["rate"] == 2, "rate 2")
set_source(ws, 1, action="rate", rate=-1)
source_until(ws, 1, lambda m: m["rate"] == 0, "no reverse for this codec")
set_source(ws, 1, action="loop", enabled=False)
source_until(ws, 1, lambda m: m["loop"] is False, "loop off")
set_source(ws, 0, action="fit", mode="fill")
source_until(ws, 0, lambda m: m["fit"] == "fill", "fill")

# Pausing the engine stops the clip clocks; resuming restarts the clips that played.
ask(ws, {"event": "setRunning", "running": False}, "running")
paused = ask(ws, {"event": "getSource", "at": {"channel": 0}}, "source")
check(paused["playing"] is False, "pausing the engine pauses its clips: %r" % paused)
ask(ws, {"event": "setRunning", "running": True}, "running")
source_until(ws, 0, lambda m: m["playing"], "playing again after resume")

set_source(ws, 0, action="load", path="missing.mp4")
err = recv(ws)
while err.get("event") == "source":
    err = recv(ws)
check(err.get("event") == "error" and err["what"] == "loadFailed" and err["detail"].startswith("cannot read "),
      "a missing clip: %r" % err)
still = ask(ws, {"event": "getSource", "at": {"channel": 0}}, "source")
check(still["path"] == "red.mp4" and still["loaded"], "a failed load keeps the clip: %r" % still)
print("ok")
