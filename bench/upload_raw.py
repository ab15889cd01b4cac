#!/usr/bin/env python3
"""Sends one upload over a plain socket, so that the sender costs next to nothing.

A Content-Length body is handed to the kernel with sendfile straight from the
file; with --chunk-size the body goes out in chunked framing, each chunk one
buffer of zeros passed to a single sendall. Prints one line:
"<status> <body bytes sent> <seconds> <bytes per second>". Exits 1 when the
body was not sent whole, the answer was not 200 or the time limit passed.
"""
import argparse
import os
import socket
import sys
import time


def readFinalStatus(sock, deadline):
    """Returns the status of the first non-1xx reply (0 when there is none)."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            piece = sock.recv(65536)
            if not piece:
                return 0
            data += piece
        head, _, data = data.partition(b"\r\n\r\n")
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) < 2 or not words[1].isdigit():
            return 0
        status = int(words[1])
        if status >= 200:
            return status
        # An interim reply such as 100 Continue: the final one follows.


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/upload")
    parser.add_argument("--file", required=True, help="source of the body (its whole length)")
    parser.add_argument("--chunk-size", type=int, default=0,
                        help="send chunked framing with chunks of this many bytes (0: Content-Length)")
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()

    size = os.path.getsize(args.file)
    start = time.monotonic()
    deadline = start + args.timeout
    sent = 0
    status = 0
    try:
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            head = f"PUT {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
            if args.chunk_size > 0:
                sock.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
                framed = f"{args.chunk_size:x}\r\n".encode() + bytes(args.chunk_size) + b"\r\n"
                while sent + args.chunk_size <= size and time.monotonic() < deadline:
                    sock.sendall(framed)
                    sent += args.chunk_size
                rest = size - sent
                if 0 < rest and time.monotonic() < deadline:
                    sock.sendall(f"{rest:x}\r\n".encode() + bytes(rest) + b"\r\n")
                    sent += rest
                if sent == size:
                    sock.sendall(b"0\r\n\r\n")
            else:
                sock.sendall((head + f"Content-Length: {size}\r\n\r\n").encode())
                with open(args.file, "rb") as source:
                    # socket.sendfile copes with the socket's time-out mode itself.
                    sent = sock.sendfile(source)
            if sent == size:
                status = readFinalStatus(sock, deadline)
    except OSError as error:
        elapsed = time.monotonic() - start
        print(f"0 {sent} {elapsed:.6f} 0 ({error})")
        return 1
    elapsed = time.monotonic() - start
    print(f"{status} {sent} {elapsed:.6f} {sent / elapsed:.0f}")
    return 0 if status == 200 and sent == size else 1


if __name__ == "__main__":
    sys.exit(main())
