"""An independent WebSocket peer (python3-websockets) for the interop tests.

  ws_peer.py server       prints its port; greets each client with a fragmented
                          text and a ping, echoes the rest
  ws_peer.py client PORT  talks to an echo server and prints what it saw
"""
import asyncio
import sys

import websockets


async def serve():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        await ws.send(iter(["frag", "ment"]))
        pong = await ws.ping(b"alive")
        await pong
        print("pong alive", flush=True)
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        print(f"close {ws.close_code} {ws.close_reason}", flush=True)
        done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await done


async def client(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None) as ws:
        seen = []
        await ws.send("h\u00e9llo")
        seen.append(f"text {len(await ws.recv())}")
        await ws.send(iter([b"ab", b"cd", b"ef"]))
        seen.append(f"binary {len(await ws.recv())}")
        await ws.send("y" * (3 << 20))
        seen.append(f"text {len(await ws.recv())}")
        pong = await ws.ping(b"p1")
        await asyncio.wait_for(pong, 2)
        seen.append("pong")
        print(",".join(seen), flush=True)
        await ws.close(4003, "done")
        print(f"closed {ws.close_code}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve())
    else:
        asyncio.run(client(int(sys.argv[2])))
