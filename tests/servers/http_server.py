#!/usr/bin/python3
"""Loopback HTTP/1.1 server for the tests and benchmarks (keeps connections alive).

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
  GET /files/<path>          the file under --root (404 when missing), sent with sendfile
  GET /slow/<path>           the same file in 8 KiB pieces 20 ms apart
  GET /stall/<path>          the headers and the first 16 KiB of the file, then nothing
  GET /drip/<path>           the same file one byte at a time, each 1.5 s (--drip-gap) after the last
  GET /cookie/set?n=v        answers with Set-Cookie: n=v
  GET /cookie/check?n=v      200 when the request carries the cookie n=v, else 403
  GET /redirect?to=<url>     302 to that address
  GET /status/<code>         an empty answer with that status
--log receives one line per request: "<client port> <path> cookie=<Cookie header>".

Every file answer carries ETag "<size>-<mtime_ns>" and Last-Modified. "Range: bytes=N-" (or N-M)
is answered 206 with Content-Range (416 past the end), or 200 whole when If-Range names neither
the ETag nor the Last-Modified; --ignore-range answers every request 200 whole.
Misbehaviours on request, counted per file (the path under --root), for file requests only:
  --cut-once BYTES     the first transfer of each file closes the connection after BYTES bytes
                       of the body: the client gets fewer bytes than Content-Length
  --drop-every BYTES   every transfer is cut so after BYTES bytes of that transfer
  --fail-first K --fail-code CODE
                       the first K requests of each file are answered with status CODE
                       (with "Retry-After: 1" on 429 and 503)
  --rate BYTES         every file answer's body is sent at about BYTES bytes per second
  --count FILE         when a transfer ends (whole or cut) one line "<path under --root> <body
                       bytes sent>" is appended and flushed, before the body's last byte is
                       sent, so a client that saw its end can read it
Connections (each has a thread of its own), for several transfers at once:
  --reply-delay SECONDS
                       every answer waits that long before its status line: a long round trip
                       on loopback, each connection delayed on its own
  --max-connections N  at most N connections at once; one more is closed at once, unanswered
                       (a connection counts until the server has seen it close)
"""
import argparse
import email.utils
import os
import re
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import loopback


def byte_range(header, size):
    """(first, end) of a "bytes=N-" or "bytes=N-M" header, end exclusive; None for any other form
    (answered whole); (None, None) when it starts past the end."""
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", (header or "").strip())
    if not m:
        return None
    first = int(m.group(1))
    if first >= size:
        return (None, None)
    end = size if not m.group(2) else min(size, int(m.group(2)) + 1)
    return None if end <= first else (first, end)


def make_handler(root, log_path, args):
    misbehaviour = loopback.Misbehaviour(args)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body are two writes: with Nagle's algorithm the body of every answer after a
        # connection's first waits for the client's delayed ACK (40 ms).
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):
            pass

        def send_response(self, code, message=None):
            if args.reply_delay:
                time.sleep(args.reply_delay)  # this connection's thread only
            return super().send_response(code, message)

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
            name = os.path.relpath(path, root)
            code = misbehaviour.refusal(name)
            if code is not None:
                retry = [("Retry-After", "1")] if code in (429, 503) else []
                return self.small(code, b"refused on request of the test", retry)
            st = os.stat(path)
            size = st.st_size
            etag = '"%d-%d"' % (size, st.st_mtime_ns)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            validators = [("ETag", etag), ("Last-Modified", modified)]
            wanted = None if args.ignore_range else byte_range(self.headers.get("Range"), size)
            if_range = self.headers.get("If-Range")
            if wanted is not None and if_range is not None and if_range not in (etag, modified):
                wanted = None
            if wanted == (None, None):
                return self.small(416, b"", [("Content-Range", "bytes */%d" % size)] + validators)
            first, end = wanted if wanted is not None else (0, size)
            self.send_response(200 if wanted is None else 206)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - first))
            if wanted is not None:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, end - 1, size))
            for k, v in validators:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()
            limit = misbehaviour.limit(name)
            stop = end if limit is None else min(end, first + limit)
            self.started, self.first = time.monotonic(), first
            with open(path, "rb") as f:
                if stop == end and end > first and kind != "stall":
                    sent = self.send_body(kind, f, first, end - 1)
                    if sent == end - 1 - first:
                        misbehaviour.count(name, sent + 1)
                        sent += self.send_body(kind, f, end - 1, end)
                    else:
                        misbehaviour.count(name, sent)
                else:
                    sent = self.send_body(kind, f, first, stop)
                    misbehaviour.count(name, sent)
            if sent < end - first:  # cut, or the client went away
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def send_body(self, kind, f, first, stop):
            """Sends bytes [first, stop) of `f` the way `kind` asks; returns how many went out."""
            offset = first
            try:
                if kind == "files":
                    while offset < stop:
                        count = stop - offset
                        if args.rate:
                            # Each piece goes out when the average since the start allows it.
                            count = min(count, max(1, args.rate // 20))
                            due = self.started + (offset - self.first) / args.rate
                            time.sleep(max(0.0, due - time.monotonic()))
                        sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, count)
                        if sent == 0:
                            break
                        offset += sent
                    return offset - first
                f.seek(first)
                if kind == "slow":
                    while offset < stop:
                        chunk = f.read(min(8192, stop - offset))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        offset += len(chunk)
                        time.sleep(0.02)
                elif kind == "drip":
                    for byte in f.read(stop - offset):
                        time.sleep(args.drip_gap)
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                        offset += 1
                else:
                    chunk = f.read(min(16384, stop - offset))
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    offset += len(chunk)
                    time.sleep(3600)
            except OSError:
                pass
            return offset - first

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cut-once", type=int, metavar="BYTES", help="cut each file's first transfer")
    p.add_argument("--drop-every", type=int, metavar="BYTES", help="cut every transfer")
    p.add_argument("--fail-first", type=int, default=0, metavar="K", help="refuse each file's first K requests")
    p.add_argument("--fail-code", type=int, default=503, metavar="CODE", help="the status that refuses them")
    p.add_argument("--count", metavar="FILE", help="file that receives one line per transfer")
    p.add_argument("--ignore-range", action="store_true", help="answer every request 200 whole")
    p.add_argument("--rate", type=int, default=0, metavar="BYTES", help="send every file at this rate")
    p.add_argument("--drip-gap", type=float, default=1.5, metavar="SECONDS", help="the time between drip bytes")
    p.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS", help="delay every answer")
    p.add_argument("--max-connections", type=int, default=0, metavar="N", help="connections at once")
    args = p.parse_args()
    if args.reply_delay < 0:
        p.error("--reply-delay must not be negative")
    root = os.path.realpath(args.root)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        # The default backlog of 5 drops the SYNs of a client opening 8 connections at once, and
        # each dropped one waits a second for its retransmission.
        request_queue_size = 64
        _lock = threading.Lock()
        _open = set()  # the connections being served

        def verify_request(self, request, client_address):
            # Refused ones go to shutdown_request without a thread.
            with self._lock:
                if args.max_connections and len(self._open) >= args.max_connections:
                    return False
                self._open.add(request)
            return True

        def shutdown_request(self, request):
            with self._lock:
                self._open.discard(request)
            super().shutdown_request(request)

    server = Server(("127.0.0.1", args.port), make_handler(root, args.log, args))
    loopback.serve(server.server_address[1], server.serve_forever)


if __name__ == "__main__":
    main()
