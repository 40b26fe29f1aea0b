"""Checks shared by the end-to-end clients: each prints the first failure and exits 1."""
import json
import sys

PERIODIC = ("telemetry", "audioLink")


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)


def recv(ws):
    """The next message that is not one of the periodic broadcasts."""
    while True:
        msg = json.loads(ws.recv())
        if msg.get("event") not in PERIODIC:
            return msg


def ask(ws, message, event):
    ws.send(json.dumps(message))
    msg = recv(ws)
    check(msg.get("event") == event, "%r answered %r, wanted %s" % (message, msg, event))
    return msg
