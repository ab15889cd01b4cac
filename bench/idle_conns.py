#!/usr/bin/env python3
"""Opens many keep-alive connections to a server and then holds them idle.

Each connection sends one complete small request (GET with Host) and reads its
whole reply, so the server keeps it open waiting for the next request. Once all
replies are in, the helper prints "ready <connections kept alive>" and waits
for a line on standard input (or --hold seconds); it then prints
"open <connections the server still held>" and closes everything.
Raise the open-file limit (ulimit -n) before starting it.
"""
import argparse
import select
import socket
import sys
import time


def readReply(sock):
    """Reads one reply with a Content-Length body; returns (status, keep-alive)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            return 0, False
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    words = lines[0].split()
    status = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
    length = 0
    keepAlive = True
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "connection" and value.strip().lower() == "close":
            keepAlive = False
    while len(body) < length:
        piece = sock.recv(4096)
        if not piece:
            return status, False
        body += piece
    return status, keepAlive


def stillOpen(sock):
    """True when the server has neither closed the connection nor sent anything."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=60.0, help="longest time to hold them")
    parser.add_argument("--timeout", type=float, default=20.0, help="per-socket operation time limit")
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n".encode()
    socks = []
    kept = 0
    try:
        # Connect and send in batches, then read the batch's replies, so that the
        # server's accept queue never holds more than one batch.
        batch = 100
        for first in range(0, args.count, batch):
            group = []
            for _ in range(min(batch, args.count - first)):
                sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
                sock.sendall(request)
                group.append(sock)
            for sock in group:
                status, keepAlive = readReply(sock)
                if status == 200 and keepAlive:
                    kept += 1
            socks.extend(group)
    except OSError as error:
        print(f"error {len(socks)} connections opened: {error}", flush=True)
        for sock in socks:
            sock.close()
        return 1
    print(f"ready {kept}", flush=True)
    select.select([sys.stdin], [], [], args.hold)
    print(f"open {sum(1 for sock in socks if stillOpen(sock))}", flush=True)
    for sock in socks:
        sock.close()
    return 0 if kept == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
