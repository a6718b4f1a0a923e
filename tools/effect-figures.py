#!/usr/bin/env python3
"""CPU of the daemon (user + system time from /proc/<pid>/stat, as % of one
core) over a measuring window, and its peak resident memory (VmHWM), for each
effect (modes 1, 3, 4 and 5) and, for reference, idle (mode 100), with the
share of the main thread that runs the effect: 100 lights
on two "popen" devices of 150 channels at 50 Hz. The device commands run in
processes of their own and are not counted."""
import os, signal, subprocess, sys, tempfile, time
from figurelib import config, cpu_ticks, free_port, peak_kib

binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
window = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
warmup = 3.0
modes = [("1", "static colour", ["-w", "ffcc00"]), ("3", "RGB test", []), ("4", "fader", []),
         ("5", "rainbow", []), ("100", "idle (reference)", [])]

def ticks(pid):
    """The process's and its main thread's (which runs the effect)."""
    return cpu_ticks("/proc/%d/stat" % pid), cpu_ticks("/proc/%d/task/%d/stat" % (pid, pid))

tick = os.sysconf("SC_CLK_TCK")
print("%d lights, 2 popen devices at 50 Hz, %.0f s each after %.0f s of warm-up" % (100, window, warmup))
with tempfile.TemporaryDirectory() as home:
    path = os.path.join(home, "corvane.conf")
    open(path, "w").write(config(free_port(), 2, 150))
    for mode, name, extra in modes:
        proc = subprocess.Popen([binary, "-c", path, "-m", mode] + extra, env=dict(os.environ, HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(warmup)
        if proc.poll() is not None:
            sys.exit("mode %s: the daemon ended with %d (another instance running?)" % (mode, proc.returncode))
        before, begin = ticks(proc.pid), time.monotonic()
        time.sleep(window)
        after, elapsed = ticks(proc.pid), time.monotonic() - begin
        peak = peak_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        code = proc.wait()
        share = lambda i: 100.0 * (after[i] - before[i]) / tick / elapsed
        print("mode %-3s %-17s CPU %5.2f %% of one core (main thread %4.2f %%)   VmHWM %6d KiB   exit %d"
              % (mode, name, share(0), share(1), peak, code))
