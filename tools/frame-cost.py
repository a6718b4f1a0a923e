#!/usr/bin/env python3
"""Instructions of one frame of the whole frame road, steady state, averaged
over FRAMES frames, counted with callgrind inside MeasureFrames of
tests/figures/FrameCost.cpp; the share of each step, then "N instructions per frame"."""
import re, subprocess, sys, tempfile, os

binary = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/corvane_framecost"
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 100

# Each step by the one function whose inclusive count is that step. An
# overloaded name is given up to the parameters that tell the overloads
# apart: the engine's SendRGB with an error text calls the one without, and
# both counted would show the delivery twice.
steps = [
    ("grab (registers, tiled copy)", "CFrameGrabber::grabFrame("),
    ("  of which YUV to RGB", "CBitmap::YUV2RGB("),
    ("frame check", "CFrameGrabber::CheckRes("),
    ("black-bar search", "CGrabber::ProcessBlackbars("),
    ("picture walk, 100 lights", "CCorvane::ProcessImage("),
    ("colours to the local client", "CCorvane::SendRGB(int, int*, CClient*, int, "),
    ("merge, two devices", "CMainLoop::FillChannels("),
    ("channel values, 300", "CChannel::GetValue("),
]

with tempfile.TemporaryDirectory() as work:
    out = os.path.join(work, "callgrind.out")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                          "--toggle-collect=MeasureFrames*", binary, str(frames)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (binary, run.stdout, run.stderr))
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                            stdout=subprocess.PIPE, text=True, check=True).stdout

total = None
inclusive = {}
matched = {}
for line in report.splitlines():
    m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+(.*)", line)
    if not m:
        continue
    count = int(m.group(1).replace(",", ""))
    where = m.group(2)
    if "PROGRAM TOTALS" in where:
        total = count
        continue
    for _, name in steps:
        if name in where:
            inclusive[name] = count
            matched.setdefault(name, []).append(where)
if not total:
    sys.exit("no instructions counted")
for name, wheres in matched.items():
    if len(wheres) > 1:
        sys.exit("%s names more than one function:\n  %s" % (name, "\n  ".join(wheres)))

for label, name in steps:
    count = inclusive.get(name, 0)
    print("%-32s %9d per frame  %5.1f %%" % (label, count // frames, 100.0 * count / total))
print("%d instructions per frame" % (total // frames))
