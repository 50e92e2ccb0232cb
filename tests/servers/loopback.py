"""What every loopback test server does once it listens: says so, then serves until it is ended."""
import sys


def serve(port, serve_forever):
    """Prints "PORT <n>" as the first line of standard output (the test waits for it), then
    serves until the process is stopped."""
    print("PORT %d" % port, flush=True)
    try:
        serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
