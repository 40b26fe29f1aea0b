"""Checks shared by the end-to-end clients: each prints the first failure and exits 1."""
import sys


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)
