#!/usr/bin/python3
"""Saves, lists, recalls and deletes scene and chain presets on a running engine.

usage: preset_client.py PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys

import websocket

URL = "ws://127.0.0.1:%d/" % int(sys.argv[1])
PERIODIC = ("telemetry", "audioLink")


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)


def recv(ws):
    while True:
        msg = json.loads(ws.recv())
        if msg.get("event") not in PERIODIC:
            return msg


def expect(ws, event):
    msg = recv(ws)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


def send(ws, **msg):
    ws.send(json.dumps(msg))


ws = websocket.create_connection(URL, timeout=20)
snap = expect(ws, "stateSnapshot")
check(snap["capabilities"]["presetLibrary"] and snap["capabilities"]["chainLibrary"], "preset capabilities")
check(snap["presets"] == [] and snap["preset"] == "" and snap["chains"] == [], "an empty library")

# Every error of the commands, in the order they are checked.
errors = [
    (dict(event="savePreset"), "missingName", "savePreset needs a name"),
    (dict(event="savePreset", name="!!!"), "saveFailed", "\"!!!\" has no usable name in it"),
    (dict(event="deletePreset", id=""), "missingId", "deletePreset needs an id"),
    (dict(event="deletePreset", id="nothing"), "deleteFailed", "could not delete \"nothing\""),
    (dict(event="loadPreset"), "missingId", "loadPreset needs an id"),
    (dict(event="loadPreset", id="../x"), "loadFailed", "\"../x\" is not a preset id"),
    (dict(event="loadPreset", id="nothing"), "loadFailed", "no preset \"nothing\""),
    (dict(event="saveChain", name="x"), "badAddress", "expected at:{channel}"),
    (dict(event="saveChain", at={"channel": 3}, name="x"), "badAddress", "channel out of range"),
    (dict(event="saveChain", at={"channel": 0}), "missingName", "saveChain needs a name"),
    (dict(event="loadChain", at={"channel": 0}), "missingId", "loadChain needs an id"),
    (dict(event="loadChain", at={"channel": 0}, id="nope"), "loadFailed", "no chain preset \"nope\""),
    (dict(event="deleteChain", id="Nope"), "deleteFailed", "\"Nope\" is not a chain id"),
]
for msg, code, detail in errors:
    ws.send(json.dumps(msg))
    err = expect(ws, "error")
    check(err["what"] == code and err["detail"] == detail, "%r answered %r" % (msg, err))

# Save a scene, change the rack, recall it: the next frame restores it and says so.
send(ws, event="setSlot", at={"channel": 0, "slot": 1}, effect="mirror")
expect(ws, "chain")
send(ws, event="setParam", at={"channel": 0, "slot": 1}, key="mirror.segments", value=6)
expect(ws, "paramValue")
send(ws, event="savePreset", name="Look One")
listed = expect(ws, "presetList")
check(listed["presets"] == [{"id": "look-one", "name": "Look One"}] and listed["current"] == "Look One",
      "presetList after save: %r" % listed)
send(ws, event="setSlot", at={"channel": 0, "slot": 1}, effect="echo")
expect(ws, "chain")
send(ws, event="setParam", at={"channel": 0, "slot": 1}, key="mirror.segments", value=2)
expect(ws, "paramValue")
send(ws, event="loadPreset", id="look-one", matrix="yes")
snap = expect(ws, "stateSnapshot")
check(snap["applied"] == {"clean": True, "unknownKeys": 0, "unknownEffects": 0, "rejectedCells": 0,
                          "sourceFailures": 0, "warnings": []}, "applied report %r" % snap.get("applied"))
check(snap["chain"][0][1] == "mirror", "recalled slot %r" % snap["chain"][0])
seg = [p for p in snap["params"] if p["key"] == "mirror.segments" and p["at"] == {"channel": 0, "slot": 1}]
check(seg and seg[0]["value"] == 6, "recalled parameter %r" % seg)
check(snap["preset"] == "Look One", "current preset in the snapshot")

# A chain saved from channel A and recalled onto the master chain.
send(ws, event="saveChain", at={"channel": 0}, name="Glow")
chains = expect(ws, "chainList")
check(chains["chains"] == [{"id": "glow", "name": "Glow"}] and chains["current"] == ["Glow", "", ""],
      "chainList after save: %r" % chains)
send(ws, event="loadChain", at={"channel": 2}, id="glow")
expect(ws, "chain")
snap = expect(ws, "stateSnapshot")
check(snap["chain"][2][1] == "mirror" and snap["applied"]["clean"], "chain recalled onto the master chain")
send(ws, event="chainList")
check(expect(ws, "chainList")["current"] == ["Glow", "", "Glow"], "current chain names")

send(ws, event="deletePreset", id="look-one")
check(expect(ws, "presetList")["presets"] == [], "deleted")
send(ws, event="deleteChain", id="glow")
check(expect(ws, "chainList")["chains"] == [], "chain deleted")
ws.close()
print("ok")
