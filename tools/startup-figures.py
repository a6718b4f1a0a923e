#!/usr/bin/env python3
"""Start-up to listening, SIGTERM to exit, and peak resident memory of the
daemon in server mode with 4 "popen" devices and 100 lights (medians)."""
import os, signal, socket, statistics, subprocess, sys, tempfile, time
from figurelib import config, free_port, peak_kib

binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7

starts, stops, peaks = [], [], []
with tempfile.TemporaryDirectory() as home:
    for _ in range(runs):
        port = free_port()
        path = os.path.join(home, "corvane.conf")
        open(path, "w").write(config(port, 4, 75))
        begin = time.monotonic()
        proc = subprocess.Popen([binary, "-m", "0", "-c", path], env=dict(os.environ, HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close(); break
            except OSError:
                time.sleep(0.001)
        starts.append(time.monotonic() - begin)
        time.sleep(0.5)
        peaks.append(peak_kib(proc.pid))
        begin = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        stops.append(time.monotonic() - begin)

print("start-up to listening: median %.1f ms (%d runs)" % (statistics.median(starts) * 1000, runs))
print("SIGTERM to exit:       median %.1f ms" % (statistics.median(stops) * 1000))
print("peak resident memory:  median %d KiB" % statistics.median(peaks))
