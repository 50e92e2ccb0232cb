#!/usr/bin/python3
"""Loopback stand-in for the maker's web site: serves the files under --root as they are.

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
--fail-first N answers the first N requests with 503, so a client that retries sees the
document arrive only at attempt N + 1; --busy-code 429 answers them so instead, and
--retry-after SECONDS adds that Retry-After header to them. Files whose names start with "slow" trickle out in
8 KiB pieces 20 ms apart; "nocontent" ones are answered 204 with no body; "twolengths" ones
carry two different Content-Length headers, the second one (half the size) true; "unsized" ones
come without Content-Length, their end told by closing the connection.
--redirect PREFIX=BASE (repeatable) answers a request for a file whose name starts with PREFIX
with 302 to BASE followed by the request's path. --tls CERT KEY serves HTTPS.
--log receives one line per request: "<status> <path>".
"""
import argparse
import os
import ssl
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import loopback


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--fail-first", type=int, default=0)
    p.add_argument("--busy-code", type=int, default=503)
    p.add_argument("--retry-after", type=int)
    p.add_argument("--redirect", action="append", default=[], metavar="PREFIX=BASE")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = p.parse_args()
    redirects = [r.split("=", 1) for r in args.redirect]
    root = os.path.realpath(args.root)
    state = {"failures_left": args.fail_first}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def answer(self, code, body=b"", ctype="application/octet-stream", retry_after=None):
            if args.log:
                with open(args.log, "a") as f:
                    f.write("%d %s\n" % (code, self.path))
            self.send_response(code)
            if retry_after is not None:
                self.send_header("Retry-After", str(retry_after))
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if state["failures_left"] > 0:
                state["failures_left"] -= 1
                return self.answer(args.busy_code, b"busy", retry_after=args.retry_after)
            rel = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
            for prefix, base in redirects:
                if os.path.basename(rel).startswith(prefix):
                    if args.log:
                        with open(args.log, "a") as f:
                            f.write("302 %s\n" % self.path)
                    self.send_response(302)
                    self.send_header("Location", base + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            path = os.path.realpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                body = f.read()
            name = os.path.basename(path)
            if name.startswith("slow"):
                return self.trickle(body)
            if name.startswith("nocontent"):
                return self.answer(204)
            if name.startswith("twolengths"):
                half = body[:len(body) // 2]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Length", str(len(half)))
                self.end_headers()
                self.wfile.write(half)
                return
            if name.startswith("unsized"):
                if args.log:
                    with open(args.log, "a") as f:
                        f.write("200 %s\n" % self.path)
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            ctype = "text/xml" if path.endswith(".xml") else "application/octet-stream"
            return self.answer(200, body, ctype)

        def trickle(self, body):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(0, len(body), 8192):
                self.wfile.write(body[i:i + 8192])
                self.wfile.flush()
                time.sleep(0.02)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    loopback.serve(server.server_address[1], server.serve_forever)


if __name__ == "__main__":
    main()
