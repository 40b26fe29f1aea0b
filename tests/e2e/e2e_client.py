"""Checks shared by the end-to-end clients: each prints the first failure and exits 1; and the
receive that steps over the periodic broadcasts."""
import json
import sys


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)


# Broadcast on a schedule of their own, interleaved with replies and events.
PERIODIC = ("telemetry", "audioLink")


def recv(ws):
    """The next message that is not a periodic broadcast."""
    while True:
        msg = json.loads(ws.recv())
        if msg.get("event") not in PERIODIC:
            return msg


def ask(ws, message, event):
    """Sends a command and reads its answer, which must be the given event."""
    ws.send(json.dumps(message))
    msg = recv(ws)
    check(msg.get("event") == event, "%r answered %r, wanted %s" % (message, msg, event))
    return msg
