# FTP server for the benchmark: pyftpdlib on 127.0.0.1, one user with read access to ROOT.
# Prints the port, then serves until killed. Run with Debian's /usr/bin/python3.
#   ftp_server.py ROOT USER  (password in BENCH_FTP_PASSWORD)
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user = sys.argv[1], sys.argv[2]
logging.basicConfig(level=logging.WARNING)
authorizer = DummyAuthorizer()
authorizer.add_user(user, os.environ["BENCH_FTP_PASSWORD"], root, perm="elr")
handler = FTPHandler
handler.authorizer = authorizer
handler.passive_ports = None
server = FTPServer(("127.0.0.1", 0), handler)
print(server.address[1], flush=True)
server.serve_forever()
