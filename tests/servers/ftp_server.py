#!/usr/bin/python3
"""Loopback FTP server for the tests and benchmarks (Debian's python3-pyftpdlib).

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
Files whose names start with "stall" send their first 64 KiB and then nothing; files whose names
start with "slow" trickle out in 8 KiB pieces 20 ms apart; files whose names start with "drip"
come one byte at a time, each 1.5 s after the last. With --tls CERT KEY the server offers
explicit TLS (AUTH TLS) without requiring it. Every successful login is appended
to --log as "LOGIN <user>", every failed one as "LOGIN-FAILED <user>"; --commands receives
every command line the server gets, as it came. --size-reply TEXT answers every SIZE with
"213 TEXT"; --echo-user makes a refused login's reply name the user, host and port, as some
servers do.
"""
import argparse
import io
import logging
import os
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

import loopback


class _Paced:
    """A read-only file that hides its descriptor, so the server has to read() it."""

    def __init__(self, f, mode):
        self._f = f
        self._mode = mode
        self._sent = 0

    def fileno(self):
        raise io.UnsupportedOperation("paced file")

    def read(self, size=-1):
        if self._mode == "stall" and self._sent >= 65536:
            time.sleep(3600)
            return b""
        if self._mode == "slow":
            time.sleep(0.02)
            size = 8192 if size < 0 else min(size, 8192)
        if self._mode == "drip":
            time.sleep(1.5)
            size = 1
        data = self._f.read(size)
        self._sent += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._f, name)


class PacedFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        base = os.path.basename(filename)
        if "r" in mode and base.startswith("stall"):
            return _Paced(f, "stall")
        if "r" in mode and base.startswith("slow"):
            return _Paced(f, "slow")
        if "r" in mode and base.startswith("drip"):
            return _Paced(f, "drip")
        return f


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log", help="file that receives one line per login attempt")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="offer explicit TLS")
    p.add_argument("--commands", help="file that receives every command line")
    p.add_argument("--size-reply", help="the text of every SIZE reply")
    p.add_argument("--echo-user", action="store_true", help="a refused login names user, host and port")
    args = p.parse_args()

    logging.basicConfig(level=logging.WARNING)
    log_path = args.log

    def note(line):
        if log_path:
            with open(log_path, "a") as f:
                f.write(line + "\n")

    class Handler(TLS_FTPHandler if args.tls else FTPHandler):
        def on_login(self, username):
            note("LOGIN " + username)

        def on_login_failed(self, username, password):
            note("LOGIN-FAILED " + username)

        def pre_process_command(self, line, cmd, arg):
            if cmd == "USER":
                self.echo_name = arg
            if args.commands:
                with open(args.commands, "a") as f:
                    f.write(line + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            if args.size_reply is None:
                return super().ftp_SIZE(path)
            self.respond("213 " + args.size_reply)

        def respond(self, resp, *rest, **kw):
            if args.echo_user and resp.startswith("530"):
                host, port = self.socket.getsockname()[:2]
                resp = "530 Login incorrect for %s at %s:%d." % (getattr(self, "echo_name", ""), host, port)
            return super().respond(resp, *rest, **kw)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    Handler.authorizer = authorizer
    Handler.abstracted_fs = PacedFS
    Handler.banner = "vutra test server ready."
    if args.tls:
        Handler.certfile = args.tls[0]
        Handler.keyfile = args.tls[1]
    server = ThreadedFTPServer(("127.0.0.1", args.port), Handler)
    loopback.serve(server.address[1], server.serve_forever)


if __name__ == "__main__":
    main()
