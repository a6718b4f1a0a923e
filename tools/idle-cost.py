#!/usr/bin/env python3
"""What an idle daemon costs: two "popen" devices of 150 channels writing to
/dev/null every 20 ms, 100 lights and no client, in mode 0 and in mode 100.
Prints CPU as % of one core (user + system), wake-ups per second (context
switches of all its threads) and peak resident memory; then, given the
floor program, what the same waits and pipe writes cost with nothing else."""
import os, signal, subprocess, sys, tempfile, time
from figurelib import config, context_switches, cpu_ticks, free_port, peak_kib

binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
floor = sys.argv[3] if len(sys.argv) > 3 else None
ticks = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    return cpu_ticks("/proc/%d/stat" % pid) / ticks

def switches(pid):
    return sum(sum(context_switches(pid, task)) for task in os.listdir("/proc/%d/task" % pid))

with tempfile.TemporaryDirectory() as home:
    for mode in (0, 100):
        port = free_port()
        path = os.path.join(home, "corvane.conf")
        open(path, "w").write(config(port, 2, 150, scan=True))
        proc = subprocess.Popen([binary, "-m", str(mode), "-c", path], env=dict(os.environ, HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)  # set-up of the devices and their first writes
        cpu0, sw0, t0 = cpu(proc.pid), switches(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, sw1, t1 = cpu(proc.pid), switches(proc.pid), time.monotonic()
        hwm = peak_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        print("mode %-3d: %.2f %% of one core, %.0f wake-ups/s, peak resident %d KiB (%.0f s)" %
              (mode, 100.0 * (cpu1 - cpu0) / (t1 - t0), (sw1 - sw0) / (t1 - t0), hwm, t1 - t0))

# The same waits and writes with nothing else: what this machine's kernel
# charges for them, whatever the daemon does.
if floor:
    sys.stdout.flush()
    subprocess.run([floor, str(int(seconds))], check=True)
