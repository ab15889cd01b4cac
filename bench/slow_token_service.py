#!/usr/bin/env python3
"""A token service for the "/state" benchmark: answers every POST after a delay.

    slow_token_service.py PORT DELAY_SECONDS COUNT_FILE

Listens on 127.0.0.1:PORT, one thread per connection, and answers each request
after DELAY_SECONDS with a reply that refuses the token. Writes the number of
requests received since it started to COUNT_FILE, so the caller can tell when they are all
waiting.
"""
import http.server
import os
import sys
import threading
import time

port, delay, count_file = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
received = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global received
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with lock:
            received += 1
            # Written whole and renamed, so a reader never sees a partial count.
            with open(count_file + ".tmp", "w") as f:
                f.write(str(received))
            os.replace(count_file + ".tmp", count_file)
        time.sleep(delay)
        body = b'{"success":false}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
    daemon_threads = True


Server(("127.0.0.1", port), Handler).serve_forever()
