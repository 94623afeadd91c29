#!/usr/bin/python3
"""Frames and CPU seconds per idle minute of the real window, screen by screen, each under its own
Xvfb. The goals: welcome 0 frames; the unlock screen 2 plus one per sync pass; the unlocked list 12
plus one per sync pass; a running job the busy row's spinner rate (30 a second). More frames than
the goal is a defect, and the script says so (exit status 1).

usage: idle.py KIT_IDLE_BINARY [SECONDS]   (60 by default; the figures are given per minute)
"""
import json
import subprocess
import sys

BIN = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
SPINNER_RATE = 30  # frames a second the busy row asks for

GOALS = {
    "welcome": lambda passes: 0,
    "locked": lambda passes: 2 + passes,
    "list": lambda passes: 12 + passes,
    "busy": lambda passes: SPINNER_RATE * 60,
}


def run(state):
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1000x1000x24", BIN, "--state", state,
                          "--seconds", str(SECONDS)], capture_output=True, text=True, timeout=SECONDS + 120)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if not lines:
        sys.stderr.write(out.stderr)
        raise SystemExit("%s: no figures (exit %d)" % (state, out.returncode))
    return json.loads(lines[-1])


def main():
    defects = 0
    print("| screen | frames per minute | goal | sync passes per minute | CPU seconds per minute |")
    print("|---|---|---|---|---|")
    for state in ("welcome", "locked", "list", "busy"):
        r = run(state)
        k = 60.0 / r["seconds"]
        frames, passes, cpu = r["frames"] * k, r["passes"] * k, r["cpu"] * k
        goal = GOALS[state](passes)
        mark = "" if frames <= goal + 0.5 else " (DEFECT)"
        defects += bool(mark)
        print("| %s | %.0f%s | %s | %.0f | %.3f |" % (state, frames, mark, "%.0f" % goal, passes, cpu), flush=True)
    sys.exit(1 if defects else 0)


main()
