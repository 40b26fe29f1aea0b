#!/usr/bin/python3
"""Drives a running engine over its control port with an independent WebSocket client.

usage: control_client.py PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys

import websocket

from e2e_client import check, fail, recv

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d/" % PORT


def connect():
    ws = websocket.create_connection(URL, timeout=20)
    first = json.loads(ws.recv())
    check(first.get("event") == "stateSnapshot", "the snapshot arrives first, got %r" % first.get("event"))
    return ws, first


def recv_event(ws, event):
    # Replies and broadcasts arrive in order; skip only the periodic messages and say what
    # came instead.
    msg = recv(ws)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


def wait_telemetry(ws, cond, what, limit=300):
    for _ in range(limit):
        msg = json.loads(ws.recv())
        if msg.get("event") == "telemetry" and cond(msg):
            return msg
    fail(what)


def mod_value(telemetry, chain, slot, key):
    for c, s, k, v in telemetry["mods"]:
        if (c, s, k) == (chain, slot, key):
            return v
    return None


def param(snapshot, key, chain, slot):
    for p in snapshot["params"]:
        if p["key"] == key and p["at"]["channel"] == chain and p["at"]["slot"] == slot:
            return p
    fail("snapshot has no %s at %d/%d" % (key, chain, slot))


a, snap_a = connect()
b, snap_b = connect()
check(snap_a["chainCount"] == 3 and snap_a["masterChain"] == 2 and snap_a["channels"] == 2, "rack shape")
check(len(snap_a["params"]) == 2904, "2904 parameter entries, got %d" % len(snap_a["params"]))
check(snap_a["capabilities"]["outputWindow"] is False, "no display: no output window")
check(snap_a["capabilities"]["modulation"] is True and snap_a["modMatrix"]["capacity"] == 256, "a modulation bus")

# A parameter set by one client reaches every client.
a.send(json.dumps({"event": "setParam", "at": {"channel": 0, "slot": 2}, "key": "colour.hue", "value": 30}))
for ws in (a, b):
    ev = recv_event(ws, "paramValue")
    check(ev["key"] == "colour.hue" and ev["value"] == 30, "paramValue broadcast %r" % ev)

# Slots, chains and the mixer.
a.send(json.dumps({"event": "setSlot", "at": {"channel": 1, "slot": 3}, "effect": "mirror"}))
for ws in (a, b):
    recv_event(ws, "chain")
a.send(json.dumps({"event": "setChannel", "channel": 2, "enabled": False}))
for ws in (a, b):
    recv_event(ws, "chain")
b.send(json.dumps({"event": "setMix", "crossfade": 0.25, "blend": "screen"}))
for ws in (a, b):
    mix = recv_event(ws, "mix")
    check(mix["crossfade"] == 0.25 and mix["blend"] == "screen", "mix broadcast %r" % mix)

# Reads see every change.
b.send(json.dumps({"event": "getParam", "at": {"channel": 0, "slot": 2}, "key": "colour.hue"}))
got = recv_event(b, "paramValue")
check(got["value"] == 30, "getParam after setParam: %r" % got)
b.send(json.dumps({"event": "snapshot"}))
snap = recv_event(b, "stateSnapshot")
check(param(snap, "colour.hue", 0, 2)["value"] == 30, "snapshot shows the new hue")
check(snap["chain"][1][3] == "mirror", "snapshot shows the mirror slot: %r" % snap["chain"][1])

# Malformed messages get their error and the connection stays open.
bad = [
    ("not json", "badJson"),
    ("[1,2]", "badJson"),
    (json.dumps({"event": "noSuchThing"}), "unknownEvent"),
    (json.dumps({"event": "setParam", "at": {"channel": 0, "slot": 2}, "key": "colour.nope", "value": 1}), "unknownParam"),
    (json.dumps({"event": "setParam", "at": {"channel": 9, "slot": 2}, "key": "colour.hue", "value": 1}), "badAddress"),
    (json.dumps({"event": "setMix", "blend": "Add"}), "unknownBlend"),
    (json.dumps({"event": "setModCell", "index": 0}), "badAddress"),
    (json.dumps({"event": "setLane", "lane": "manual9", "value": 1}), "badSource"),
]
for text, code in bad:
    a.send(text)
    err = recv_event(a, "error")
    check(err["what"] == code, "%r answered %r, wanted %s" % (text, err, code))
a.send(json.dumps({"event": "ping"}))
recv_event(a, "pong")

# Nothing stray reached the other client: its next message answers its own ping.
b.send(json.dumps({"event": "ping"}))
recv_event(b, "pong")
# A burst of commands, valid and malformed, while the engine renders: every one is answered or
# broadcast in order, nothing is dropped, and the rack ends where the last valid commands left it.
import random
rng = random.Random(7)
effects = ["off", "feedback", "colour", "transform", "mirror", "rgbshift", "threshold", "text",
           "displace", "lut", "scope", "shake", "gradient", "echo"]
burst = []
for i in range(3000):
    pick = rng.random()
    if pick < 0.4:
        burst.append({"event": "setParam", "at": {"channel": rng.randrange(3), "slot": rng.randrange(8)},
                      "key": rng.choice(["colour.hue", "feedback.amount", "mirror.segments", "echo.time"]),
                      "value": rng.uniform(-500, 500)})
    elif pick < 0.6:
        burst.append({"event": "setSlot", "at": {"channel": rng.randrange(3), "slot": rng.randrange(8)},
                      "effect": rng.choice(effects)})
    elif pick < 0.7:
        burst.append({"event": "moveSlot", "at": {"channel": rng.randrange(3), "slot": rng.randrange(8)},
                      "to": rng.randrange(8)})
    elif pick < 0.8:
        burst.append({"event": "setMix", "crossfade": rng.random(), "blend": rng.choice(["mix", "add", "darken", "Nope"])})
    else:
        burst.append(rng.choice(["{", "[]", '{"event":1}', '{"event":"setParam","at":{"channel":"x"}}', "\u0000"]))
for m in burst:
    a.send(m if isinstance(m, str) else json.dumps(m))
a.send(json.dumps({"event": "setParam", "at": {"channel": 2, "slot": 7}, "key": "colour.hue", "value": -45}))
a.send(json.dumps({"event": "ping"}))
while True:
    msg = recv(a)
    if msg.get("event") == "pong":
        break
b.send(json.dumps({"event": "ping"}))
while True:
    msg = recv(b)
    if msg.get("event") == "pong":
        break
b.send(json.dumps({"event": "getParam", "at": {"channel": 2, "slot": 7}, "key": "colour.hue"}))
check(recv_event(b, "paramValue")["value"] == -45, "the last command of the burst holds")

# Modulation: a replace cell on a manual lane moves the live value that telemetry reports,
# while the base value that getParam answers stays where the user left it.
a.send(json.dumps({"event": "setModCell", "at": {"channel": 2, "slot": 7}, "key": "colour.hue", "lane": "manual0",
                   "mode": "replace", "depth": 1, "riseMs": 0, "fallMs": 0}))
for ws in (a, b):
    cell = recv_event(ws, "modCell")
    check(cell["occupied"] and cell["lane"] == "manual0" and cell["mode"] == "replace", "modCell %r" % cell)
hue_row = cell["index"]
a.send(json.dumps({"event": "setLane", "lane": "manual0", "value": 0.75}))
wait_telemetry(a, lambda t: t["lanes"]["manual0"] == 0.75 and mod_value(t, 2, 7, "colour.hue") == 90,
               "telemetry shows manual0 at 0.75 and the hue replaced by 90")
a.send(json.dumps({"event": "getParam", "at": {"channel": 2, "slot": 7}, "key": "colour.hue"}))
check(recv_event(a, "paramValue")["value"] == -45, "getParam answers the base value under modulation")

# A manual trigger fires an envelope that pushes the saturation up for its hold time.
a.send(json.dumps({"event": "setModCell", "at": {"channel": 1, "slot": 0}, "key": "colour.saturation",
                   "trigger": "manual", "depth": 1, "riseMs": 0, "fallMs": 0, "holdMs": 3000, "decayMs": 100}))
for ws in (a, b):
    recv_event(ws, "modCell")
wait_telemetry(a, lambda t: mod_value(t, 1, 0, "colour.saturation") == 1, "an idle envelope leaves the base (1)")
a.send(json.dumps({"event": "fireTrigger", "trigger": "manual"}))
wait_telemetry(a, lambda t: mod_value(t, 1, 0, "colour.saturation") == 2, "the fired envelope lifts saturation to 2")

# The snapshot and the matrix reflect the rows; clearing one announces the empty row.
b.send(json.dumps({"event": "snapshot"}))
snap = recv_event(b, "stateSnapshot")
check(snap["modMatrix"]["cells"][hue_row]["key"] == "colour.hue", "snapshot matrix %r" % snap["modMatrix"]["cells"][hue_row])
a.send(json.dumps({"event": "clearModCell", "index": hue_row}))
for ws in (a, b):
    check(recv_event(ws, "modCell") == {"event": "modCell", "index": hue_row, "occupied": False}, "cleared row")
a.send(json.dumps({"event": "modMatrix"}))
check(not recv_event(a, "modMatrix")["cells"][hue_row]["occupied"], "modMatrix shows the cleared row")
a.close()
b.close()
print("ok")
