#!/usr/bin/python3
"""Drives a running engine's LUT commands with an independent WebSocket client.

usage: lut_client.py PORT LUT_FOLDER
The folder holds bad.cube (seven entries for a size of 2), good.cube and warm.cube (valid),
plus files that are not LUT names. Exits 0 when every check holds; prints the first failure
and exits 1 otherwise.
"""
import sys

import websocket

from e2e_client import ask, check, recv

PORT = int(sys.argv[1])
FOLDER = sys.argv[2]


ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
snap = recv(ws)
check(snap.get("event") == "stateSnapshot", "the snapshot arrives first")
check(snap["capabilities"]["lutLibrary"] is True, "the LUT library is a capability")
check(snap["chainLuts"] == [[""] * 8] * 3, "no slot has a LUT at start: %r" % snap.get("chainLuts"))

listed = ask(ws, {"event": "lutList"}, "lutList")
check(listed["dir"] == FOLDER, "lutList names the folder: %r" % listed)
check(listed["luts"] == ["bad.cube", "good.cube", "warm.cube"], "lutList lists LUT names only: %r" % listed)

missing = "no such file in " + FOLDER
refusals = [
    ({"event": "setLut", "name": "good.cube"}, "badSlot", "expected at:{channel,slot} on the rack"),
    ({"event": "setLut", "at": {"channel": 0, "slot": 8}, "name": "good.cube"}, "badSlot",
     "expected at:{channel,slot} on the rack"),
    ({"event": "setLut", "at": {"channel": 3, "slot": 0}, "name": "good.cube"}, "badSlot",
     "expected at:{channel,slot} on the rack"),
    ({"event": "setLut", "at": {"channel": 0, "slot": 1}, "name": "bad.cube"}, "badLut",
     "bad.cube: expected 8 entries, found 7"),
    ({"event": "setLut", "at": {"channel": 0, "slot": 1}, "name": "../good.cube"}, "badLut",
     "../good.cube: not a .cube file name"),
    ({"event": "setLut", "at": {"channel": 0, "slot": 1}, "name": ".hidden.cube"}, "badLut",
     ".hidden.cube: not a .cube file name"),
    ({"event": "setLut", "at": {"channel": 0, "slot": 1}, "name": "gone.cube"}, "badLut", "gone.cube: " + missing),
]
for message, code, detail in refusals:
    err = ask(ws, message, "error")
    check(err["what"] == code and err["detail"] == detail, "%r answered %r" % (message, err))
snap = ask(ws, {"event": "snapshot"}, "stateSnapshot")
check(snap["chainLuts"] == [[""] * 8] * 3, "refusals change nothing: %r" % snap["chainLuts"])

chain = ask(ws, {"event": "setLut", "at": {"channel": 0, "slot": 2}, "name": "good.cube"}, "chain")
check(chain["chainLuts"][0][2] == "good.cube", "setLut names the slot: %r" % chain["chainLuts"])
chain = ask(ws, {"event": "setLut", "at": {"channel": 2, "slot": 7}, "name": "warm.cube"}, "chain")
check(chain["chainLuts"][2][7] == "warm.cube", "setLut on the master chain: %r" % chain["chainLuts"])

chain = ask(ws, {"event": "moveSlot", "at": {"channel": 0, "slot": 2}, "to": 5}, "chain")
check(chain["chainLuts"][0][5] == "good.cube" and chain["chainLuts"][0][2] == "",
      "moveSlot moves the LUT name: %r" % chain["chainLuts"][0])
check(recv(ws).get("event") == "modMatrix", "moveSlot is followed by the modulation matrix")
chain = ask(ws, {"event": "setSlot", "at": {"channel": 0, "slot": 5}, "effect": "colour"}, "chain")
check(chain["chainLuts"][0][5] == "", "setSlot clears the LUT name: %r" % chain["chainLuts"][0])
chain = ask(ws, {"event": "setLut", "at": {"channel": 2, "slot": 7}, "name": ""}, "chain")
check(chain["chainLuts"][2][7] == "", "an empty name clears: %r" % chain["chainLuts"][2])
chain = ask(ws, {"event": "setLut", "at": {"channel": 1, "slot": 0}, "name": "warm.cube"}, "chain")
check(chain["chainLuts"][1][0] == "warm.cube", "a name left on the rack")

ask(ws, {"event": "ping"}, "pong")
ws.close()
print("ok")
