#!/usr/bin/env python3
"""Receives a download over a plain socket, so that the receiver costs next to nothing.

The body is read with recv_into a 4 MiB buffer and dropped; a chunked body is
followed through its framing (only the size lines are looked at), a body with
Content-Length is read to its length. With --discard the body bytes are
dropped inside the kernel (MSG_TRUNC) and never copied: only the chunk-size
lines are read into the buffer. With --repeat N the download is made N
times, one after another, each on a new connection, and timed as a whole.
Prints one line: "<status> <body bytes> <seconds> <bytes per second>" (the
bytes of all downloads). Exits 1 when a status is not 200, a body is not
--expect bytes long or the time limit passed.
"""
import argparse
import socket
import sys
import time

BUFFER = 4 << 20


class ChunkedBody:
    """Follows chunked framing over pieces of data; counts the payload bytes."""

    def __init__(self):
        self.body = 0
        self.skip = 0        # bytes of chunk data (and its CRLF) still to pass over
        self.line = b""      # a size or trailer line being gathered
        self.trailer = False
        self.done = False

    def discard(self, sock, scratch, limit):
        """Drops up to `limit` bytes of chunk data in the kernel; False at the end of the stream."""
        n = sock.recv_into(scratch, min(self.skip, limit), socket.MSG_TRUNC)
        if n == 0:
            return False
        # The two bytes after the chunk data are its line end: counted, not looked at.
        self.skip -= n
        return True

    def feed(self, data, start, end):
        pos = start
        while pos < end and not self.done:
            if self.skip:
                take = min(self.skip, end - pos)
                self.skip -= take
                pos += take
                continue
            newline = data.find(b"\n", pos, end)
            if newline < 0:
                self.line += bytes(data[pos:end])
                return
            line = (self.line + bytes(data[pos:newline])).rstrip(b"\r")
            self.line = b""
            pos = newline + 1
            if self.trailer:
                self.done = line == b""
                continue
            size = int(line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                self.trailer = True
            else:
                self.body += size
                self.skip = size + 2


def fetch(args, view, deadline):
    """One download; returns (status, body bytes: negative when cut short)."""
    status = 0
    body = 0
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
        sock.sendall(f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
                     "Connection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = sock.recv(65536)
            if not piece:
                raise OSError("connection closed in the header")
            head += piece
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        words = lines[0].split()
        status = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip().lower()
        if fields.get("transfer-encoding") == "chunked":
            chunked = ChunkedBody()
            chunked.feed(rest, 0, len(rest))
            while not chunked.done and time.monotonic() < deadline:
                if args.discard and chunked.skip > 0:
                    if not chunked.discard(sock, view, BUFFER):
                        break
                    continue
                # A size line (and, without --discard, the data behind it).
                n = sock.recv_into(view, 64 if args.discard else BUFFER)
                if n == 0:
                    break
                chunked.feed(view.obj, 0, n)
            body = chunked.body if chunked.done else -chunked.body
        else:
            length = int(fields.get("content-length", "-1"))
            body = len(rest)
            while body < length and time.monotonic() < deadline:
                n = sock.recv_into(view, min(BUFFER, length - body),
                                   socket.MSG_TRUNC if args.discard else 0)
                if n == 0:
                    break
                body += n
    return status, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--expect", type=int, required=True, help="body length in bytes")
    parser.add_argument("--discard", action="store_true",
                        help="drop the body in the kernel (MSG_TRUNC) instead of copying it")
    parser.add_argument("--repeat", type=int, default=1, help="downloads, one after another")
    parser.add_argument("--timeout", type=float, default=120.0, help="for all of them")
    args = parser.parse_args()

    view = memoryview(bytearray(BUFFER))
    start = time.monotonic()
    deadline = start + args.timeout
    status = 0
    total = 0
    whole = True
    try:
        for _ in range(args.repeat):
            status, body = fetch(args, view, deadline)
            total += max(body, 0)
            if status != 200 or body != args.expect:
                whole = False
                break
    except (OSError, ValueError) as error:
        elapsed = time.monotonic() - start
        print(f"{status} {total} {elapsed:.6f} 0 ({error})")
        return 1
    elapsed = time.monotonic() - start
    print(f"{status} {total} {elapsed:.6f} {total / elapsed:.0f}")
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
