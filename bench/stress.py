#!/usr/bin/env python3
"""Hostile clients for the stress benchmark (bench/stress.sh), one kind per subcommand.

  slow       slow-header clients: each sends a request line and then one header line every
             --interval seconds, never ending its header block; records when the server cuts it.
  malformed  malformed and smuggling-shaped requests, one connection each; records the status
             of every response, so that a 2xx to an ambiguous framing, or an answer to a request
             hidden in its body, shows.
  abort      downloads and uploads broken off mid-transfer (half by an orderly close, half by a
             reset).

Every subcommand talks to 127.0.0.1 only, is bounded in count and in time, and prints one JSON
document on standard output (slow prints "ready N" first). Raise the open-file limit before
starting many slow clients.
"""
import argparse
import collections
import concurrent.futures
import json
import re
import resource
import selectors
import socket
import struct
import sys
import time

HOST = "127.0.0.1"
STATUS = re.compile(rb"HTTP/1\.[01] (\d{3}) ")


def raiseFileLimit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(need, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def statuses(data):
    """Status codes of the responses in what a server sent, in order. The bodies of the
    responses asked for here are short texts that never hold a status line themselves."""
    return [int(m.group(1)) for m in STATUS.finditer(data)]


def median(values):
    values = sorted(values)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


# ---------------------------------------------------------------- slow headers


def slow(args):
    """Connects --count clients, each sending a request line and then a header line every
    --interval seconds. Prints "ready N" once all are connected; a line "release" on standard
    input then closes all but --sample of them. Runs until every remaining client has been cut
    by the server or --limit seconds have passed since the first connected."""
    raiseFileLimit(args.count + 64)
    sel = selectors.DefaultSelector()
    clients = {}  # socket -> [connected at, bytes received]
    cuts = []  # seconds from connect to the server's close, with the first status (0: none)
    failed = 0
    start = time.monotonic()
    for i in range(args.count):
        try:
            sock = socket.create_connection((HOST, args.port), timeout=5)
            sock.sendall(f"GET {args.path} HTTP/1.1\r\nHost: {HOST}\r\nX-Slow: {i}\r\n".encode())
            sock.setblocking(False)
        except OSError:
            failed += 1
            continue
        clients[sock] = [time.monotonic(), b""]
        sel.register(sock, selectors.EVENT_READ)
    print(f"ready {len(clients)}", flush=True)
    sel.register(sys.stdin, selectors.EVENT_READ)
    released = 0
    line = 0
    nextSend = time.monotonic() + args.interval
    deadline = start + args.limit
    while clients and time.monotonic() < deadline:
        timeout = max(0.0, min(nextSend, deadline) - time.monotonic())
        for key, _ in sel.select(timeout):
            if key.fileobj is sys.stdin:
                text = sys.stdin.readline()
                sel.unregister(sys.stdin)
                if text.strip() == "release":
                    for sock in list(clients)[args.sample:]:
                        sel.unregister(sock)
                        sock.close()
                        del clients[sock]
                        released += 1
                continue
            sock = key.fileobj
            try:
                piece = sock.recv(4096)
            except OSError:
                piece = b""
            if piece:
                clients[sock][1] += piece[:64]
                continue
            connected, data = clients.pop(sock)
            sel.unregister(sock)
            sock.close()
            found = statuses(data)
            cuts.append((time.monotonic() - connected, found[0] if found else 0))
        if time.monotonic() >= nextSend:
            line += 1
            for sock in list(clients):
                try:
                    sock.send(f"X-Line-{line}: x\r\n".encode())
                except OSError:
                    pass  # the read side sees the close
            nextSend += args.interval
    stillOpen = len(clients)
    for sock in clients:
        sock.close()
    times = [t for t, _ in cuts]
    answers = collections.Counter(str(s) for _, s in cuts)
    print(json.dumps({
        "connected": args.count - failed, "failed": failed, "released": released,
        "cut": len(cuts), "still_open": stillOpen,
        "cut_min": min(times) if times else None, "cut_median": median(times),
        "cut_max": max(times) if times else None,
        "cut_in_window": sum(1 for t in times if args.window[0] <= t <= args.window[1]),
        "answers": dict(answers),
    }), flush=True)
    return 0


# ---------------------------------------------------------------- malformed requests


def request(method, target, fields=b"", body=b"", version=b"HTTP/1.1"):
    return method + b" " + target + b" " + version + b"\r\nHost: x\r\n" + fields + b"\r\n" + body


def shapes(path):
    """(name, ambiguous, bytes) for each request shape. An ambiguous one has framing that two
    HTTP implementations could read differently: it must never be answered 2xx. Each is followed
    by a last request with "Connection: close", so that a server that reads the framing one way
    or the other still ends the exchange. Most ambiguous ones hide a request where one reading
    sees body bytes: a third response (first, hidden, last) shows that it was served."""
    p = path.encode()
    hidden = request(b"GET", p + b"?hidden")
    amb = [
        ("length_and_chunked", request(b"POST", p, b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n",
                                       b"0\r\n\r\n" + hidden)),
        ("chunked_and_length", request(b"POST", p, b"Transfer-Encoding: chunked\r\nContent-Length: 6\r\n",
                                       b"0\r\n\r\n" + hidden)),
        ("two_lengths", request(b"POST", p, b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(hidden),
                                hidden)),
        ("length_list", request(b"POST", p, b"Content-Length: %d, 0\r\n" % len(hidden), hidden)),
        ("length_signed", request(b"POST", p, b"Content-Length: +%d\r\n" % len(hidden), hidden)),
        ("length_hex", request(b"POST", p, b"Content-Length: 0x%x\r\n" % len(hidden), hidden)),
        ("length_overflow", request(b"POST", p, b"Content-Length: 18446744073709551617\r\n", hidden)),
        ("length_blank_before_colon", request(b"POST", p, b"Content-Length : %d\r\n" % len(hidden), hidden)),
        ("coding_gzip", request(b"POST", p, b"Transfer-Encoding: gzip\r\n", b"0\r\n\r\n" + hidden)),
        ("coding_chunked_gzip", request(b"POST", p, b"Transfer-Encoding: chunked, gzip\r\n",
                                        b"0\r\n\r\n" + hidden)),
        ("coding_gzip_chunked", request(b"POST", p, b"Transfer-Encoding: gzip, chunked\r\n",
                                        b"0\r\n\r\n" + hidden)),
        ("coding_twice", request(b"POST", p, b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                                 b"0\r\n\r\n" + hidden)),
        ("coding_folded", request(b"POST", p, b"Transfer-Encoding:\r\n chunked\r\n", b"0\r\n\r\n" + hidden)),
        ("coding_vertical_tab", request(b"POST", p, b"Transfer-Encoding: \x0bchunked\r\n", b"0\r\n\r\n" + hidden)),
        ("coding_blank_before_colon", request(b"POST", p, b"Transfer-Encoding : chunked\r\n",
                                              b"0\r\n\r\n" + hidden)),
        ("coding_on_http10", request(b"POST", p, b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n" + hidden,
                                     b"HTTP/1.0")),
        ("chunk_size_hex_prefix", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                          b"0x2\r\nab\r\n0\r\n\r\n" + hidden)),
        ("chunk_size_negative", request(b"POST", p, b"Transfer-Encoding: chunked\r\n", b"-2\r\nab\r\n0\r\n\r\n")),
        ("chunk_size_overflow", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                        b"10000000000000002\r\nab\r\n0\r\n\r\n" + hidden)),
        ("chunk_bare_lf", request(b"POST", p, b"Transfer-Encoding: chunked\r\n", b"2\nab\n0\n\n" + hidden)),
        ("chunk_data_overrun", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                       b"2\r\nabcd\r\n0\r\n\r\n" + hidden)),
        ("two_hosts", b"GET " + p + b" HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ]
    long = 256 * 1024
    other = [
        ("no_host", b"GET " + p + b" HTTP/1.1\r\n\r\n"),
        ("garbage_request_line", b"HELLO THERE\r\n\r\n"),
        ("method_only", b"GET\r\n\r\n"),
        ("blank_after_target", b"GET " + p + b" \r\n\r\n"),
        ("blank_in_target", b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("binary", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"),
        ("nul_in_field", request(b"GET", p, b"X-A: a\x00b\r\n")),
        ("field_without_colon", request(b"GET", p, b"X-A\r\n")),
        ("bad_version", b"GET " + p + b" HTTP/9.9\r\nHost: x\r\n\r\n"),
        ("bad_escape", request(b"GET", b"/%zz")),
        ("expect_unknown", request(b"POST", p, b"Expect: 200-ok\r\nContent-Length: 2\r\n", b"ab")),
        ("chunk_extension_256k", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                         b"1;" + b"e" * long + b"\r\na\r\n0\r\n\r\n")),
        ("chunk_size_zeros_256k", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                          b"0" * long + b"1\r\na\r\n0\r\n\r\n")),
        ("trailer_256k", request(b"POST", p, b"Transfer-Encoding: chunked\r\n",
                                 b"0\r\nX-T: " + b"t" * long + b"\r\n\r\n")),
        ("header_line_64k", request(b"GET", p, b"X-A: " + b"a" * 65536 + b"\r\n")),
    ]
    last = request(b"GET", p + b"?last", b"Connection: close\r\n")
    return ([(name, True, data + last) for name, data in amb] +
            [(name, False, data + last) for name, data in other])


# Shapes sent after all others: a server that mishandles one of them may end.
LAST = {"header_line_64k", "trailer_256k"}


def exchange(port, data, timeout):
    """Sends data on a new connection and reads until the server closes or nothing has come
    for timeout seconds. Returns (statuses, outcome): outcome "closed", "held" or "reset"."""
    received = b""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as sock:
            try:
                sock.sendall(data)
            except OSError:
                pass  # the server may close before reading everything; read what it said
            while True:
                try:
                    piece = sock.recv(65536)
                except socket.timeout:
                    return statuses(received), "held"
                if not piece:
                    return statuses(received), "closed"
                received += piece
    except OSError:
        return statuses(received), "reset"


def malformed(args):
    all_shapes = shapes(args.path)
    jobs = [all_shapes[i % len(all_shapes)] for i in range(args.count)]
    # Shapes that may end a server go last, so that the others are measured whatever happens.
    jobs.sort(key=lambda job: job[0] in LAST)
    results = collections.defaultdict(lambda: collections.Counter())
    deadline = time.monotonic() + args.limit
    with concurrent.futures.ThreadPoolExecutor(args.concurrency) as pool:
        futures = {}
        for name, ambiguous, data in jobs:
            futures[pool.submit(exchange, args.port, data, args.timeout)] = (name, ambiguous)
        for future in concurrent.futures.as_completed(futures, timeout=max(1, deadline - time.monotonic())):
            name, ambiguous = futures[future]
            found, outcome = future.result()
            r = results[name]
            r["requests"] += 1
            r["first_" + (str(found[0]) if found else "none")] += 1
            r[outcome] += 1
            if found and 200 <= found[0] < 300:
                r["first_2xx"] += 1
            if ambiguous and len(found) >= 3:
                r["hidden_served"] += 1
    ambiguous_names = {name for name, ambiguous, _ in all_shapes if ambiguous}
    print(json.dumps({
        "requests": sum(r["requests"] for r in results.values()),
        "ambiguous_requests": sum(r["requests"] for n, r in results.items() if n in ambiguous_names),
        "ambiguous_2xx": sum(r["first_2xx"] for n, r in results.items() if n in ambiguous_names),
        "ambiguous_hidden_served": sum(r["hidden_served"] for r in results.values()),
        "held": sum(r["held"] for r in results.values()),
        "shapes": {n: dict(r) for n, r in sorted(results.items())},
        "ambiguous": sorted(ambiguous_names),
    }), flush=True)
    return 0


# ---------------------------------------------------------------- aborted transfers


def abortOne(port, kind, index, downloadPath, uploadPath, cut, timeout):
    """One transfer broken off after about cut bytes; odd indexes end with a reset."""
    sock = socket.create_connection((HOST, port), timeout=timeout)
    try:
        if kind == "download":
            sock.sendall(f"GET {downloadPath} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            got = 0
            while got < cut:
                piece = sock.recv(65536)
                if not piece:
                    return "server closed early"
                got += len(piece)
        else:
            chunked = index % 4 >= 2
            framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {64 << 20}"
            sock.sendall(f"POST {uploadPath} HTTP/1.1\r\nHost: {HOST}\r\n{framing}\r\n\r\n".encode())
            piece = b"\0" * (64 * 1024)
            sent = 0
            while sent < cut:
                sock.sendall((b"%x\r\n" % len(piece) + piece + b"\r\n") if chunked else piece)
                sent += len(piece)
        if index % 2:
            # SO_LINGER with a zero time: close sends a reset instead of a FIN.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return "ok"
    except OSError as error:
        return f"error: {error.__class__.__name__}"
    finally:
        sock.close()


def abort(args):
    raiseFileLimit(args.concurrency + 64)
    outcomes = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(args.concurrency) as pool:
        futures = [pool.submit(abortOne, args.port, "download" if i % 2 == 0 else "upload", i // 2,
                               args.download_path, args.upload_path, args.cut, args.timeout)
                   for i in range(args.count)]
        for future in concurrent.futures.as_completed(futures, timeout=args.limit):
            try:
                outcomes[future.result()] += 1
            except OSError as error:
                outcomes[f"connect: {error.__class__.__name__}"] += 1
    print(json.dumps({"transfers": args.count, "outcomes": dict(outcomes)}), flush=True)
    return 0 if outcomes["ok"] == args.count else 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("slow")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--path", default="/")
    s.add_argument("--count", type=int, default=1000)
    s.add_argument("--interval", type=float, default=5.0)
    s.add_argument("--sample", type=int, default=1000, help="clients kept after 'release'")
    s.add_argument("--limit", type=float, default=80.0)
    s.add_argument("--window", type=float, nargs=2, default=[59.0, 66.0],
                   help="a cut within these seconds after connecting counts as on time")
    m = sub.add_parser("malformed")
    m.add_argument("--port", type=int, required=True)
    m.add_argument("--path", default="/")
    m.add_argument("--count", type=int, default=2000)
    m.add_argument("--concurrency", type=int, default=50)
    m.add_argument("--timeout", type=float, default=5.0, help="silence that counts as held")
    m.add_argument("--limit", type=float, default=120.0)
    a = sub.add_parser("abort")
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--count", type=int, default=1000)
    a.add_argument("--concurrency", type=int, default=50)
    a.add_argument("--download-path", required=True)
    a.add_argument("--upload-path", required=True)
    a.add_argument("--cut", type=int, default=1 << 20, help="bytes moved before breaking off")
    a.add_argument("--timeout", type=float, default=10.0)
    a.add_argument("--limit", type=float, default=120.0)
    args = parser.parse_args()
    return {"slow": slow, "malformed": malformed, "abort": abort}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
