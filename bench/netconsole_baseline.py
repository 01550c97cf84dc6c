"""The baseline of netconsole_bench: a minimal Python console server with
the network console's line protocol, written with the standard library
only. Usage: python3 netconsole_baseline.py PORT (listens on 127.0.0.1).

Same behaviour per line as the plug-in: one lock for all interpreter use,
sys.stdout and sys.stderr pointed at the client while a line runs, output
sent line by line, "=" lines evaluated, stored and printed, the prompt
after each received chunk."""

import socket
import socketserver
import sys
import threading
import traceback
from contextlib import redirect_stderr, redirect_stdout

interpreter = threading.Lock()
shared_globals = {"__name__": "__main__", "__builtins__": __builtins__}


class LineWriter:
    def __init__(self, connection):
        self.connection = connection
        self.rest = ""

    def write(self, text):
        self.rest += text
        *lines, self.rest = self.rest.split("\n")
        for line in lines:
            self.connection.sendall((line + "\n").encode())
        return len(text)

    def flush(self):
        if self.rest:
            self.connection.sendall((self.rest + "\n").encode())
            self.rest = ""


class Console(socketserver.BaseRequestHandler):
    def handle(self):
        connection = self.request
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        out = LineWriter(connection)
        names = {}
        pending = b""
        connection.sendall(b"> ")
        while True:
            data = connection.recv(1023)
            if not data:
                return
            *lines, pending = (pending + data).split(b"\n")
            for raw in lines:
                if raw.endswith(b"\r"):
                    raw = raw[:-1]
                line = raw.decode("utf-8", "replace")
                with interpreter, redirect_stdout(out), redirect_stderr(out):
                    try:
                        if line.startswith("="):
                            names["__netconsole_result_helper__"] = eval(line[1:], shared_globals, names)
                            exec("print(__netconsole_result_helper__)", shared_globals, names)
                        else:
                            exec(line, shared_globals, names)
                    except BaseException:
                        traceback.print_exc()
            out.flush()
            connection.sendall(b"> ")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Console) as server:
        server.serve_forever()
