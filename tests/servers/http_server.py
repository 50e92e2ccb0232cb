#!/usr/bin/python3
"""Loopback HTTP/1.1 server for the tests and benchmarks (keeps connections alive).

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
  GET /files/<path>          the file under --root (404 when missing), sent with sendfile
  GET /slow/<path>           the same file in 8 KiB pieces 20 ms apart
  GET /stall/<path>          the headers and the first 16 KiB of the file, then nothing
  GET /drip/<path>           the same file one byte at a time, each 1.5 s after the last
  GET /cookie/set?n=v        answers with Set-Cookie: n=v
  GET /cookie/check?n=v      200 when the request carries the cookie n=v, else 403
  GET /redirect?to=<url>     302 to that address
  GET /status/<code>         an empty answer with that status
--log receives one line per request: "<client port> <path> cookie=<Cookie header>".
"""
import argparse
import os
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import loopback


def make_handler(root, log_path):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def note(self):
            if log_path:
                with open(log_path, "a") as f:
                    f.write("%d %s cookie=%s\n" % (self.client_address[1], self.path,
                                                   self.headers.get("Cookie", "")))

        def small(self, code, body=b"", headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.note()
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            parts = url.path.split("/", 2)
            kind = parts[1] if len(parts) > 1 else ""
            rest = urllib.parse.unquote(parts[2]) if len(parts) > 2 else ""
            if kind in ("files", "slow", "stall", "drip"):
                return self.send_file(kind, rest)
            if kind == "cookie" and rest == "set":
                cookies = [("Set-Cookie", "%s=%s; Path=/" % kv) for kv in query.items()]
                return self.small(200, b"set", cookies)
            if kind == "cookie" and rest == "check":
                sent = self.headers.get("Cookie", "")
                want = ["%s=%s" % kv for kv in query.items()]
                have = [c.strip() for c in sent.split(";")]
                ok = all(w in have for w in want)
                return self.small(200 if ok else 403, b"ok" if ok else b"no cookie")
            if kind == "redirect":
                return self.small(302, b"", [("Location", query.get("to", "/"))])
            if kind == "status" and rest.isdigit():
                return self.small(int(rest), b"status " + rest.encode())
            return self.small(404, b"not found")

        def send_file(self, kind, rel):
            path = os.path.realpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return self.small(404, b"not found")
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                if kind == "files":
                    offset = 0
                    while offset < size:
                        sent = os.sendfile(self.connection.fileno(), f.fileno(), offset,
                                           size - offset)
                        if sent == 0:
                            break
                        offset += sent
                elif kind == "slow":
                    while True:
                        chunk = f.read(8192)
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        time.sleep(0.02)
                elif kind == "drip":
                    for byte in f.read():
                        time.sleep(1.5)
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                else:
                    self.wfile.write(f.read(16384))
                    self.wfile.flush()
                    time.sleep(3600)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    root = os.path.realpath(args.root)
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(root, args.log))
    loopback.serve(server.server_address[1], server.serve_forever)


if __name__ == "__main__":
    main()
