"""What the window scenarios share: a private Xvfb, checks that collect failures, and a device window
driven by xdotool at the rectangles of the layout record the device writes (record.json beside
record.json.state, rewritten at every frame)."""
import json
import os
import shutil
import subprocess
import sys
import time

failures = []

# Every deadline of a walk is a hang guard, never a measure: a sanitised build on a machine whose
# every core is busy with other work takes many times as long as on a quiet one (a device's first
# frame took 54 s there). The waits end as soon as what they wait for is there.
SLACK = 5


def require(*tools):
    # scripts/setup installs every tool: one missing is a failure, never a skip.
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("FAIL missing tools (run scripts/setup): " + " ".join(missing), flush=True)
        sys.exit(1)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def flat(s):
    return "".join(s.split())


def start_xvfb():
    """A private display; returns the process and its name."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, text=True)
    display = ":" + xvfb.stdout.readline().strip()
    # No key autorepeat: on a loaded machine xdotool can be descheduled between a key's press and
    # its release for longer than the repeat delay, and the server would type the key again.
    subprocess.run(["xset", "-display", display, "r", "off"], check=True)
    return xvfb, display


def stop_xvfb(xvfb):
    xvfb.terminate()
    xvfb.wait()


def finish():
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


class Window:
    """One device process and its window. A subclass starts the process (self.p) writing its record
    to self.rec on self.display, then finds its window (self.wid)."""

    # How long no frame may be drawn before the window counts as settled, and the longest wait for
    # that (None: no limit).
    QUIET = 0.3
    SETTLE_MAX = 10  # a window that never goes quiet must not stall the walk

    def xdo(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=dict(os.environ, DISPLAY=self.display))

    def snapshot(self):
        """The record and the state of one frame: the state is read on both sides of the record, and
        again while a frame was written between."""
        for _ in range(10):
            s0 = json.load(open(self.rec + ".state"))
            r = json.load(open(self.rec))
            s = json.load(open(self.rec + ".state"))
            if s["frames"] == s0["frames"]:
                break
        return r, s

    def read(self):
        for _ in range(50):
            try:
                return self.snapshot()
            except (OSError, ValueError):
                time.sleep(0.1)
        raise RuntimeError("no record")

    def state(self):
        return self.read()[1]

    def wait(self, pred, what, secs=30):
        deadline = time.time() + secs * SLACK
        while time.time() < deadline:
            try:
                r, s = self.snapshot()
                # A screen chosen during a frame is drawn by the next: its record is not yet the
                # screen's.
                if s.get("drawn", s["screen"]) == s["screen"] and pred(r, s):
                    return r, s
            except (OSError, ValueError):
                pass
            if self.p.poll() is not None:
                break
            time.sleep(0.1)
        r, s = self.read()
        check(False, f"{what} (state {s})")
        return r, s

    def settle(self):
        last, since, start = -1, time.time(), time.time()
        while time.time() - since < self.QUIET and (self.SETTLE_MAX is None or time.time() - start < self.SETTLE_MAX):
            n = self.read()[1]["frames"]
            if n != last:
                last, since = n, time.time()
            time.sleep(0.1)

    def find(self, kind, label=None, prefix=None):
        r, _ = self.read()
        for e in r:
            if e["kind"] == kind and (label is None or e["label"] == label) and (
                    prefix is None or flat(e["label"]).startswith(flat(prefix))):
                return e
        return None

    def press(self, x, y):
        """A click, and the frames that read its press and its release (the toolkit reads the pointer
        where it is at a frame, so it stays put until then)."""
        n0 = self.read()[1]["frames"]
        self.xdo("mousemove", "--window", self.wid, x, y, "click", 1)
        self.wait(lambda r, s: s["frames"] >= n0 + 2, "the click's frames", 30)
        self.settle()

    def click_at(self, e):
        self.press(e["x"] + e["w"] // 2, e["y"] + e["h"] // 2)
        self.xdo("mousemove", "--window", self.wid, 2, 2)  # off the item again

    def field(self, label):
        """The box of the field whose label is given."""
        r, _ = self.read()
        lab = next((e for e in r if e["kind"] == "label" and e["label"] == label), None)
        check(lab is not None, f"field {label!r} on screen")
        return next(e for e in r if e["kind"] == "box" and e["y"] > lab["y"])

    def type_into(self, label, text, enter=False, end=False, back=False, replace=False):
        b = self.field(label)
        self.press(b["x"] + 20, b["y"] + b["h"] // 2)
        if replace:
            self.xdo("key", "End")
            self.xdo("key", "--repeat", "64", "--delay", "5", "BackSpace")
            self.settle()
        if end:
            self.xdo("key", "End")
        if back:
            self.xdo("key", "BackSpace")
        if text:
            self.xdo("type", "--delay", "20", text)
        self.settle()
        if enter:
            self.xdo("key", "Return")
        self.settle()

    def close(self):
        t = time.time()
        self.p.terminate()
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        print(f"     closed in {time.time() - t:.1f} s", flush=True)
        shutil.rmtree(self.dir, ignore_errors=True)
