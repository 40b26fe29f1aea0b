"""Drives an engine WebSocket server with python3-websocket (websocket-client).

Usage: interop_client.py PORT. The server under test echoes every text message. Prints one
line per check and exits 0 when every check passed, 1 otherwise.
"""
import sys

import websocket
from websocket import ABNF

port = int(sys.argv[1])
failures = []


def check(name, got, want):
    ok = got == want
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": got %r, want %r" % (got, want)))
    if not ok:
        failures.append(name)


def next_frame(ws):
    frame = ws.recv_data_frame(True)[1]
    return frame.opcode, frame.data


ws = websocket.create_connection("ws://127.0.0.1:%d/control" % port, timeout=10)

ws.send("hello")
check("text echo", next_frame(ws), (ABNF.OPCODE_TEXT, b"hello"))

ws.send("\u00e9\U0001F600")
check("utf-8 echo", next_frame(ws), (ABNF.OPCODE_TEXT, "\u00e9\U0001F600".encode()))

ws.send_binary(b"\x00\x01binary")  # ignored by the control endpoint
ws.send("after binary")
check("binary ignored", next_frame(ws), (ABNF.OPCODE_TEXT, b"after binary"))

ws.ping("pp")
check("pong", next_frame(ws), (ABNF.OPCODE_PONG, b"pp"))

big = "x" * 200000
ws.send(big)
check("large echo", next_frame(ws), (ABNF.OPCODE_TEXT, big.encode()))

# A fragmented message with a ping between its fragments.
ws.send_frame(ABNF.create_frame("frag-", ABNF.OPCODE_TEXT, fin=0))
ws.send_frame(ABNF.create_frame("ment-", ABNF.OPCODE_CONT, fin=0))
ws.ping("mid")
ws.send_frame(ABNF.create_frame("ed", ABNF.OPCODE_CONT, fin=1))
check("pong between fragments", next_frame(ws), (ABNF.OPCODE_PONG, b"mid"))
check("fragments reassembled", next_frame(ws), (ABNF.OPCODE_TEXT, b"frag-ment-ed"))

ws.send_close(1001, b"bye")
check("close echoed", next_frame(ws), (ABNF.OPCODE_CLOSE, b"\x03\xe9bye"))
ws.shutdown()

sys.exit(1 if failures else 0)
