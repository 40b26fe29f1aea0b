#!/usr/bin/python3
"""Drives a running engine that follows the instrument simulator (an Onka v2 on its default
port, started with parameters, a sample on channel 1 and a script of "value" messages for the
key "mix" on channel 0), over its control port with an independent WebSocket client.

usage: audio_link_client.py CONTROL_PORT MIVRA_PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys
import time

import websocket

from e2e_client import check, fail, recv

PORT = int(sys.argv[1])
MIVRA = int(sys.argv[2])

ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
snap = json.loads(ws.recv())
check(snap.get("event") == "stateSnapshot", "the snapshot arrives first")
check(snap["capabilities"]["audioLink"] is True, "the engine can follow an instrument")


def next_msg():
    return json.loads(ws.recv())


def wait(event, cond, what, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        msg = next_msg()
        if msg.get("event") == event and cond(msg):
            return msg
    fail(what)


def reply(event):
    # Replies and broadcasts arrive in order; only the periodic messages come between.
    msg = recv(ws)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


def both(link_cond, what, seconds=15):
    # The link commands answer with an "audioLink" event, which looks like the periodic one: wait
    # for one that shows the change, and for the pong of the ping sent right behind the command.
    end = time.monotonic() + seconds
    got_link = got_pong = None
    while time.monotonic() < end and not (got_link and got_pong):
        msg = next_msg()
        if msg.get("event") == "audioLink" and link_cond(msg):
            got_link = msg
        elif msg.get("event") == "pong":
            got_pong = msg
    check(got_link and got_pong, what)
    return got_link


def mod_value(t, chain, slot, key):
    for c, s, k, v in t["mods"]:
        if (c, s, k) == (chain, slot, key):
            return v
    return None


# The link follows the Onka on its default port and reports what it learned.
link = wait("audioLink", lambda m: m["state"] == "up" and m["channels"] == 2, "the link comes up with two channels")
check(link["engine"] == "onka v2" and link["mode"] == "auto", "engine and mode %r" % link)
check(link["endpoint"] == "ws://127.0.0.1:9998/", "endpoint %r" % link["endpoint"])
check(link["samples"] == ["", "kick.wav"], "sample names %r" % link["samples"])
check(link["inUse"] == [0, 1], "channels in use %r" % link.get("inUse"))
check("stutter" in link["engaged"][0] and "stutter" not in link["engaged"][1], "engaged %r" % link["engaged"])

# Telemetry lanes move with the instrument's meters, and its tempo (150) reaches the bpm lane.
levels = set()
end = time.monotonic() + 10
while len(levels) < 5 and time.monotonic() < end:
    t = wait("telemetry", lambda m: True, "telemetry")
    levels.add(round(t["lanes"]["level"], 2))
check(len(levels) >= 5 and max(levels) - min(levels) > 0.05, "the level lane follows the meters %r" % levels)
wait("telemetry", lambda m: abs(m["lanes"]["bpm"] - (150 - 60) / 140) < 1e-4, "the bpm lane shows 150")

# Onsets fire the envelopes of cells that listen for them.
ws.send(json.dumps({"event": "setModCell", "at": {"channel": 0, "slot": 0}, "key": "colour.saturation",
                    "trigger": "onset", "depth": 1, "riseMs": 0, "fallMs": 0, "holdMs": 100, "decayMs": 50}))
reply("modCell")
wait("telemetry", lambda m: mod_value(m, 0, 0, "colour.saturation") == 2, "an onset lifts saturation to 2")
wait("telemetry", lambda m: mod_value(m, 0, 0, "colour.saturation") == 1, "and it falls back between onsets")

# The instrument's parameters, and a lane learned from the next value the player moves.
ws.send(json.dumps({"event": "onkaParams"}))
params = reply("onkaParams")
check([p["key"] for p in params["params"]][:2] == ["filter.lowpassHz", "send.reverb"], "params %r" % params)
ws.send(json.dumps({"event": "setOnkaLane", "lane": 0, "learn": True}))
ws.send(json.dumps({"event": "ping"}))
both(lambda m: m["onkaLanes"][0]["learning"] is True, "lane 0 is learning")
wait("audioLink", lambda m: m["onkaLanes"][0] == {"name": "ch 1 Mix", "learning": False}, "lane 0 learns ch 1 Mix")
wait("telemetry", lambda m: m["lanes"]["onkaA"] == 0.75, "the learned lane carries the value (75 of 100)")
ws.send(json.dumps({"event": "setOnkaLane", "lane": 4, "learn": True}))
check(reply("error")["what"] == "badLane", "lane 4 is refused")

# Switching to another instrument, refusing a bad endpoint, and stopping; the control server
# keeps answering throughout.
ws.send(json.dumps({"event": "setAudioLink", "endpoint": str(MIVRA), "trimMs": 500}))
ws.send(json.dumps({"event": "ping"}))
both(lambda m: m["mode"] == "fixed" and m["trimMs"] == 200 and m["endpoint"] == "ws://127.0.0.1:%d/" % MIVRA,
     "the switch is answered, trim clamped to 200, and a ping right behind it")
wait("audioLink", lambda m: m["engine"] == "mivra" and m["state"] == "up", "the link follows the Mivra")
ws.send(json.dumps({"event": "setAudioLink", "endpoint": "wss://h:1"}))
err = reply("error")
check(err["what"] == "badEndpoint" and "off, auto, a port" in err["detail"], "bad endpoint %r" % err)
ws.send(json.dumps({"event": "setAudioLink"}))
check(reply("error")["what"] == "missingEndpoint", "setAudioLink without anything")
ws.send(json.dumps({"event": "setAudioLink", "endpoint": "off"}))
ws.send(json.dumps({"event": "ping"}))
both(lambda m: m["mode"] == "off" and m["state"] == "off", "the link stops, and a ping right behind it")
ws.close()
print("ok")
