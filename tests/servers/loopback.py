"""What every loopback test server does once it listens: says so, then serves until it is ended;
and the misbehaviours the FTP and HTTP servers share."""
import sys
import threading


def serve(port, serve_forever):
    """Prints "PORT <n>" as the first line of standard output (the test waits for it), then
    serves until the process is stopped."""
    print("PORT %d" % port, flush=True)
    try:
        serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


class Misbehaviour:
    """The per-file counters behind --cut-once, --drop-every, --fail-first and --count; shared by
    the server's threads."""

    def __init__(self, args):
        self._args = args
        self._lock = threading.Lock()
        self._requests = {}
        self._transfers = {}

    def refusal(self, name):
        """The reply code or status that refuses this request for `name`, or None."""
        with self._lock:
            n = self._requests.get(name, 0) + 1
            self._requests[name] = n
        if self._args.fail_first and n <= self._args.fail_first:
            return self._args.fail_code
        return None

    def limit(self, name):
        """How many bytes this transfer of `name` may send before it is cut, or None."""
        with self._lock:
            n = self._transfers.get(name, 0) + 1
            self._transfers[name] = n
        limits = []
        if self._args.cut_once is not None and n == 1:
            limits.append(self._args.cut_once)
        if self._args.drop_every is not None:
            limits.append(self._args.drop_every)
        return min(limits) if limits else None

    def count(self, name, sent):
        if self._args.count:
            with self._lock, open(self._args.count, "a") as f:
                f.write("%s %d\n" % (name, sent))
                f.flush()
