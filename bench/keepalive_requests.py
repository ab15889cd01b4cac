#!/usr/bin/env python3
"""Sends COUNT requests one after another on one keep-alive connection to
127.0.0.1:PORT and reads each response whole (Content-Length framing only).

    keepalive_requests.py PORT COUNT [PATH] [--tls]

With --tls the connection is TLS 1.3 (server name localhost, the certificate
not verified: the server is measured, not its chain).

The request carries the header fields a browser sends with a fetch, so that the
server parses a request of a realistic size. Exits non-zero when a response is
not 200 or the connection closes early."""
import socket
import ssl
import sys


def main():
    args = [a for a in sys.argv[1:] if a != "--tls"]
    tls = len(args) < len(sys.argv) - 1
    port, count = int(args[0]), int(args[1])
    path = args[2] if len(args) > 2 else "/"
    request = (
        f"GET {path} HTTP/1.1\r\n"
        f"Host: 127.0.0.1:{port}\r\n"
        "Connection: keep-alive\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36\r\n"
        "Accept: */*\r\n"
        "Origin: http://127.0.0.1\r\n"
        "Sec-Fetch-Site: same-site\r\n"
        "Sec-Fetch-Mode: cors\r\n"
        "Sec-Fetch-Dest: empty\r\n"
        "Referer: http://127.0.0.1/\r\n"
        "Accept-Encoding: gzip, deflate, br\r\n"
        "Accept-Language: en-GB,en;q=0.9\r\n"
        "\r\n"
    ).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        sock = context.wrap_socket(sock, server_hostname="localhost")
    pending = b""
    for _ in range(count):
        sock.sendall(request)
        while True:
            end = pending.find(b"\r\n\r\n")
            if end >= 0:
                lines = pending[:end].decode("latin-1").split("\r\n")
                if lines[0].split(" ")[1] != "200":
                    sys.exit(f"unexpected status line: {lines[0]}")
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(pending) >= end + 4 + length:
                    pending = pending[end + 4 + length :]
                    break
            data = sock.recv(65536)
            if not data:
                sys.exit("connection closed early")
            pending += data
    sock.close()


if __name__ == "__main__":
    main()
