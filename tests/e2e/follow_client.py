#!/usr/bin/python3
"""Watches a running engine that follows the instrument simulator (its flanger engaged on
channel 0 a second in, a mapping that loads colour for it, a sample load and the flanger's
release scripted a few seconds later) over its control port. Channel A follows instrument channel 0 with
clip following on (the defaults), so the sample load puts one of the ranked clips up there.

usage: follow_client.py CONTROL_PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys
import time

import websocket

from e2e_client import check, fail

PORT = int(sys.argv[1])
ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
snap = json.loads(ws.recv())
check(snap.get("event") == "stateSnapshot", "the snapshot arrives first")
check(snap["capabilities"]["onkaFx"] is True, "the engine loads the instrument's effects")
check("onkaFx" in snap and "clipMatches" in snap, "the snapshot carries the mapping and the clip matches")

loaded_at = released_at = matched = chosen = None
level_seen = False
last = snap["onkaFx"]["links"][4]
chain_a = snap["chain"][0]
if last["loaded"] == [0]:
    loaded_at = time.monotonic()  # engaged before this client connected
    check(chain_a[0] == "colour", "the mapped effect is in chain A: %r" % chain_a)
end = time.monotonic() + 25
while time.monotonic() < end and not (released_at and matched and chosen and level_seen):
    msg = json.loads(ws.recv())
    event = msg.get("event")
    if event == "telemetry" and msg.get("lanes", {}).get("followed", 0) > 0:
        level_seen = True
    elif event == "onkaFx":
        flanger = msg["links"][4]
        last = flanger
        check(flanger["id"] == "flanger", "the links keep their order")
        # A change is announced as "chain", a snapshot, then "onkaFx": chain_a is the rack after it.
        if flanger["loaded"] == [0] and not loaded_at:
            loaded_at = time.monotonic()
            check(chain_a[0] == "colour", "the mapped effect came into chain A: %r" % chain_a)
        elif flanger["loaded"] == [] and loaded_at:
            released_at = time.monotonic()
            check(chain_a[0] == "off", "the mapped effect left chain A: %r" % chain_a)
    elif event == "chain":
        chain_a = msg["chain"][0]
    elif event == "clipMatches":
        a = msg["channels"][0]
        if a.get("sample") and a["sample"]["name"] == "Hat 2":
            check(a["clips"][0]["path"] == "b/fire.mp4", "the best clip comes first: %r" % a["clips"])
            check(a["sample"]["from"] == "pushed", "the ranking is the engine's own")
            matched = True
    elif event == "source" and msg["at"]["channel"] == 0 and msg.get("path") in ("a/rain.mp4", "b/fire.mp4"):
        check(msg["kind"] == "clip" and msg["loaded"], "the chosen clip is loaded: %r" % msg)
        chosen = msg["playing"] or chosen

check(loaded_at, "the flanger's effect came into chain A (last mapping state %r)" % last)
check(released_at, "the flanger's effect left chain A after the flanger stopped")
check(matched, "a loaded sample was ranked and announced")
check(level_seen, "channel A followed the instrument's level")
check(chosen, "a clip chosen for the sample plays on channel A")
print("ok")
