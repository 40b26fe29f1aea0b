#!/usr/bin/python3
"""Drives an engine that plays a click track (120 bpm) through its audio input.

usage: audio_input_client.py PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys
import time

import websocket

from e2e_client import check, fail, recv

PORT = int(sys.argv[1])

ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
snap = json.loads(ws.recv())
check(snap.get("event") == "stateSnapshot", "the snapshot arrives first")
check(snap["capabilities"]["audioInput"] is True, "the audio input capability")
check(snap["audioInput"] == {"gain": 1, "threshold": 3}, "default settings %r" % snap.get("audioInput"))


def telemetry():
    for _ in range(300):
        msg = json.loads(ws.recv())
        if msg.get("event") == "telemetry":
            return msg
    fail("no telemetry")


def saturation(t):
    for c, s, k, v in t["mods"]:
        if (c, s, k) == (0, 0, "colour.saturation"):
            return v
    return None


# The input goes live and counts the clicks at their rate.
first = telemetry()
for _ in range(50):
    if first["input"]["live"] and first["input"]["onsets"] > 0:
        break
    first = telemetry()
check(first["input"]["live"], "telemetry input goes live: %r" % first.get("input"))
started = time.monotonic()
last = first
while time.monotonic() - started < 3:
    last = telemetry()
rate = (last["input"]["onsets"] - first["input"]["onsets"]) / (time.monotonic() - started)
check(1.6 <= rate <= 2.4, "onsets at two a second, got %.2f (%r -> %r)" % (rate, first["input"], last["input"]))
check(last["input"]["raw"] >= 0 and 0 <= last["input"]["level"] <= 1, "levels %r" % last["input"])

# A cell on the onset trigger lifts the saturation when a click is heard.
ws.send(json.dumps({"event": "setModCell", "at": {"channel": 0, "slot": 0}, "key": "colour.saturation",
                    "trigger": "onset", "depth": 1, "riseMs": 0, "fallMs": 0, "holdMs": 200, "decayMs": 50}))
check(recv(ws).get("event") == "modCell", "the cell is stored")
lifted = None
for _ in range(60):
    t = telemetry()
    v = saturation(t)
    if v is not None and v > 1.5:
        lifted = v
        break
check(lifted is not None, "an onset envelope lifted the saturation")

# Settings are clamped and announced.
ws.send(json.dumps({"event": "setAudioInput", "gain": 100, "threshold": -2}))
msg = recv(ws)
check(msg == {"event": "audioInput", "settings": {"gain": 64, "threshold": 1}}, "clamped settings %r" % msg)
ws.close()
print("ok")
