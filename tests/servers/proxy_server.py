#!/usr/bin/python3
"""Loopback HTTP proxy that records every request it is sent.

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
Each request's head (request line and headers, as received) is appended to --log, followed by a
line "--". A CONNECT is answered 200 and tunnelled to its target, or with --refuse answered 403
(or --refuse-code's status) with an empty body, from the --refuse-from'th CONNECT on (counted from
1); any other request is answered 502 with an empty body.
"""
import argparse
import http
import socket
import threading

import loopback


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, args, lock):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    head, rest = head.split(b"\r\n\r\n", 1)
    with lock, open(args.log, "ab") as f:
        f.write(head + b"\r\n--\n")
        args.connects += 1
        number = args.connects
    words = head.split(b"\r\n", 1)[0].split()
    if len(words) < 2 or words[0] != b"CONNECT":
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        client.close()
        return
    if args.refuse and number >= args.refuse_from:
        reason = http.HTTPStatus(args.refuse_code).phrase.encode()
        client.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n" % (args.refuse_code, reason))
        client.close()
        return
    host, _, port = words[1].decode().rpartition(":")
    try:
        upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        upstream.settimeout(None)
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    threading.Thread(target=relay, args=(upstream, client), daemon=True).start()
    relay(client, upstream)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--refuse-code", type=int, default=403)
    p.add_argument("--refuse-from", type=int, default=1)
    args = p.parse_args()
    args.connects = 0
    lock = threading.Lock()
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def accept_forever():
        while True:
            client, _ = server.accept()
            threading.Thread(target=serve, args=(client, args, lock), daemon=True).start()

    loopback.serve(server.getsockname()[1], accept_forever)


if __name__ == "__main__":
    main()
