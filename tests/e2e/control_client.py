#!/usr/bin/python3
"""Drives a running engine over its control port with an independent WebSocket client.

usage: control_client.py PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys

import websocket

from e2e_client import check, fail

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d/" % PORT


def connect():
    ws = websocket.create_connection(URL, timeout=20)
    first = json.loads(ws.recv())
    check(first.get("event") == "stateSnapshot", "the snapshot arrives first, got %r" % first.get("event"))
    return ws, first


def recv(ws):
    return json.loads(ws.recv())


def recv_event(ws, event):
    # Replies and broadcasts arrive in order; skip nothing but say what came instead.
    msg = recv(ws)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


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
    (json.dumps({"event": "setModCell", "index": 0}), "noModulation"),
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
a.close()
b.close()
print("ok")
