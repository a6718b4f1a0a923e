#!/usr/bin/env python3
"""What an idle daemon costs: two "popen" devices of 150 channels writing to
/dev/null every 20 ms, 100 lights and no client, in mode 0 and in mode 100.
Prints CPU as % of one core (user + system), wake-ups per second (context
switches of all its threads) and peak resident memory; then, given the
floor program, what the same waits and pipe writes cost with nothing else."""
import os, signal, socket, subprocess, sys, tempfile, time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
floor = sys.argv[3] if len(sys.argv) > 3 else None
ticks = os.sysconf("SC_CLK_TCK")

def config(port):
    lines = ["[global]", "interface 127.0.0.1", "port %d" % port]
    for d in range(2):
        lines += ["[device]", "name dev%d" % d, "type popen", "output cat > /dev/null",
                  "channels 150", "interval 20000"]
    for name, rgb in (("red", "FF0000"), ("green", "00FF00"), ("blue", "0000FF")):
        lines += ["[color]", "name " + name, "rgb " + rgb]
    for l in range(100):
        device, first = divmod(l * 3, 150)
        lines += ["[light]", "name %03d" % l, "position left", "hscan 0 10", "vscan 0 10"]
        lines += ["color %s dev%d %d" % (c, device, first + k + 1) for k, c in enumerate(("red", "green", "blue"))]
    return "\n".join(lines) + "\n"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

def cpu(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

def switches(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        for line in open("/proc/%d/task/%s/status" % (pid, task)):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total

def peak(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM"):
            return int(line.split()[1])

with tempfile.TemporaryDirectory() as home:
    for mode in (0, 100):
        port = free_port()
        path = os.path.join(home, "corvane.conf")
        open(path, "w").write(config(port))
        proc = subprocess.Popen([binary, "-m", str(mode), "-c", path], env=dict(os.environ, HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)  # set-up of the devices and their first writes
        cpu0, sw0, t0 = cpu(proc.pid), switches(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, sw1, t1 = cpu(proc.pid), switches(proc.pid), time.monotonic()
        hwm = peak(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        print("mode %-3d: %.2f %% of one core, %.0f wake-ups/s, peak resident %d KiB (%.0f s)" %
              (mode, 100.0 * (cpu1 - cpu0) / (t1 - t0), (sw1 - sw0) / (t1 - t0), hwm, t1 - t0))

# The same waits and writes with nothing else: what this machine's kernel
# charges for them, whatever the daemon does.
if floor:
    sys.stdout.flush()
    subprocess.run([floor, str(int(seconds))], check=True)
