#!/usr/bin/env python3
"""Reading a login off another screen, from the window: a device with a fake camera that shows a
page rendered by ImageMagick and a recogniser that answers from a script, in a network namespace of
its own under a private Xvfb, every click at a rectangle of the layout record the device writes.

usage: photo_scenario.py DEVICE_BINARY ARTEFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from scenario_kit import SLACK, Window, check, finish, require, sh, start_xvfb, stop_xvfb

DEVICE, ART = sys.argv[1], sys.argv[2]
require("Xvfb", "xset", "xdotool", "import", "convert", "ip")
NS = f"qfph{os.getpid()}"


class Device(Window):
    # The photo screen draws a new frame at every live read: settled is a little while without a
    # frame, or two seconds at most.
    QUIET = 0.6
    SETTLE_MAX = 2

    def __init__(self, ns, display, home, camdir, script):
        self.dir = tempfile.mkdtemp(prefix="qf-photo-")
        self.rec = os.path.join(self.dir, "record.json")
        self.display = display
        env = dict(os.environ, DISPLAY=display, TZ="UTC")
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, DEVICE, "--home", home, "--record", self.rec,
                                   "--camdir", camdir, "--script", script], env=env)
        self.wait(lambda r, s: True, "first frame", 60)
        self.wid = subprocess.run(["xdotool", "search", "--sync", "--name", "QuillFort"], check=True,
                                  capture_output=True, text=True, env=env).stdout.split()[0]
        self.xdo("windowfocus", "--sync", self.wid)

    def click_at(self, e):
        super().click_at(e)
        self.settle()

    def click(self, kind, label):
        e = self.find(kind, label)
        check(e is not None, f"{kind} {label!r} on screen")
        if e:
            self.click_at(e)

    def shot(self, name):
        path = os.path.join(ART, name + ".png")
        subprocess.run(["import", "-window", "root", "-crop", "440x780+0+0", path], check=True,
                       env=dict(os.environ, DISPLAY=self.display))
        return path


# The other device's sign-in page, 800 × 600: a heading, a labelled username, and a password with
# no label of its own (the user marks it).
PAGE = [
    ([40, 30, 440, 90], "Example Bank", 48, (40, 80)),
    ([40, 140, 220, 176], "Username", 30, (40, 170)),
    ([40, 190, 400, 226], "ann@example.org", 30, (40, 220)),
    ([40, 300, 300, 336], "Tr0ub4dor&3", 30, (40, 330)),
]
PW_RECT = PAGE[3][0]
SCRIPT = {
    "pages": [{"boxes": [{"rect": r, "text": t} for r, t, _, _ in PAGE]}],
    "lines": [
        {"rect": PAGE[0][0], "readings": [{"text": "Example Bank"}, {"text": "Example Bank"}]},
        {"rect": PAGE[2][0], "readings": [{"text": "ann@example.org"}]},
        {"rect": PW_RECT, "harder": False,
         "readings": [{"text": "Tr0ub4dor&3", "conf": [1, 1, 0.5, 1, 1, 1, 1, 1, 1, 1, 1],
                       "alts": ["", "", "O", "", "", "", "", "", "", "", ""]}]},
        {"rect": PW_RECT, "harder": True, "readings": [{"text": "Tr0ub4dor&3"}, {"text": "TrOub4dor&3"}]},
    ],
}
FILLED = "Filled in the title, username and password. Check them against the other screen before you save."


def render(path):
    args = ["convert", "-size", "800x600", "xc:white", "-fill", "black", "-font", "DejaVu-Sans"]
    for _, text, size, (x, y) in PAGE:
        args += ["-pointsize", str(size), "-draw", f"text {x},{y} '{text}'"]
    sh(*(args + ["-depth", "8", "pgm:" + path]))


def hook(camdir, name, text="", taken=True):
    """Leaves a hook file for the device; with taken, returns once a frame took it, so that what
    follows meets the device changed (two hooks that met at one frame would be taken in the
    device's order, not in the walk's)."""
    path = os.path.join(camdir, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)
    if not taken:
        return
    deadline = time.time() + 60 * SLACK  # a hang guard: the device looks a few times a second
    while os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)
    check(not os.path.exists(path), f"the device took the {name!r} hook")


def card_field(s, field):
    return next((c["text"] for c in s["cards"] if c["field"] == field), None)


def scroll_to(a, pred, what):
    """The first record entry pred takes, scrolling the rows down until it is in full view."""
    for _ in range(20):
        e = next((e for e in a.read()[0] if pred(e)), None)
        if e and e["y"] + e["h"] < 690:
            return e
        a.xdo("mousemove", 220, 400, "click", 5)
        a.settle()
    check(False, what)
    return None


def open_photo(a):
    a.click("iconButton", "Read from another screen")
    a.wait(lambda r, s: s["screen"] == 13 and "username" in s["fields"], "photo screen with the fields found")


def scenario(display):
    home = tempfile.mkdtemp(prefix="qf-home-")
    camdir = tempfile.mkdtemp(prefix="qf-cam-")
    script = os.path.join(camdir, "script.json")
    with open(script, "w") as f:
        json.dump(SCRIPT, f)
    render(os.path.join(camdir, "page.pgm"))
    a = Device(NS, display, home, camdir, script)
    try:
        # Scanning on the pairing screen: another new device's code is refused there.
        a.click("buttonSecondary", "Pair with my other device")
        a.wait(lambda r, s: s["screen"] == 3, "pairing screen")
        a.click("buttonSecondary", "Scan the other device's code")
        a.wait(lambda r, s: s["screen"] == 12, "scan screen")
        hook(camdir, "qr.txt", "quillfort-pair:x", taken=False)
        a.wait(lambda r, s: s["screen"] == 3 and s["err"].startswith("That code is another new device's."),
               "another new device's code refused")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 1, "welcome again")

        a.click("button", "Start a new vault")
        a.wait(lambda r, s: s["screen"] == 2, "create screen")
        a.type_into("Master password", "correct horse battery")
        a.type_into("Again", "correct horse battery", enter=True)
        a.wait(lambda r, s: s["screen"] == 6, "list after create", 60)
        a.click("fab", None)
        a.wait(lambda r, s: s["screen"] == 7, "entry screen")
        held0 = a.state()["held"]

        # The live page: outlines in the field colours; the user marks the password.
        open_photo(a)
        check(a.state()["focuses"] >= 1, "the camera focused on the centre")
        a.shot("photo-dark")
        pv = a.find("preview")
        check(pv is not None, "the camera picture is drawn")
        if pv:
            cx, cy = (PW_RECT[0] + PW_RECT[2]) // 2, (PW_RECT[1] + PW_RECT[3]) // 2
            a.press(pv["x"] + cx * pv["w"] // 800, pv["y"] + cy * pv["h"] // 600)
            a.xdo("mousemove", 2, 2)
        a.wait(lambda r, s: any(e["kind"] == "quiet" and e["label"] == "Password" for e in r), "marking buttons")
        a.click("quiet", "Password")
        a.wait(lambda r, s: "password" in s["fields"], "the password marked")
        a.shot("photo-marked-dark")
        a.click("button", "Take the photo")
        r, s = a.wait(lambda r, s: s["screen"] == 14, "result screen")
        check(card_field(s, "password") == "Tr0ub4dor&3", "the password as read")
        check(any(e["kind"] == "picture" for e in r), "the field pictures are drawn")
        a.shot("photo-result-dark")

        # Read again gives the next guess, then nothing more; a doubtful chip cycles.
        below_pw = lambda e: (a.find("checkOn", "password") or {"y": 1 << 30})["y"] < e["y"]
        scroll_to(a, lambda e: e["kind"] == "checkOn" and e["label"] == "password", "the password card")
        again_btn = lambda e: e["kind"] == "quiet" and e["label"] == "Wrong? Read again" and below_pw(e)
        for want_text, want_flash in (("TrOub4dor&3", ""),
                                      ("TrOub4dor&3", "No other reading of that. Fix it by hand, or take another "
                                                      "photo closer up.")):
            again = scroll_to(a, again_btn, "the password card's read-again button")
            if again:
                a.click_at(again)
                a.wait(lambda r, s: s["busy"] == "" and card_field(s, "password") == want_text
                       and s["flash"] == want_flash, f"read again: {want_text!r}, {want_flash!r}")
        chip = scroll_to(a, lambda e: e["kind"] == "chipUnsure" and below_pw(e), "a doubtful character is outlined")
        if chip:
            a.click_at(chip)
            a.wait(lambda r, s: card_field(s, "password") not in (None, "TrOub4dor&3"), "the chip shows its next guess")
        guessed = card_field(a.state(), "password")
        a.click("button", "Fill in 3 checked")
        r, s = a.wait(lambda r, s: s["screen"] == 7, "entry screen filled")
        check(s["flash"] == FILLED, "the fill confirmation")
        check(s["title"] == "Example Bank" and s["user"] == "ann@example.org" and s["pass"] == guessed,
              "the form holds what was read")
        check(s["passShown"], "the password is shown")
        a.wait(lambda r, s: s["held"] == held0, f"everything read is wiped after the fill (from {held0})")
        a.shot("entry-filled-dark")
        a.click("button", "Save")
        r, s = a.wait(lambda r, s: s["screen"] == 6, "list after save")
        check(any(e["label"] == "Example Bank" for e in r), "the login is listed")

        # Take another, then back while the text is read: the entry screen stays, all wiped.
        a.click("fab", None)
        a.wait(lambda r, s: s["screen"] == 7, "a new entry")
        open_photo(a)
        a.click("button", "Take the photo")
        a.wait(lambda r, s: s["screen"] == 14, "result screen again")
        scroll_to(a, lambda e: e["kind"] == "buttonSecondary" and e["label"] == "Take another", "take another")
        a.click("buttonSecondary", "Take another")
        a.wait(lambda r, s: s["screen"] == 13 and "username" in s["fields"], "photo screen after take another")
        hook(camdir, "slow")
        a.click("button", "Take the photo")
        a.wait(lambda r, s: s["busy"] == "Reading the text…", "reading")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 7 and s["busy"] == "", "back while reading", 60)
        hook(camdir, "fast")
        a.settle()
        s = a.state()
        check(s["screen"] == 7 and s["err"] == "" and s["cards"] == [], "the ended reading shows nothing")
        a.wait(lambda r, s: s["held"] == held0, "everything read is wiped after back")
        check(s["wipes"] > 0, "the wipe hook saw the wipes")

        # Locked while the text is read: the unlock screen stays, nothing is shown, all wiped.
        open_photo(a)
        hook(camdir, "slow")
        a.click("button", "Take the photo")
        a.wait(lambda r, s: s["busy"] == "Reading the text…", "reading before the lock")
        hook(camdir, "lock")
        a.wait(lambda r, s: s["screen"] == 5 and s["busy"] == "", "locked while reading", 60)
        hook(camdir, "fast")
        a.settle()
        s = a.state()
        check(s["screen"] == 5 and s["err"] == "" and s["cards"] == [], "the reading ended by the lock shows nothing")
        a.wait(lambda r, s: s["held"] == held0, "everything read is wiped after the lock")
        a.type_into("Master password", "correct horse battery", enter=True)
        a.wait(lambda r, s: s["screen"] == 6, "unlocked again", 60)
        a.click("fab", None)
        a.wait(lambda r, s: s["screen"] == 7, "a new entry again")

        # Without a camera: no control, and a forced open shows the camera's error.
        hook(camdir, "nocamera")
        a.wait(lambda r, s: s["screen"] == 7 and not any(e["label"] == "Read from another screen" for e in r),
               "no photo control without a camera")
        hook(camdir, "openphoto")
        r, s = a.wait(lambda r, s: s["screen"] == 13 and s["err"] != "", "photo screen without a camera")
        check(s["err"] == "scanning is not available on this device", "the camera's error")
        check(a.find("preview") is None and a.find("label", "Starting the camera…") is None,
              "neither picture nor the starting note")
        a.click("button", "Take the photo")
        a.wait(lambda r, s: s["err"] == "The camera has not started yet.", "no photo without a camera")
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 7, "back to the entry")
    finally:
        a.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(camdir, ignore_errors=True)


def main():
    os.makedirs(ART, exist_ok=True)
    xvfb, display = start_xvfb()
    try:
        sh("ip", "netns", "add", NS)
        sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
        scenario(display)
    finally:
        sh("ip", "netns", "del", NS, check=False)
        stop_xvfb(xvfb)
    finish()


main()
