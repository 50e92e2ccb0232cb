#!/usr/bin/python3
"""Loopback FTP server for the tests and benchmarks (Debian's python3-pyftpdlib).

Prints "PORT <n>" on the first line of standard output once it listens on 127.0.0.1.
Files whose names start with "stall" send their first 64 KiB and then nothing; files whose names
start with "slow" trickle out in 8 KiB pieces 20 ms apart; files whose names start with "drip"
come one byte at a time, each 1.5 s (--drip-gap) after the last; files whose names start with "trickle" come
in 100-byte pieces 200 ms apart (500 bytes a second, never silent for long); files whose names
start with "unsized" have no SIZE (502), so a client learns their size only at the end. With
--tls CERT KEY the server offers explicit TLS (AUTH TLS) without requiring it. Every successful login is appended
to --log as "LOGIN <user>", every failed one as "LOGIN-FAILED <user>"; --commands receives
every command line the server gets, as it came. --size-reply TEXT answers every SIZE with
"213 TEXT"; --echo-user makes a refused login's reply name the user, host and port, as some
servers do; --echo-password makes it name the user and the password it was sent, and every 550
reply (RETR, CWD) begin with that password.

Misbehaviours on request, counted per file (the path under --root), for the resume and retry
tests and the benchmark:
  --cut-once BYTES     the first transfer (RETR) of each file closes its data connection after
                       BYTES bytes of data and replies "426": the client gets no clean end
  --drop-every BYTES   every transfer is cut so after BYTES bytes of that transfer
  --fail-first K --fail-code CODE
                       the first K RETR requests of each file are refused with reply CODE
                       (421 also closes the control connection, as that reply says)
  --rate BYTES         every file is sent at about BYTES bytes per second (in twentieths)
  --refuse-rest CODE   every REST with a non-zero offset is answered with CODE
  --refuse-restart CODE
                       every REST is accepted, but a RETR that follows one with a non-zero offset
                       is answered with CODE (proftpd's "451 Restart not permitted" with
                       AllowRetrieveRestart off)
  --count FILE         when a transfer ends (whole, cut, or abandoned by the client) one line
                       "<path under --root> <data bytes sent>" is appended and flushed, before
                       the data connection is closed, so a client that saw its end can read it
A cut counts from where the transfer starts (after REST). REST, SIZE and MDTM (whole seconds)
are pyftpdlib's own; unpaced files are sent with sendfile.

Connections, for the tests and benchmark of several transfers at once:
  --reply-delay SECONDS
                       a long round trip on loopback: the greeting comes that long after the
                       connection was accepted, and each command line is handled that long after
                       it arrived (in order), so its replies go out then, in their usual order
                       (RETR's 150, the data, then the 226 at the transfer's end). Each
                       connection's own loop runs them when due (it never sleeps), so
                       connections are delayed independently.
  --max-per-ip N       at most N control connections at once from one address; one more is
                       answered "421 Too many connections from this address." and closed (a
                       connection counts until the server has seen it close)
  --commands-by-connection FILE
                       receives every command line as --commands does, each after the number of
                       the control connection it came on and a space ("3 RETR a.bin"); control
                       connections are numbered from 1 in the order they were accepted (a refused
                       one takes a number too)

A busy server, for the tests of asking again (K = -1: always):
  --busy-greetings K   the first K control connections are greeted "421 There are too many
                       connected users, please try later." (vsftpd's max_clients) and closed
  --busy-logins K      the first K PASS commands are answered "530 Sorry, the maximum number of
                       clients (1) from your host are already connected." (proftpd's)
Each busy answer is appended to --log as "BUSY GREETING" or "BUSY PASS <user>".
"""
import argparse
import collections
import io
import itertools
import logging
import os
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FileProducer, FTPHandler, TLS_FTPHandler, logger
from pyftpdlib.servers import ThreadedFTPServer

import loopback


class _Paced:
    """A read-only file that hides its descriptor, so the server has to read() it."""

    def __init__(self, f, mode, rate=0):
        self._f = f
        self._mode = mode
        self._sent = 0
        self._rate = rate
        self._start = time.monotonic()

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
            time.sleep(PacedFS.drip_gap)
            size = 1
        if self._mode == "trickle":
            time.sleep(0.2)
            size = 100
        if self._mode == "rate":
            # Each piece goes out when the average since the start allows it.
            time.sleep(max(0.0, self._start + self._sent / self._rate - time.monotonic()))
            size = max(1, self._rate // 20) if size < 0 else min(size, max(1, self._rate // 20))
        data = self._f.read(size)
        self._sent += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._f, name)


class PacedFS(AbstractedFS):
    rate = 0  # --rate
    drip_gap = 1.5  # --drip-gap

    def open(self, filename, mode):
        f = super().open(filename, mode)
        base = os.path.basename(filename)
        if "r" in mode and self.rate:
            return _Paced(f, "rate", self.rate)
        if "r" in mode and base.startswith("stall"):
            return _Paced(f, "stall")
        if "r" in mode and base.startswith("slow"):
            return _Paced(f, "slow")
        if "r" in mode and base.startswith("drip"):
            return _Paced(f, "drip")
        if "r" in mode and base.startswith("trickle"):
            return _Paced(f, "trickle")
        return f


def make_dtp_handler(base):
    class CountedDTPHandler(base):
        """Sends at most the transfer's limit, then cuts the data connection; counts what it sent."""

        ac_out_buffer_size = 1 << 20  # the size of each sendfile() call: big files go fast
        _limit = None
        _count_name = None

        def push_with_producer(self, producer):
            # Set by ftp_RETR when it hands a file over (one transfer per control connection).
            if isinstance(producer, FileProducer):
                self._count_name, self._limit = self.cmd_channel.next_transfer
                self.cmd_channel.next_transfer = (None, None)
            return super().push_with_producer(producer)

        def _cut(self):
            self._resp = ("426 Connection closed; transfer aborted.", logger.debug)
            self.close()

        def initiate_sendfile(self):
            if self._limit is None:
                return super().initiate_sendfile()
            left = self._limit - self.tot_bytes_sent
            if left <= 0:
                if self._offset < os.fstat(self._filefd).st_size:
                    return self._cut()
                return super().initiate_sendfile()  # at the end: ends cleanly
            whole = self.ac_out_buffer_size
            self.ac_out_buffer_size = min(whole, left)
            try:
                return super().initiate_sendfile()
            finally:
                self.ac_out_buffer_size = whole

        def send(self, data):
            if self._limit is not None:
                left = self._limit - self.tot_bytes_sent
                if left <= 0:  # asynchat only sends when there is data left
                    self._cut()
                    return 0
                data = data[:left]
            return super().send(data)

        def close(self):
            if not self._closed and self._count_name is not None:
                name, self._count_name = self._count_name, None
                self.cmd_channel.misbehaviour.count(name, self.tot_bytes_sent)
            return super().close()

    return CountedDTPHandler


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
    p.add_argument("--echo-password", action="store_true", help="a refused login and 550 name the password")
    p.add_argument("--cut-once", type=int, metavar="BYTES", help="cut each file's first transfer")
    p.add_argument("--drop-every", type=int, metavar="BYTES", help="cut every transfer")
    p.add_argument("--fail-first", type=int, default=0, metavar="K", help="refuse each file's first K RETRs")
    p.add_argument("--fail-code", type=int, default=450, metavar="CODE", help="the reply that refuses them")
    p.add_argument("--refuse-rest", type=int, metavar="CODE", help="refuse a non-zero REST")
    p.add_argument("--refuse-restart", type=int, metavar="CODE", help="refuse a RETR after a non-zero REST")
    p.add_argument("--count", metavar="FILE", help="file that receives one line per transfer")
    p.add_argument("--rate", type=int, default=0, metavar="BYTES", help="send every file at this rate")
    p.add_argument("--drip-gap", type=float, default=1.5, metavar="SECONDS", help="the time between drip bytes")
    p.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS",
                   help="greet and handle every command this late")
    p.add_argument("--max-per-ip", type=int, default=0, metavar="N", help="control connections from one address")
    p.add_argument("--commands-by-connection", metavar="FILE", help="every command line after its connection")
    p.add_argument("--busy-greetings", type=int, default=0, metavar="K", help="greet the first K with 421")
    p.add_argument("--busy-logins", type=int, default=0, metavar="K", help="refuse the first K PASS as full")
    args = p.parse_args()
    if args.reply_delay < 0:
        p.error("--reply-delay must not be negative")

    logging.basicConfig(level=logging.WARNING)
    log_path = args.log

    def busy(first, number):
        return first < 0 or number <= first

    def note(line):
        if log_path:
            with open(log_path, "a") as f:
                f.write(line + "\n")

    base = TLS_FTPHandler if args.tls else FTPHandler

    class Handler(base):
        # A refused login is answered at once: the library's delay against guessing (3 s) only
        # slows the tests that show what a refusal leaves.
        auth_failed_timeout = 0
        misbehaviour = loopback.Misbehaviour(args)
        dtp_handler = make_dtp_handler(base.dtp_handler)
        next_transfer = (None, None)
        numbers = itertools.count(1)  # control connections, numbered by the accepting thread
        number = None
        # --reply-delay: the greeting, the refusal and the handling of each command line wait in
        # the connection's queue, (due, action), and run from its own loop when due. A connection
        # is greeted by the server's main loop and only then handed to its thread's loop, so no
        # timer is set before that loop has it (home).
        _queue = None
        _timer = None
        _home = False

        pass_numbers = itertools.count(1)  # PASS commands, over every connection

        def handle(self):
            self.number = next(self.numbers)
            if busy(args.busy_greetings, self.number):
                note("BUSY GREETING")
                # Sent at once on loopback; the connection never reaches its thread's loop.
                self.respond("421 There are too many connected users, please try later.")
                self.close()
                return None
            if not args.reply_delay:
                return super().handle()
            self._defer(super().handle)

        def handle_max_cons_per_ip(self):
            self.number = next(self.numbers)
            self._home = True  # a refused connection stays on the main loop
            if not args.reply_delay:
                return self._refuse()
            self._defer(self._refuse)

        def _refuse(self):
            self.respond("421 Too many connections from this address.")
            self.close_when_done()

        def found_terminator(self):
            # A command is handled when its round trip is over: its replies then go out in their
            # usual order, the 150 before the data and the 226 at the transfer's end.
            if not args.reply_delay:
                return super().found_terminator()
            line, self._in_buffer, self._in_buffer_len = self._in_buffer, [], 0
            self._defer(lambda: self._handle_line(line))

        def _handle_line(self, line):
            # What has come of the next line meanwhile stays collected.
            partial = self._in_buffer, self._in_buffer_len
            self._in_buffer, self._in_buffer_len = line, sum(len(piece) for piece in line)
            super().found_terminator()
            self._in_buffer, self._in_buffer_len = partial

        def add_channel(self, map=None, events=None):
            if self._closed:
                return  # a busy greeting closed it
            super().add_channel(map, events)
            server = getattr(self, "server", None)
            if server is not None and self.ioloop is not server.ioloop:
                self._home = True
                self._arm()

        def _defer(self, action):
            if self._queue is None:
                self._queue = collections.deque()
            self._queue.append((time.monotonic() + args.reply_delay, action))
            self._arm()

        def _arm(self):
            if self._home and self._timer is None and self._queue and not self._closed:
                wait = max(0.0, self._queue[0][0] - time.monotonic())
                self._timer = self.ioloop.call_later(wait, self._release, _errback=self.handle_error)

        def _release(self):
            self._timer = None
            now = time.monotonic()
            while self._queue and self._queue[0][0] <= now and not self._closed:
                self._queue.popleft()[1]()
            self._arm()

        def close(self):
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            return super().close()

        def ftp_REST(self, line):
            if args.refuse_rest is not None and line.strip() not in ("", "0"):
                self.respond("%d REST not permitted on request of the test." % args.refuse_rest)
                return None
            return super().ftp_REST(line)

        def ftp_RETR(self, file):
            name = os.path.relpath(file, self.fs.root)
            if args.refuse_restart is not None and self._restart_position:
                self._restart_position = 0
                self.respond("%d Restart not permitted." % args.refuse_restart)
                return None
            code = self.misbehaviour.refusal(name)
            if code is not None:
                self.respond("%d Refused on request of the test." % code)
                if code == 421:
                    self.close_when_done()
                return None
            if not os.path.isfile(file):
                return super().ftp_RETR(file)
            self.next_transfer = (name, self.misbehaviour.limit(name))
            sent = super().ftp_RETR(file)
            if sent is None:
                self.next_transfer = (None, None)
            return sent

        def ftp_PASS(self, line):
            if busy(args.busy_logins, next(self.pass_numbers)):
                note("BUSY PASS " + getattr(self, "echo_name", ""))
                self.respond("530 Sorry, the maximum number of clients (1) from your host are already connected.")
                return None
            return super().ftp_PASS(line)

        def on_login(self, username):
            note("LOGIN " + username)

        def on_login_failed(self, username, password):
            note("LOGIN-FAILED " + username)

        def pre_process_command(self, line, cmd, arg):
            if cmd == "USER":
                self.echo_name = arg
            if cmd == "PASS":
                self.echo_password = arg
            if args.commands:
                with open(args.commands, "a") as f:
                    f.write(line + "\n")
            if args.commands_by_connection:
                with open(args.commands_by_connection, "a") as f:
                    f.write("%s %s\n" % (self.number, line))
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            if os.path.basename(path).startswith("unsized"):
                self.respond("502 SIZE not implemented on request of the test.")
                return None
            if args.size_reply is None:
                return super().ftp_SIZE(path)
            self.respond("213 " + args.size_reply)

        def respond(self, resp, *rest, **kw):
            if args.echo_user and resp.startswith("530"):
                host, port = self.socket.getsockname()[:2]
                resp = "530 Login incorrect for %s at %s:%d." % (getattr(self, "echo_name", ""), host, port)
            if args.echo_password and resp.startswith("530"):
                resp = "530 Login incorrect for %s password %s" % (
                    getattr(self, "echo_name", ""), getattr(self, "echo_password", ""))
            if args.echo_password and resp.startswith("550"):
                resp = "550 %s %s" % (getattr(self, "echo_password", ""), resp[4:])
            return super().respond(resp, *rest, **kw)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    Handler.authorizer = authorizer
    PacedFS.rate = args.rate
    PacedFS.drip_gap = args.drip_gap
    Handler.abstracted_fs = PacedFS
    Handler.banner = "vutra test server ready."
    if args.tls:
        Handler.certfile = args.tls[0]
        Handler.keyfile = args.tls[1]

    class Server(ThreadedFTPServer):
        # A connection's thread polls this long before it first looks at its timers, and a
        # delayed greeting is its first timer.
        poll_timeout = min(1.0, args.reply_delay) if args.reply_delay else ThreadedFTPServer.poll_timeout
        max_cons_per_ip = args.max_per_ip

    server = Server(("127.0.0.1", args.port), Handler)
    # The main loop sends a refused connection's reply: with delayed replies it polls until its next
    # timer, not a second at a time.
    loopback.serve(server.address[1], lambda: server.serve_forever(timeout=None if args.reply_delay else 1.0))


if __name__ == "__main__":
    main()
