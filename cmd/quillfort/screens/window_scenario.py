#!/usr/bin/env python3
"""The application from its window: a device in a network namespace of its own, driven by xdotool
under a private Xvfb, every click at a rectangle of the layout record the device writes.

usage: window_scenario.py DEVICE_BINARY ARTEFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

DEVICE, ART = sys.argv[1], sys.argv[2]
# scripts/setup installs every tool: one missing is a failure, never a skip.
MISSING = [t for t in ("Xvfb", "xdotool", "xclip", "zbarimg", "import", "convert", "ip") if not shutil.which(t)]
if MISSING:
    print("FAIL missing tools (run scripts/setup): " + " ".join(MISSING), flush=True)
    sys.exit(1)
PID = os.getpid()
NS_A, NS_B = f"qfsa{PID}", f"qfsb{PID}"
VA, VB = f"qsa{PID}"[:15], f"qsb{PID}"[:15]
failures = []
NINE = "use at least 10 characters for the master password; a few plain words is easiest"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Device:
    def __init__(self, ns, display, home):
        self.dir = tempfile.mkdtemp(prefix="qf-win-")
        self.rec = os.path.join(self.dir, "record.json")
        self.code = os.path.join(self.dir, "code")
        self.display = display
        env = dict(os.environ, DISPLAY=display, TZ="UTC")
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, DEVICE, "--home", home, "--record", self.rec,
                                   "--code", self.code], env=env)
        self.wait(lambda r, s: True, "first frame", 60)
        self.wid = self.xdo_out("search", "--sync", "--name", "QuillFort").split()[0]
        self.xdo("windowfocus", "--sync", self.wid)

    def read(self):
        for _ in range(50):
            try:
                return json.load(open(self.rec)), json.load(open(self.rec + ".state"))
            except (OSError, ValueError):
                time.sleep(0.1)
        raise RuntimeError("no record")

    def wait(self, pred, what, secs=30):
        deadline = time.time() + secs
        while time.time() < deadline:
            try:
                r, s = json.load(open(self.rec)), json.load(open(self.rec + ".state"))
                if pred(r, s):
                    return r, s
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        r, s = self.read()
        check(False, f"{what} (state {s})")
        return r, s

    def xdo(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=dict(os.environ, DISPLAY=self.display))

    def xdo_out(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], check=True, capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout

    def settle(self):
        # Until no frame has been drawn for a little while.
        last, since = -1, time.time()
        while time.time() - since < 0.6:
            n = self.read()[1]["frames"]
            if n != last:
                last, since = n, time.time()
            time.sleep(0.1)

    def find(self, kind, label=None):
        r, _ = self.read()
        for e in r:
            if e["kind"] == kind and (label is None or e["label"] == label):
                return e
        return None

    def press(self, x, y):
        """A click, and the frames that read its press and its release (the toolkit reads the pointer
        where it is at a frame, so it stays put until then)."""
        n0 = self.read()[1]["frames"]
        self.xdo("mousemove", x, y, "click", 1)
        self.wait(lambda r, s: s["frames"] >= n0 + 2, "the click's frames", 30)
        self.settle()

    def click_at(self, e):
        self.press(e["x"] + e["w"] // 2, e["y"] + e["h"] // 2)
        self.xdo("mousemove", 2, 2)  # off the item again
        self.settle()

    def click(self, kind, label):
        e = self.find(kind, label)
        check(e is not None, f"{kind} {label!r} on screen")
        if e:
            self.click_at(e)

    def field(self, label):
        """The box of the field whose label is given."""
        r, _ = self.read()
        lab = next((e for e in r if e["kind"] == "label" and e["label"] == label), None)
        check(lab is not None, f"field {label!r} on screen")
        return next(e for e in r if e["kind"] == "box" and e["y"] > lab["y"])

    def type_into(self, label, text, enter=False, end=False, back=False):
        b = self.field(label)
        self.press(b["x"] + 20, b["y"] + b["h"] // 2)
        if end:
            self.xdo("key", "End")
        if back:
            self.xdo("key", "BackSpace")
        self.xdo("type", "--delay", "20", text)
        self.settle()
        if enter:
            self.xdo("key", "Return")
        self.settle()

    def shot(self, name):
        path = os.path.join(ART, name + ".png")
        subprocess.run(["import", "-window", "root", "-crop", "440x780+0+0", path], check=True,
                       env=dict(os.environ, DISPLAY=self.display))
        return path

    def state(self):
        return self.read()[1]

    def close(self):
        self.p.terminate()
        try:
            self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"], capture_output=True,
                         text=True).stdout
    return out.strip()


def namespaces():
    sh("ip", "netns", "add", NS_A)
    sh("ip", "netns", "add", NS_B)
    sh("ip", "link", "add", VA, "type", "veth", "peer", "name", VB)
    sh("ip", "link", "set", VA, "netns", NS_A)
    sh("ip", "link", "set", VB, "netns", NS_B)
    for ns, v, addr in ((NS_A, VA, "192.168.77.2/24"), (NS_B, VB, "192.168.77.3/24")):
        sh("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", v)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", v, "up")
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")


def cleanup():
    sh("ip", "netns", "del", NS_A, check=False)
    sh("ip", "netns", "del", NS_B, check=False)


def device_a(display):
    home = tempfile.mkdtemp(prefix="qf-home-")
    a = Device(NS_A, display, home)
    try:
        check(a.state()["screen"] == 1, "welcome first")
        a.shot("welcome-dark")
        a.click("button", "Start a new vault")
        a.wait(lambda r, s: s["screen"] == 2, "create screen")
        a.type_into("Master password", "ninechars")
        a.type_into("Again", "ninechars", enter=True)
        a.wait(lambda r, s: s["err"] == NINE, "nine characters refused")
        a.type_into("Master password", "!", end=True)
        a.type_into("Again", "?", end=True, enter=True)
        a.wait(lambda r, s: s["err"] == "the two passwords are not the same", "mismatch refused")
        a.shot("create-error-dark")
        a.type_into("Again", "!", end=True, back=True, enter=True)
        a.wait(lambda r, s: s["screen"] == 6, "list after create", 60)
        check(a.state()["flash"] == "Vault created. Add your first login with “New”.", "created flash")
        a.shot("list-empty-dark")
        a.click("fab", None)
        a.wait(lambda r, s: s["screen"] == 7, "entry screen")
        a.click("button", "Save")
        a.wait(lambda r, s: s["err"] == "give the entry a title", "blank title refused")
        a.type_into("Title", "My bank")
        a.type_into("Username or email", "ann@example.org")
        a.type_into("Password", "hunter2 pass")
        a.click("button", "Save")
        r, s = a.wait(lambda r, s: s["screen"] == 6, "list after save")
        check(s["flash"] == "Saved.", "saved flash")
        check(any(e["label"] == "1 LOGINS" for e in r), "heading 1 LOGINS")
        a.shot("list-dark")
        a.click("listRowClickable", "My bank")
        a.wait(lambda r, s: s["screen"] == 7, "entry opened")
        a.click("iconButton", "Generate a password")
        a.wait(lambda r, s: s["flash"].startswith("Generated a 20-character password."), "generated flash")
        a.click("iconButton", "Copy password")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=5,
                              env=dict(os.environ, DISPLAY=display)).stdout
        check(len(clip) == 20, "the generated password is on the clipboard")
        a.shot("entry-dark")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 6, "back to the list")
        a.click("iconButton", "Devices")
        a.wait(lambda r, s: s["screen"] == 8, "devices")
        a.shot("devices-dark")
        a.click("listRowClickable", "Add a device")
        r, s = a.wait(lambda r, s: s["screen"] == 9, "invite")
        link = s["link"]
        p = a.shot("invite-dark")
        qr = subprocess.run(["zbarimg", "-q", "--raw", p], capture_output=True, text=True).stdout.strip()
        check(qr == link and link.startswith("vexil://"), "the invite's QR decodes to its link")
        card = a.find("qr")
        check(card is not None and pixel(p, card["x"] + 6, card["y"] + card["h"] // 2) == "srgb(255,255,255)",
              "QR card is white")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 8, "back to devices")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 6, "back to the list again")
        a.click("iconButton", "Lock")
        a.wait(lambda r, s: s["screen"] == 5, "locked")
        a.shot("locked-dark")
        a.type_into("Master password", "ninechars?", enter=True)
        a.wait(lambda r, s: s["err"] != "" and s["busy"] == "" and s["screen"] == 5, "wrong password refused")
        check(a.state()["unlockLen"] == len("ninechars?"), "the wrong password is kept in its field")
        a.type_into("Master password", "!", end=True, back=True, enter=True)
        r, s = a.wait(lambda r, s: s["screen"] == 6, "unlocked")
        check(any(e["label"] == "My bank" for e in r), "the login is listed after unlocking")
    finally:
        a.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    os.makedirs(ART, exist_ok=True)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, text=True)
    display = ":" + xvfb.stdout.readline().strip()
    try:
        namespaces()
        device_a(display)
    finally:
        cleanup()
        xvfb.terminate()
        xvfb.wait()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


main()
