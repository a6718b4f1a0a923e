#!/usr/bin/env python3
"""How often the main thread wakes while the daemon waits for a mode change:
"-m 2" on a machine that is no receiver (every grabber set-up fails), "-m 6"
(a mode without an effect) and "-m 100" (idle), each for SECONDS; then "-m 6"
in remote mode against a light server of this script's own, counting its
connections. Wake-ups are the main thread's voluntary and involuntary context
switches (/proc/PID/task/PID/status)."""
import os, signal, socket, subprocess, sys, tempfile, threading, time
from figurelib import context_switches

binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
config = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "corvane.conf")

def switches(pid):
    return context_switches(pid, pid)  # the main thread's

def measure(args, home):
    proc = subprocess.Popen([binary] + args, env=dict(os.environ, HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)  # set-up and the first turns
        (v0, n0), t0 = switches(proc.pid), time.monotonic()
        time.sleep(seconds)
        (v1, n1), t1 = switches(proc.pid), time.monotonic()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    span = t1 - t0
    return (v1 - v0) / span, (n1 - n0) / span, span

class Server:
    """Answers the handshake of any number of connections, one light."""
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.connects = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.connects += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        answers = {b"hello": b"hello\n", b"get version": b"version 5\n",
                   b"get lights": b"lights 1\nlight 001 scan 0 100 0 100\n"}
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                if line in answers:
                    conn.sendall(answers[line])

with tempfile.TemporaryDirectory() as home:
    for mode in (2, 6, 100):
        voluntary, involuntary, span = measure(["-c", config, "-m", str(mode)], home)
        print("-m %-3d: main thread %.1f voluntary + %.1f involuntary wake-ups/s (%.1f s)" %
              (mode, voluntary, involuntary, span))
    server = Server()
    port = server.sock.getsockname()[1]
    before = server.connects
    start = time.monotonic()
    voluntary, involuntary, span = measure(["-s", "127.0.0.1:%d" % port, "-m", "6"], home)
    total = time.monotonic() - start
    print("-s -m 6: main thread %.1f voluntary + %.1f involuntary wake-ups/s; %.2f connections/s (%d in %.1f s)" %
          (voluntary, involuntary, (server.connects - before) / total, server.connects - before, total))
