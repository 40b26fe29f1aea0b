"""A python3-websockets server for the engine's WebSocket client.

Prints "PORT n" once listening on 127.0.0.1. Text messages are echoed, except these requests:
"binary-please" (answers b"\x00\x01\x02"), "ping-me" (pings with b"are you there" and, once the
pong arrived, sends "pong-ok"), "close-me" (closes with 4010 "no"). Lines on standard input:
"down" stops listening and drops every connection (prints "DOWN"); "up" listens again on the
same port (prints "UP"); "quit" ends the process.
"""
import asyncio
import sys
import threading

import websockets


async def handler(ws, path=None):
    async for message in ws:
        if message == "binary-please":
            await ws.send(b"\x00\x01\x02")
        elif message == "ping-me":
            waiter = await ws.ping(b"are you there")
            await asyncio.wait_for(waiter, 10)
            await ws.send("pong-ok")
        elif message == "close-me":
            await ws.close(4010, "no")
        else:
            await ws.send(message)


async def main():
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.strip())
        loop.call_soon_threadsafe(lines.put_nowait, "quit")

    threading.Thread(target=read_stdin, daemon=True).start()
    server = await websockets.serve(handler, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, flush=True)
    while True:
        line = await lines.get()
        if line == "down" and server is not None:
            server.close()
            await server.wait_closed()
            server = None
            print("DOWN", flush=True)
        elif line == "up" and server is None:
            server = await websockets.serve(handler, "127.0.0.1", port)
            print("UP", flush=True)
        elif line == "quit":
            break
    if server is not None:
        server.close()
        await server.wait_closed()


asyncio.run(main())
