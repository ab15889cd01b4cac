#!/usr/bin/env python3
"""Opens N connections to the node and sends one "/state" request on each with a
token that the node must put to the token service, then waits (at most
LIMIT seconds) for every answer and prints how many came back with each status.

    state_waiters.py PORT N LIMIT
"""
import asyncio
import collections
import sys

port, n, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
request = (b"GET /state HTTP/1.1\r\nHost: bench\r\nX-Vorn-Token: bench-remote\r\n"
           b"Connection: close\r\n\r\n")


async def one():
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request)
    await writer.drain()
    line = await reader.readline()
    writer.close()
    parts = line.split()
    return parts[1].decode() if len(parts) > 1 else "none"


async def main():
    tasks = [asyncio.ensure_future(one()) for _ in range(n)]
    done, pending = await asyncio.wait(tasks, timeout=limit)
    for t in pending:
        t.cancel()
    counts = collections.Counter(
        t.result() if not t.exception() else "error" for t in done)
    counts["unanswered"] = len(pending)
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())))


asyncio.run(main())
