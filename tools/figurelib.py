"""What the figure scripts share: the daemon's configuration of "popen"
devices writing to /dev/null and 100 lights, a free port, CPU ticks, context
switches and peak resident memory."""
import socket

def config(port, devices, channels, scan=False):
    """devices devices of channels channels each at 50 Hz; each light takes
    the next three channels, with a scan area when scan is set."""
    lines = ["[global]", "interface 127.0.0.1", "port %d" % port]
    for d in range(devices):
        lines += ["[device]", "name dev%d" % d, "type popen", "output cat > /dev/null",
                  "channels %d" % channels, "interval 20000"]
    for name, rgb in (("red", "FF0000"), ("green", "00FF00"), ("blue", "0000FF")):
        lines += ["[color]", "name " + name, "rgb " + rgb]
    for l in range(100):
        device, first = divmod(l * 3, channels)
        lines += ["[light]", "name %03d" % l, "position left"] + (["hscan 0 10", "vscan 0 10"] if scan else [])
        lines += ["color %s dev%d %d" % (c, device, first + k + 1) for k, c in enumerate(("red", "green", "blue"))]
    return "\n".join(lines) + "\n"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

def cpu_ticks(path):
    """User and system time in a /proc stat file, in clock ticks."""
    fields = open(path).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)

def context_switches(pid, task):
    """Voluntary and involuntary context switches of one thread so far."""
    counts = {}
    for line in open("/proc/%d/task/%s/status" % (pid, task)):
        key, _, value = line.partition(":")
        if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
            counts[key] = int(value)
    return counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"]

def peak_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB, -1 when not found."""
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
    return -1
