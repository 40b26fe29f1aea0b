#!/usr/bin/python3
"""Drives the MIDI commands of a running engine with an independent WebSocket client.

usage: midi_client.py PORT
Exits 0 when every check holds; prints the first failure and exits 1 otherwise.
"""
import json
import sys

import websocket

from e2e_client import check, recv

URL = "ws://127.0.0.1:%d/" % int(sys.argv[1])


def recv_event(ws, event):
    msg = recv(ws)
    check(msg.get("event") == event, "expected %s, got %r" % (event, msg))
    return msg


def connect():
    ws = websocket.create_connection(URL, timeout=20)
    return ws, recv_event(ws, "stateSnapshot")


a, snap = connect()
b, _ = connect()
check(snap["midi"] == {"bindings": [], "armed": None, "inputs": []}, "empty MIDI state: %r" % snap["midi"])

a.send(json.dumps({"event": "setMidiBinding", "index": 3, "kind": "cc", "number": 74, "midiChannel": 16,
                   "key": "colour.hue", "at": {"channel": 1, "slot": 2}, "min": -1, "max": 0.5,
                   "takeover": "jump", "input": "Knobs"}))
for ws in (a, b):
    midi = recv_event(ws, "midiBindings")["midi"]
    check(len(midi["bindings"]) == 1, "one binding: %r" % midi)
    bound = midi["bindings"][0]
    check(bound["index"] == 3 and bound["midiChannel"] == -1 and bound["min"] == 0 and bound["max"] == 0.5,
          "reading rules applied: %r" % bound)
    check(bound["describes"] == "CC 74 (omni) \u2014 Knobs", "description: %r" % bound["describes"])

a.send(json.dumps({"event": "midiLearn", "key": "rgbshift.mode", "at": {"channel": 0, "slot": 0}}))
for ws in (a, b):
    armed = recv_event(ws, "midiBindings")["midi"]["armed"]
    check(armed == {"key": "rgbshift.mode", "at": {"channel": 0, "slot": 0}}, "armed: %r" % armed)
b.send(json.dumps({"event": "midiLearn"}))
for ws in (a, b):
    check(recv_event(ws, "midiBindings")["midi"]["armed"] is None, "disarmed")

errors = [
    ({"event": "setMidiBinding", "index": 64, "key": "colour.hue", "at": {"channel": 0, "slot": 0}},
     "badBinding", "index out of range"),
    ({"event": "setMidiBinding", "index": 1, "key": "colour.hue", "at": {"channel": 0, "slot": 0}, "kind": "knob"},
     "badBinding", "unknown binding kind \"knob\""),
    ({"event": "setMidiBinding", "index": 1, "key": "colour.nope", "at": {"channel": 0, "slot": 0}},
     "unknownParam", "colour.nope"),
    ({"event": "midiLearn", "key": "colour.hue", "at": {"channel": 5, "slot": 0}},
     "badAddress", "channel or slot out of range"),
    ({"event": "clearMidiBinding", "index": 1e300}, "badBinding", "index out of range"),
]
for msg, what, detail in errors:
    a.send(json.dumps(msg))
    err = recv_event(a, "error")
    check(err["what"] == what and err["detail"] == detail, "%r answered %r" % (msg, err))

b.send(json.dumps({"event": "midiBindings"}))
check(len(recv_event(b, "midiBindings")["midi"]["bindings"]) == 1, "errors changed nothing")
a.send(json.dumps({"event": "clearMidiBinding", "index": 3}))
for ws in (a, b):
    check(recv_event(ws, "midiBindings")["midi"]["bindings"] == [], "cleared")
a.send(json.dumps({"event": "snapshot"}))
check(recv_event(a, "stateSnapshot")["midi"]["bindings"] == [], "snapshot after clearing")
print("ok")
