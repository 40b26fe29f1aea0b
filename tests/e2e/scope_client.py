#!/usr/bin/python3
"""Puts a scope on the master chain of a running engine that follows the instrument simulator,
watches the output mirror and keeps two frames half a second apart.

usage: scope_client.py PORT OUTDIR
Writes OUTDIR/early.jpg and OUTDIR/late.jpg for the caller to decode; prints "ok" when every
check holds.
"""
import json
import os
import sys
import time

import websocket

from e2e_client import check, recv

PORT = int(sys.argv[1])
OUT = sys.argv[2]

ws = websocket.create_connection("ws://127.0.0.1:%d/" % PORT, timeout=20)
check(recv(ws).get("event") == "stateSnapshot", "the snapshot arrives first")
ws.send(json.dumps({"event": "setSlot", "at": {"channel": 2, "slot": 0}, "effect": "scope"}))
# No glitch rows and no tearing: the trace stays where the wave puts it.
for key in ("scope.glitch", "scope.tear"):
    ws.send(json.dumps({"event": "setParam", "at": {"channel": 2, "slot": 0}, "key": key, "value": 0}))
ws.send(json.dumps({"event": "setMirror", "enabled": True, "width": 160, "fps": 30}))


def frame_after(seconds):
    end = time.time() + seconds
    latest = None
    while latest is None or time.time() < end:
        check(time.time() < end + 10, "no mirror frames")
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY and data[:4] == b"VRLM" and data[13] == 0:
            latest = data
    return latest[16:]


early = frame_after(1.5)
late = frame_after(0.5)
for name, jpeg in (("early.jpg", early), ("late.jpg", late)):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(jpeg)
print("ok")
