"""Shared by the end-to-end clients: the engine's URL and failing with the first broken check."""
import sys


def url(port):
    return "ws://127.0.0.1:%d/" % port


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)
