#!/usr/bin/env python3
"""The application from its windows: devices in network namespaces of their own, driven by xdotool
under one private Xvfb, every click at a rectangle of the layout record each device writes.

  L  a namespace with loopback alone: the waiting screen of a library without a vault, "Add a
     device" and the pairing screen without an address, a damaged library and "Try again".
  A  192.168.77.2: create, logins, copy and the clipboard's clear, invite, change password.
  B  192.168.77.3, on the same display: pairs by pasted link, then from a fresh data directory by
     code; syncs with A both ways; A removes it.

usage: window_scenario.py DEVICE_BINARY ARTEFACT_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from scenario_kit import SLACK, Window, check, finish, flat, require, sh, start_xvfb, stop_xvfb

DEVICE, ART = sys.argv[1], sys.argv[2]
require("Xvfb", "xset", "xdotool", "xclip", "zbarimg", "import", "convert", "ip")
PID = os.getpid()
NS_A, NS_B, NS_L = f"qfsa{PID}", f"qfsb{PID}", f"qfsl{PID}"
VA, VB = f"qsa{PID}"[:15], f"qsb{PID}"[:15]
ADDR_A, ADDR_B = "192.168.77.2", "192.168.77.3"
NINE = "use at least 10 characters for the master password; a few plain words is easiest"
NO_ADDR = "This device is not on a local network. Join the same Wi-Fi as the other device."
PW, PW2 = "correct horse battery", "staple horse battery"
REMOVED_NOTE = "This device was removed from the vault on "
# The palettes (dark, light) of the kit.
DARK = {"paper": (0x12, 0x14, 0x17), "danger": (0xF2, 0x8B, 0x82), "good": (0x81, 0xC9, 0x95)}
LIGHT = {"paper": (0xF5, 0xF3, 0xEE), "danger": (0xB3, 0x26, 0x1E), "good": (0x2F, 0x7D, 0x4F)}


class Device(Window):
    def __init__(self, ns, display, home, x=0, bare=False):
        self.dir = tempfile.mkdtemp(prefix="qf-win-")
        self.home = home
        self.rec = os.path.join(self.dir, "record.json")
        self.control = os.path.join(self.dir, "control")
        self.display = display
        self.env = dict(os.environ, DISPLAY=display, TZ="UTC")
        before = set(self.windows())
        args = ["ip", "netns", "exec", ns, DEVICE, "--home", home, "--record", self.rec, "--control", self.control]
        self.p = subprocess.Popen(args + (["--bare"] if bare else []), env=self.env)
        t = time.time()
        self.wait(lambda r, s: True, "first frame", 60)
        print(f"     first frame in {time.time() - t:.1f} s", flush=True)
        deadline = time.time() + 20 * SLACK
        new = []
        while not new and time.time() < deadline:
            new = [w for w in self.windows() if w not in before]
            time.sleep(0.1)
        self.wid = new[0]
        if x:
            self.xdo("windowmove", "--sync", self.wid, x, 0)
        self.focus()

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "QuillFort"], capture_output=True,
                             text=True, env=dict(os.environ, DISPLAY=self.display)).stdout
        return out.split()

    def focus(self):
        self.xdo("windowraise", self.wid)
        self.xdo("windowfocus", "--sync", self.wid)
        self.settle()

    def send(self, line):
        """A command through the control file; waits until the device took it."""
        tmp = self.control + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.rename(tmp, self.control)
        deadline = time.time() + 10 * SLACK
        while os.path.exists(self.control) and time.time() < deadline:
            time.sleep(0.05)
        self.settle()

    def label(self, text):
        """The label showing text (wrapped or not), if drawn."""
        r, _ = self.read()
        return next((e for e in r if e["kind"] == "label" and flat(e["label"]) == flat(text)), None)

    def click(self, kind, label, stay=False):
        """Clicks an item, and moves the pointer off it again unless `stay` (so that no later input
        draws the window again)."""
        e = self.find(kind, label)
        for _ in range(8):
            # Out of sight (or cut by the bottom of the rows): the wheel brings it up.
            if e is not None and e["y"] + e["h"] <= 700:
                break
            self.xdo("mousemove", "--window", self.wid, 220, 400, "click", 5)
            self.settle()
            e = self.find(kind, label)
        check(e is not None, f"{kind} {label!r} on screen")
        if e and stay:
            self.press(e["x"] + e["w"] // 2, e["y"] + e["h"] // 2)
        elif e:
            self.click_at(e)

    def shot(self, name):
        # The record is written when a frame is laid out; a change made during that frame (the
        # theme) is drawn by the next one, so the window settles first.
        self.settle()
        path = os.path.join(ART, name + ".png")
        subprocess.run(["import", "-window", self.wid, path], check=True, env=self.env)
        return path

    def create(self, pw):
        self.type_into("Master password", pw)
        self.type_into("Again", pw, enter=True)
        self.wait(lambda r, s: s["screen"] == 6, "list after create", 60)

    def unlock(self, pw):
        self.type_into("Master password", pw, enter=True)
        return self.wait(lambda r, s: s["screen"] == 6, "unlocked", 60)


def clipboard(display):
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=5 * SLACK, env=dict(os.environ, DISPLAY=display)).stdout


def clipboard_when(display, pred, secs=30):
    """The clipboard once pred holds of it (or when the hang guard ends the wait): a copy is made by
    the device's next frames, and a busy machine may draw them after the click has returned."""
    deadline = time.time() + secs * SLACK
    while True:
        try:
            got = clipboard(display)
        except subprocess.TimeoutExpired:
            got = ""
        if pred(got) or time.time() >= deadline:
            return got
        time.sleep(0.2)


def pixels(path, x, y, w, h):
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True).stdout
    cols = []
    for line in out.splitlines()[1:]:
        if "#" in line:
            hexcol = line.split("#", 1)[1][:6]
            cols.append(tuple(int(hexcol[i:i + 2], 16) for i in (0, 2, 4)))
    return cols


def pixel(path, x, y):
    cols = pixels(path, x, y, 1, 1)
    return cols[0] if cols else None


def has_colour(path, e, rgb, tol=12):
    """Whether the rectangle of a record entry holds pixels of the colour (text is anti-aliased: its
    cores carry the colour itself)."""
    n = sum(1 for c in pixels(path, e["x"], e["y"], e["w"], e["h"]) if all(abs(a - b) <= tol for a, b in zip(c, rgb)))
    return n >= 3


def check_lines(d, path, pal, what):
    """The error line in danger and the flash in good, where the state has them."""
    s = d.state()
    for key, col in (("err", "danger"), ("flash", "good")):
        e = d.label(s[key]) if s[key] else None
        if e:  # a flash may stand below the fold
            check(has_colour(path, e, pal[col]), f"{what}: the {key} line is drawn in {col}")
        elif key == "err" and s[key]:
            check(False, f"{what}: the error line is in sight")


def check_paper(path, pal, what):
    check(pixel(path, 3, 400) == pal["paper"], f"{what}: paper at the side of the rows")


def namespaces():
    for ns in (NS_A, NS_B, NS_L):
        sh("ip", "netns", "add", ns)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", VA, "type", "veth", "peer", "name", VB)
    sh("ip", "link", "set", VA, "netns", NS_A)
    sh("ip", "link", "set", VB, "netns", NS_B)
    for ns, v, addr in ((NS_A, VA, ADDR_A + "/24"), (NS_B, VB, ADDR_B + "/24")):
        sh("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", v)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", v, "up")


def cleanup():
    for ns in (NS_A, NS_B, NS_L):
        sh("ip", "netns", "del", ns, check=False)


def loopback_only(display, homes):
    """A device whose namespace has loopback alone."""
    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    d = Device(NS_L, display, home, bare=True)
    try:
        r, s = d.wait(lambda r, s: s["screen"] == 4, "the waiting screen of a library without a vault")
        check(d.label("No vault here yet") is not None, "waiting screen: no vault here yet")
        d.shot("waiting-dark")
        d.click("button", "Make a new vault here")
        d.wait(lambda r, s: s["screen"] == 2, "create screen from waiting")
        d.create(PW)
        d.click("iconButton", "Devices")
        d.wait(lambda r, s: s["screen"] == 8, "devices")
        d.click("listRowClickable", "Add a device")
        r, s = d.wait(lambda r, s: s["err"] == NO_ADDR, "Add a device without an address")
        e = d.label(NO_ADDR)
        check(e is not None and e["y"] + e["h"] <= 780, "the no-address line is in sight without scrolling")
        check(s["screen"] == 8, "the devices screen stays")
        p = d.shot("devices-noaddr-dark")
        check_lines(d, p, DARK, "devices without address")
    finally:
        d.close()

    # A damaged library: the failure screen with its reason; repaired, "Try again" opens it.
    cfg = os.path.join(home, "library", ".vexil", "config.json")
    good = open(cfg, "rb").read()
    with open(cfg, "wb") as f:
        f.write(b"{")
    d = Device(NS_L, display, home)
    try:
        r, s = d.wait(lambda r, s: s["screen"] == 11 and s["busy"] == "", "the failure screen")
        check(d.label("QuillFort could not start") is not None and s["err"] != "",
              f"failure screen with its reason ({s['err']!r})")
        check(d.find("label", prefix="The library's settings file (config.json) on this device is damaged") is not None,
              "the failure screen says what is damaged")
        p = d.shot("failed-dark")
        check_lines(d, p, DARK, "failure screen")
        with open(cfg, "wb") as f:
            f.write(good)
        d.click("button", "Try again")
        d.wait(lambda r, s: s["screen"] == 5, "Try again after repair reaches the unlock screen", 60)
    finally:
        d.close()

    # One flipped byte in the vault's header, with no paired device to send it again: said so.
    blobs = os.path.join(home, "library", ".vexil", "blobs")
    header = next(os.path.join(r, f) for r, _, fs in os.walk(blobs) for f in fs
                  if open(os.path.join(r, f), "rb").read(1) == b"{")
    data = bytearray(open(header, "rb").read())
    data[len(data) // 2] ^= 1
    os.chmod(header, 0o600)
    open(header, "wb").write(bytes(data))
    d = Device(NS_L, display, home)
    try:
        d.wait(lambda r, s: s["screen"] == 4, "a damaged header leads to the waiting screen")
        check(d.label("Your vault cannot be opened here") is not None and
              d.find("label", prefix="The vault's key file on this device was damaged and has been removed") is not None,
              "the waiting screen says the header here was damaged")
        d.shot("damaged-header-dark")
    finally:
        d.close()

    home2 = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home2)
    d = Device(NS_L, display, home2)
    try:
        d.click("buttonSecondary", "Pair with my other device")
        d.wait(lambda r, s: s["screen"] == 3, "pairing screen")
        e = d.find("label", prefix="this device is not on a network: ")
        check(e is not None and d.find("qr") is None, "the pairing screen's no-address text stands for the code")
        d.shot("join-noaddr-dark")
    finally:
        d.close()


def device_a_alone(a, display):
    check(a.state()["screen"] == 1, "welcome first")
    a.shot("welcome-dark")
    a.click("button", "Start a new vault")
    a.wait(lambda r, s: s["screen"] == 2, "create screen")
    # Slow frames: what is typed arrives while a frame is drawn and is handed on over the next
    # frames; the click on the next field must not overtake it.
    a.send("slow 500")
    a.type_into("Master password", "ninechars")
    a.type_into("Again", "ninechars", enter=True)
    a.wait(lambda r, s: s["err"] == NINE, "nine characters refused, typed into slow frames")
    a.send("slow 0")
    a.type_into("Master password", "!", end=True)
    a.type_into("Again", "?", end=True, enter=True)
    a.wait(lambda r, s: s["err"] == "the two passwords are not the same", "mismatch refused")
    p = a.shot("create-dark")
    check_lines(a, p, DARK, "create")
    a.type_into("Master password", PW, replace=True)
    a.type_into("Again", PW, replace=True, enter=True)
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
    check(s["flash"] == "Saved." and s["err"] == "", "saved flash")
    check(any(e["label"] == "1 LOGINS" for e in r), "heading 1 LOGINS")
    p = a.shot("list-dark")
    check_lines(a, p, DARK, "list")
    check_paper(p, DARK, "list")
    # Lock from the list: its flash ends with it.
    a.click("iconButton", "Lock")
    r, s = a.wait(lambda r, s: s["screen"] == 5, "locked")
    check(s["flash"] == "" and a.label("Saved.") is None, "the list's flash does not follow onto the unlock screen")
    a.shot("locked-dark")
    a.type_into("Master password", PW + "?", enter=True)
    a.wait(lambda r, s: s["err"] != "" and s["busy"] == "" and s["screen"] == 5, "wrong password refused")
    check(a.state()["unlockLen"] == len(PW + "?"), "the wrong password is kept in its field")
    p = a.shot("locked-error-dark")
    check_lines(a, p, DARK, "unlock")
    a.type_into("Master password", "", end=True, back=True, enter=True)
    r, s = a.wait(lambda r, s: s["screen"] == 6, "unlocked")
    check(any(e["label"] == "My bank" for e in r), "the login is listed after unlocking")

    a.click("listRowClickable", "My bank")
    a.wait(lambda r, s: s["screen"] == 7, "entry opened")
    a.click("iconButton", "Generate a password")
    a.wait(lambda r, s: s["flash"].startswith("Generated a 20-character password."), "generated flash")
    check(a.find("eye", "Show password") is not None, "the generated password stays masked")
    a.click("eye", "Show password")
    a.wait(lambda r, s: a.find("eye", "Hide password") is not None, "the eye shows the password")
    a.click("iconButton", "Copy password")
    clip = clipboard_when(display, lambda c: len(c) == 20)
    check(len(clip) == 20, "the generated password is on the clipboard")
    p = a.shot("entry-dark")
    check_lines(a, p, DARK, "entry")
    # 30 seconds on the frame's clock, no sleep: the clipboard is emptied.
    a.send("skip 31")
    a.wait(lambda r, s: s["flash"] == "Clipboard cleared.", "the clipboard's clear after 30 s")
    check(clipboard_when(display, lambda c: c == "") == "", "the clipboard is empty 30 s after the copy")
    # A copy made by another program after ours stays.
    a.click("iconButton", "Copy password")
    check(len(clipboard_when(display, lambda c: len(c) == 20)) == 20, "copied again")
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="someone else's", text=True,
                   env=dict(os.environ, DISPLAY=display), check=True)
    a.send("skip 31")
    a.send("skip 1")
    left, flash = clipboard(display), a.state()["flash"]
    check(left == "someone else's" and flash != "Clipboard cleared.",
          f"another program's copy is left on the clipboard ({left!r}, flash {flash!r})")
    back_asks_before_dropping(a)


def back_asks_before_dropping(a):
    """Back from a login with an unsaved generated password asks first; "Keep editing" stays,
    "Discard" drops the edit and the login keeps its saved password."""
    a.click("iconButton", "Back")
    r, s = a.wait(lambda r, s: a.label("Discard changes?") is not None, "Back with unsaved edits asks first")
    check(s["screen"] == 7, "the entry screen stays while it asks")
    for k, l in (("label", "Discard changes?"), ("textButton", "Discard"), ("textButton", "Keep editing")):
        in_sight(a, a.find(k, l), f"the question's {l!r}")
    a.shot("entry-discard-dark")
    a.click("textButton", "Keep editing")
    r, s = a.wait(lambda r, s: a.label("Discard changes?") is None, "Keep editing closes the question")
    check(s["screen"] == 7 and s["passLen"] == 20, "Keep editing keeps the generated password in the form")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: a.label("Discard changes?") is not None, "asked again")
    a.click("textButton", "Discard")
    a.wait(lambda r, s: s["screen"] == 6, "Discard shows the list")
    a.click("listRowClickable", "My bank")
    r, s = a.wait(lambda r, s: s["screen"] == 7, "entry opened again")
    check(s["passLen"] == len("hunter2 pass"), "the discarded password was not stored")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: s["screen"] == 6, "Back from an unedited login goes straight to the list")


def open_form_follows_other_device(a, b):
    """A login open on A while B changes it: unedited, A's form shows B's version; edited, A's Save
    puts A's edit over B's change, keeps the rest of it, and says so."""
    a.focus()
    unlocked(a, PW)
    a.click("listRowClickable", "Second")
    r, s = a.wait(lambda r, s: s["screen"] == 7, "A: Second opened")
    check(s["passLen"] == 0, "A: Second has no password yet")
    b.focus()
    unlocked(b, PW)
    b.click("listRowClickable", "Second")
    b.wait(lambda r, s: s["screen"] == 7, "B: Second opened")
    b.type_into("Password", "tablet pass 1")
    b.click("button", "Save")
    b.wait(lambda r, s: s["screen"] == 6, "B: saved")
    a.wait(lambda r, s: s["passLen"] == len("tablet pass 1") and
           any(flat(e["label"]).startswith(flat("Last changed on tablet")) for e in r),
           "A's open, unedited form shows B's password within two passes", 20)

    a.focus()
    a.type_into("Title", " at work", end=True)
    a.wait(lambda r, s: s["title"] == "Second at work", "A: title edited")
    b.focus()
    b.click("listRowClickable", "Second")
    b.wait(lambda r, s: s["screen"] == 7, "B: Second opened again")
    b.type_into("Password", "tablet pass 22", replace=True)
    b.type_into("Website", "https://second.example")
    b.click("button", "Save")
    b.wait(lambda r, s: s["screen"] == 6, "B: saved again")
    r, s = a.wait(lambda r, s: s["behind"], "A holds B's second change while its form is edited", 20)
    check(s["title"] == "Second at work" and s["passLen"] == len("tablet pass 1") and s["url"] == "",
          "A's edited form stays as the user has it")
    a.focus()
    a.click("button", "Save")
    r, s = a.wait(lambda r, s: s["screen"] == 6, "A: saved over B's change")
    check(s["flash"] == "Saved. This login had changed on tablet since you opened it; your edits are saved on top "
          "of that change.", f"A says the login had changed on the other device ({s['flash']!r})")
    e = a.label(s["flash"])
    check(e is not None and e["y"] + e["h"] <= 780, "the line is in sight")
    a.shot("list-saved-over-newer-dark")
    a.click("listRowClickable", "Second at work")
    r, s = a.wait(lambda r, s: s["screen"] == 7, "A: the saved login opened")
    check(s["passLen"] == len("tablet pass 22") and s["url"] == "https://second.example",
          "A stored its title with B's password and website")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: s["screen"] == 6, "A: the list")
    b.focus()
    b.wait(lambda r, s: any(e["label"] == "Second at work" for e in r), "B lists A's title within two passes", 20)
    b.click("listRowClickable", "Second at work")
    r, s = b.wait(lambda r, s: s["screen"] == 7, "B: the merged login opened")
    check(s["passLen"] == len("tablet pass 22") and s["url"] == "https://second.example",
          "B keeps its own password and website under A's title")
    b.click("iconButton", "Back")
    b.wait(lambda r, s: s["screen"] == 6, "B: the list")


def to_devices(d):
    for _ in range(3):
        scr = d.state()["screen"]
        if scr in (6, 8):
            break
        d.click("iconButton", "Back")
        d.wait(lambda r, s: s["screen"] != scr, "back")
    if d.state()["screen"] == 6:
        d.click("iconButton", "Devices")
    d.wait(lambda r, s: s["screen"] == 8, "devices")


def open_invite(a):
    to_devices(a)
    a.click("listRowClickable", "Add a device")
    return a.wait(lambda r, s: s["screen"] == 9, "invite")


def unlocked(d, pw):
    """The device unlocked again where a background spell locked it."""
    if d.state()["screen"] == 5:
        d.unlock(pw)


def input_read(d):
    """Waits until the device has drawn a frame after all the input sent to it so far: a frame that
    read a motion of the pointer sent now read everything sent before it. (A paste reads the
    clipboard from the window that copied it within the frame that reads the click: on a busy
    machine that frame can end long after the click's first frames, while the window is quiet.)"""
    n = d.state()["frames"]
    d.xdo("mousemove", "--window", d.wid, 3, 3)
    d.wait(lambda r, s: s["frames"] > n, "a frame after the input sent", 60)
    d.xdo("mousemove", "--window", d.wid, 2, 2)
    d.settle()


def paste_link(d, link, what):
    """Presses Paste until the pairing field, empty before, holds link. A paste reads the clipboard
    from the window that copied it; on a busy machine that window may answer too late, and the paste
    comes back empty: Paste is pressed again, a few times at most (a paste that landed as anything
    else is cleared first)."""
    got = None
    for _ in range(5):
        d.wait(lambda r, s: s["joinLink"] == "", f"{what}: the pairing field is empty before the paste")
        d.click("iconButton", "Paste")
        input_read(d)
        got = d.state()["joinLink"]
        if got == link:
            break
        print(f"     {what}: the paste left {len(got)} characters in the field, not the link; again", flush=True)
        if got:
            d.type_into("Pairing link", "", end=True)
            d.xdo("key", "--repeat", str(len(got) + 8), "--delay", "2", "BackSpace")
            input_read(d)
    held = "" if got == link else f" (field {got!r})"
    check(got == link, f"{what}: Paste puts the copied link in the pairing field{held}")


def pairing(a, display, homes):
    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    b = Device(NS_B, display, home, x=500)
    try:
        b.type_into("What to call this device", "tablet", replace=True)
        b.click("buttonSecondary", "Pair with my other device")
        b.wait(lambda r, s: s["screen"] == 3, "B: pairing screen")
        b.click("buttonSecondary", "Pair")
        r, s = b.wait(lambda r, s: s["err"] == "Paste the pairing link from your other device first.",
                      "B: Pair with an empty field")

        a.focus()
        unlocked(a, PW)
        r, s = open_invite(a)
        link = s["link"]
        p = a.shot("invite-dark")
        qr = subprocess.run(["zbarimg", "-q", "--raw", p], capture_output=True, text=True).stdout.strip()
        check(qr == link and link.startswith("vexil://"), "the invite's QR decodes to its link")
        card = a.find("qr")
        check(card is not None and pixel(p, card["x"] + 6, card["y"] + card["h"] // 2) == (255, 255, 255),
              "QR card is white (dark)")
        a.click("iconButton", "Copy link")
        check(clipboard_when(display, lambda c: c == link) == link, "Copy link copies the link exactly")

        b.focus()
        # A text that is no link: the joining job's error on the pairing screen, with a fresh offer.
        b.type_into("Pairing link", "not a link")
        b.click("buttonSecondary", "Pair")
        r, s = b.wait(lambda r, s: s["screen"] == 3 and s["busy"] == "" and
                      s["err"].startswith("that is not a QuillFort pairing link"), "B: a text that is no link refused", 60)
        b.wait(lambda r, s: any(e["kind"] == "qr" for e in r), "B: a fresh offer after the failed join")
        p = b.shot("join-error-dark")
        check_lines(b, p, DARK, "pairing screen")
        b.type_into("Pairing link", "", replace=True)
        paste_link(b, link, "B")
        b.click("buttonSecondary", "Pair")
        b.wait(lambda r, s: s["screen"] == 5, "B: paired by link reaches the unlock screen", 90)
        r, s = b.unlock(PW)
        check(any(e["label"] == "My bank" for e in r), "B lists A's login")

        a.focus()
        unlocked(a, PW)
        to_devices(a)
        # Listed from B's first sync as a member, which follows its join at once.
        a.wait(lambda r, s: a.find("listRowClickable", "tablet") is not None, "A lists B as paired", 30)
        a.click("iconButton", "Back")
        a.wait(lambda r, s: s["screen"] == 6, "A: the list")
        a.click("fab", None)
        a.wait(lambda r, s: s["screen"] == 7, "A: entry screen")
        a.type_into("Title", "Second")
        a.click("button", "Save")
        a.wait(lambda r, s: s["screen"] == 6, "A: list after the second save")
        b.wait(lambda r, s: any(e["label"] == "Second" for e in r), "B lists A's new login within two passes", 20)
        b.focus()
        b.click("fab", None)
        b.wait(lambda r, s: s["screen"] == 7, "B: entry screen")
        b.type_into("Title", "From B")
        b.click("button", "Save")
        b.wait(lambda r, s: s["screen"] == 6, "B: list after save")
        a.wait(lambda r, s: any(e["label"] == "From B" for e in r), "A lists B's login within two passes", 20)
        open_form_follows_other_device(a, b)
    finally:
        b.close()

    # From a fresh data directory, by code: B shows its offer, A sends to it.
    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    b = Device(NS_B, display, home, x=500)
    try:
        b.type_into("What to call this device", "laptop", replace=True)
        b.click("buttonSecondary", "Pair with my other device")
        b.wait(lambda r, s: s["screen"] == 3 and any(e["kind"] == "qr" for e in r), "B: pairing screen with its code")
        p = b.shot("join-dark")
        code = subprocess.run(["zbarimg", "-q", "--raw", p], capture_output=True, text=True).stdout.strip()
        check(code.startswith(f"quillfort-pair:?a={ADDR_B}&"), f"B's QR decodes to its offer ({code[:40]!r})")
        a.focus()
        unlocked(a, PW)
        a.send("code " + code)
        a.wait(lambda r, s: s["screen"] == 8 and s["flash"].startswith("Sent. "), "A: Sent. on devices", 60)
        b.wait(lambda r, s: s["screen"] == 5, "B: paired by code reaches the unlock screen", 90)
        b.focus()
        r, s = b.unlock(PW)
        check(any(e["label"] == "Second at work" for e in r), "B lists the vault after pairing by code")

        a.focus()
        unlocked(a, PW)
        to_devices(a)
        a.wait(lambda r, s: any(e["label"] == "laptop" for e in r), "A lists the laptop")
        a.click("listRowClickable", "laptop")
        a.wait(lambda r, s: any(e["label"] == "Remove laptop?" for e in r), "A: the removal's confirmation")
        removal_in_sight(a)
        a.click("textButton", "Remove")
        r, s = a.wait(lambda r, s: s["flash"].startswith("laptop is removed."), "A: removal flash")
        line_in_sight(a, "flash", "A: removal")
        heading = next((e for e in r if e["label"] == "REMOVED"), None)
        row = next((e for e in r if e["kind"] == "listRow" and e["label"] == "laptop"), None)
        check(heading is not None and row is not None and row["y"] > heading["y"], "A lists the laptop under Removed")
        a.shot("devices-removal-dark")

        b.focus()
        # Told of its removal at its next sync, B locks (unless a while unused locked it first): the
        # walk goes on from there, not from a screen the lock may take away midway.
        b.wait(lambda r, s: s["screen"] == 5 and b.find("label", prefix=REMOVED_NOTE) is not None,
               "B locks when told of its removal and says why", 30)
        b.unlock(PW)
        to_devices(b)
        b.wait(lambda r, s: b.find("label", prefix=REMOVED_NOTE) is not None,
               "B's devices screen says it was removed", 30)
        last = b.find("label", prefix="Last sync: ")
        if last is not None:
            r, _ = b.read()
            check(all(e["y"] + e["h"] <= last["y"] for e in r
                      if e["kind"] in ("listRow", "listRowClickable")),
                  "the last sync line stands below every row of the devices screen")
        b.shot("devices-removed-device-dark")
    finally:
        b.close()


def removal_ends_link(a, display, homes):
    """A removes a device that came with a pasted link. The removed device says so on its list and
    devices screens; the same link, pasted on a device with an empty data directory, is refused as a
    link past its day, and A lists that name as removed only; a fresh link pairs."""
    a.focus()
    unlocked(a, PW)
    r, s = open_invite(a)
    link = s["link"]
    a.click("iconButton", "Copy link")
    check(clipboard_when(display, lambda c: c == link) == link, "A: Copy link copies the link")
    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    b = Device(NS_B, display, home, x=500)
    try:
        b.type_into("What to call this device", "phone", replace=True)
        b.click("buttonSecondary", "Pair with my other device")
        b.wait(lambda r, s: s["screen"] == 3, "phone: pairing screen")
        paste_link(b, link, "phone")
        b.click("buttonSecondary", "Pair")
        b.wait(lambda r, s: s["screen"] == 5, "phone: paired by link", 90)
        b.unlock(PW)

        a.focus()
        unlocked(a, PW)
        to_devices(a)
        a.wait(lambda r, s: a.find("listRowClickable", "phone") is not None, "A lists the phone")
        a.click("listRowClickable", "phone")
        a.wait(lambda r, s: any(e["label"] == "Remove phone?" for e in r), "A: confirm the phone's removal")
        a.click("textButton", "Remove")
        a.wait(lambda r, s: s["flash"].startswith("phone is removed."), "A: the phone is removed")

        b.focus()
        # Told of its removal, the phone locks (unless a while unused locked it first), and its locked
        # screen says why; its master password still opens the copy it keeps.
        b.wait(lambda r, s: s["screen"] == 5 and b.find("label", prefix=REMOVED_NOTE) is not None,
               "the phone locks when told of its removal and says why", 30)
        b.shot("locked-removed-note-dark")
        b.unlock(PW)
        b.wait(lambda r, s: s["screen"] == 6 and b.find("label", prefix=REMOVED_NOTE) is not None,
               "the phone's list says it was removed", 30)
        b.shot("list-removed-note-dark")
        to_devices(b)
        r, s = b.wait(lambda r, s: b.find("label", prefix=REMOVED_NOTE) is not None, "the phone's devices screen too")
        note = b.find("label", prefix=REMOVED_NOTE)
        check(note is not None and note["y"] + note["h"] <= 780, "the note is in sight without scrolling")
        check(b.find("listRow", "No other devices yet") is not None, "the phone lists no paired device")
        b.shot("devices-removed-note-dark")
    finally:
        b.close()

    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    b = Device(NS_B, display, home, x=500)
    try:
        b.type_into("What to call this device", "phone", replace=True)
        b.click("buttonSecondary", "Pair with my other device")
        b.wait(lambda r, s: s["screen"] == 3, "empty directory: pairing screen")
        paste_link(b, link, "empty directory")
        b.click("buttonSecondary", "Pair")
        r, s = b.wait(lambda r, s: s["screen"] == 3 and s["busy"] == "" and "did not take this link: it has run out" in s["err"],
                      "the removed device's link is refused", 60)
        b.shot("join-ended-link-dark")
        a.focus()
        unlocked(a, PW)
        to_devices(a)
        r, s = a.read()
        heading = next((e for e in r if e["label"] == "REMOVED"), None)
        rows = [e for e in r if e["label"] == "phone" and e["kind"] in ("listRow", "listRowClickable")]
        check(a.find("listRowClickable", "phone") is None and heading is not None and
              all(e["y"] > heading["y"] for e in rows), "A lists the phone as removed only")
        r, s = open_invite(a)
        check(s["link"] != link, "a new invite makes a new link")
        fresh = s["link"]
        a.click("iconButton", "Copy link")
        check(clipboard_when(display, lambda c: c == fresh) == fresh, "A: Copy link copies the new link")
        b.focus()
        # The refused link stays in the field: all of it goes before the fresh one is pasted.
        b.type_into("Pairing link", "", end=True)
        b.xdo("key", "--repeat", "200", "--delay", "2", "BackSpace")
        b.settle()
        paste_link(b, fresh, "the fresh link")
        b.click("buttonSecondary", "Pair")
        b.wait(lambda r, s: s["screen"] == 5, "a fresh link pairs", 90)
    finally:
        b.close()


def device_a_rest(a, display):
    a.focus()
    unlocked(a, PW)
    to_devices(a)
    p = a.shot("devices-dark")
    check_paper(p, DARK, "devices")
    a.click("listRowClickable", "Change master password")
    a.wait(lambda r, s: s["screen"] == 10, "change password")
    # Each field has all its characters before the next is pressed: on a slow frame, characters
    # still held back for later frames would follow the press into the next field.
    a.type_into("Current master password", PW)
    a.wait(lambda r, s: s["oldPwLen"] == len(PW), "all of the current password typed")
    a.type_into("New master password", PW2)
    a.wait(lambda r, s: s["newPwLen"] == len(PW2), "all of the new password typed")
    a.type_into("New, again", PW2 + "x", enter=True)
    a.wait(lambda r, s: s["err"] == "the two passwords are not the same", "change password: mismatch")
    p = a.shot("changepw-dark")
    check_lines(a, p, DARK, "change password")
    a.type_into("New, again", "", end=True, back=True, enter=True)
    a.wait(lambda r, s: s["screen"] == 8 and s["flash"].startswith("Master password changed."), "password changed", 60)

    # Light theme: the switch applies at once (the pointer stays on it: the page turns light with no
    # further input) and is kept.
    a.click("switchOff", "Light theme", stay=True)
    a.wait(lambda r, s: a.find("switchOn", "Light theme") is not None, "light theme on")
    p = a.shot("devices-light")
    check_paper(p, LIGHT, "devices light")
    a.xdo("mousemove", "--window", a.wid, 2, 2)
    check_lines(a, p, LIGHT, "devices light")
    r, s = open_invite(a)
    p = a.shot("invite-light")
    qr = subprocess.run(["zbarimg", "-q", "--raw", p], capture_output=True, text=True).stdout.strip()
    card = a.find("qr")
    check(qr == s["link"] and card is not None and
          pixel(p, card["x"] + 6, card["y"] + card["h"] // 2) == (255, 255, 255), "QR card is white (light)")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: s["screen"] == 8, "back to devices")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: s["screen"] == 6, "back to the list")
    p = a.shot("list-light")
    check_paper(p, LIGHT, "list light")
    to_devices(a)
    a.click("switchOn", "Light theme")
    a.wait(lambda r, s: a.find("switchOff", "Light theme") is not None, "light theme off")
    a.click("iconButton", "Back")
    a.wait(lambda r, s: s["screen"] == 6, "the list again")
    a.click("iconButton", "Lock")
    a.wait(lambda r, s: s["screen"] == 5, "locked again")
    a.type_into("Master password", PW, enter=True)
    a.wait(lambda r, s: s["err"] != "" and s["busy"] == "", "the old password no longer opens it")
    a.type_into("Master password", PW2, replace=True, enter=True)
    a.wait(lambda r, s: s["screen"] == 6, "the new password opens it", 60)


# ---- What an action answers is in sight; the keyboard goes where the screen wants it; chords ----

PAIR_NOTE = "Pair if QuillFort is already set up on your phone or PC."


def in_sight(d, e, what, rs=None):
    """The record entry lies in the window, and, when it stands in the scrolling rows, in their view
    (not below the fold, nor cut by it)."""
    r, s = rs or d.read()
    view = next((x for x in r if x["kind"] == "view"), None)
    ok = e is not None and e["x"] >= 0 and e["y"] >= 0 and e["x"] + e["w"] <= s["w"] and e["y"] + e["h"] <= s["h"]
    if ok and view and e["y"] < view["y"] + view["h"]:
        ok = e["y"] >= view["y"] and e["y"] + e["h"] <= view["y"] + view["h"]
    check(ok, f"{what} in sight without scrolling ({e and (e['y'], e['h'])}, window {s['w']}x{s['h']})")


def line_in_sight(d, key, what):
    """The error (err) or confirmation (flash) line the state holds is drawn, in sight."""
    def drawn(r, s):
        return next((e for e in r if s[key] and e["kind"] == "label" and flat(e["label"]) == flat(s[key])), None)
    r, s = d.wait(lambda r, s: drawn(r, s) is not None, f"{what}: the {key} line drawn")
    in_sight(d, drawn(r, s), f"{what}: {s[key]!r}", (r, s))


def keys(d, *args):
    """One xdotool run: its key events follow each other without delay."""
    d.xdo(*args)
    d.settle()


def quiet(d, secs=2):
    """Whether the window stops drawing for a while (it was settled just before). A sync pass that
    ends meanwhile draws a frame (one every 5 s); a window that keeps drawing draws dozens."""
    n = d.state()["frames"]
    time.sleep(secs)
    return d.state()["frames"] - n <= 2


def tap(d, kind, label):
    """Clicks an item where it is, without scrolling to it first."""
    e = d.find(kind, label)
    check(e is not None, f"{kind} {label!r} on screen")
    if e:
        d.click_at(e)


def removal_in_sight(a):
    """The removal's confirmation, buttons included, as it appears (called where the scenario asks
    for one)."""
    in_sight(a, a.find("textButton", "Remove"), "the removal's Remove button")
    in_sight(a, a.find("textButton", "Keep"), "the removal's Keep button")


def feedback_walk(d, tag, quick=False):
    """A new user's first minutes on device d (welcome screen shown): every error, confirmation and
    confirmation button in sight at once; the first field of a screen takes what is typed without a
    click; quick chords act once each; the invite's link selected with the mouse and copied. `quick`
    leaves out what does not depend on the scale (chords, tooltips, the link's selection)."""
    in_sight(d, d.label(PAIR_NOTE), f"{tag}: the welcome screen's last note")
    tap(d, "buttonSecondary", "Pair with my other device")
    d.wait(lambda r, s: s["screen"] == 3 and any(e["kind"] == "qr" for e in r), f"{tag}: pairing screen")
    in_sight(d, d.find("buttonSecondary", "Pair"), f"{tag}: the pairing screen's Pair button")
    tap(d, "buttonSecondary", "Pair")
    d.wait(lambda r, s: s["err"] != "", f"{tag}: Pair with an empty field")
    line_in_sight(d, "err", f"{tag}: pairing")
    in_sight(d, d.find("buttonSecondary", "Pair"), f"{tag}: the Pair button with the error shown")
    tap(d, "iconButton", "Back")
    d.wait(lambda r, s: s["screen"] == 1, f"{tag}: back to welcome")

    # Create: typed straight into the first field, no click.
    tap(d, "button", "Start a new vault")
    d.wait(lambda r, s: s["screen"] == 2, f"{tag}: create screen")
    keys(d, "type", "--delay", "15", PW)
    d.type_into("Again", PW + "x", enter=True)
    d.wait(lambda r, s: s["err"] == "the two passwords are not the same", f"{tag}: the first field took the typing")
    line_in_sight(d, "err", f"{tag}: create")
    d.type_into("Again", "", end=True, back=True, enter=True)
    d.wait(lambda r, s: s["screen"] == 6, f"{tag}: list after create", 60)
    line_in_sight(d, "flash", f"{tag}: vault created")

    # A new login: the title takes the keyboard; eight quick Ctrl+A, each followed by typing, leave
    # the last text only (slow frames: the events of one chord fall into frames every which way).
    tap(d, "fab", None)
    d.wait(lambda r, s: s["screen"] == 7, f"{tag}: entry screen")
    keys(d, "type", "--delay", "15", "typed first")
    for slow in () if quick else (0, 40):
        d.send(f"slow {slow}")
        seq = []
        for i in range(8):
            seq += ["ctrl+a"] + list(f"r{slow}x{i}")
        # One xdotool run, 2 ms between keys: the same key twice within a millisecond would be taken
        # for a duplicate by the window system's input method, whatever the program does.
        keys(d, "key", "--delay", "2", *seq)
    d.send("slow 0")
    if quick:
        keys(d, "key", "ctrl+a")
        keys(d, "type", "--delay", "15", "r40x7")
    d.type_into("Password", "hunter2 pass")
    tap(d, "button", "Save")
    r, s = d.wait(lambda r, s: s["screen"] == 6, f"{tag}: list after save")
    titles = [e["label"] for e in r if e["kind"] == "listRowClickable"]
    check(titles == ["r40x7"], f"{tag}: every quick Ctrl+A replaced the title, typed without a click ({titles})")
    line_in_sight(d, "flash", f"{tag}: saved")

    tap(d, "listRowClickable", "r40x7")
    d.wait(lambda r, s: s["screen"] == 7, f"{tag}: entry opened")
    tap(d, "iconButton", "Copy password")
    d.wait(lambda r, s: s["flash"].startswith("Password copied."), f"{tag}: password copied")
    line_in_sight(d, "flash", f"{tag}: password copied")
    # Its clearing 30 s later, now rather than in the middle of what follows.
    d.send("skip 31")
    d.wait(lambda r, s: s["flash"] == "Clipboard cleared.", f"{tag}: the copied password cleared")
    # The icon-only buttons say what they do when the pointer rests on them.
    for name in () if quick else ("Copy password", "Generate a password", "Show password", "Delete"):
        e = d.find("eye" if name == "Show password" else "iconButton", name)
        if e is None:
            check(False, f"{tag}: {name} on screen")
            continue
        d.xdo("mousemove", "--window", d.wid, e["x"] + e["w"] // 2, e["y"] + e["h"] // 2)
        r, s = d.wait(lambda r, s: any(x["kind"] == "tooltip" and x["label"] == name for x in r),
                      f"{tag}: the tooltip of {name}", 10)
        in_sight(d, next((x for x in r if x["kind"] == "tooltip"), None), f"{tag}: the tooltip of {name}")
        d.xdo("mousemove", "--window", d.wid, 2, 2)
    tap(d, "iconButton", "Delete")
    d.wait(lambda r, s: d.find("textButton", "Keep") is not None, f"{tag}: the delete confirmation")
    in_sight(d, d.find("textButton", "Delete"), f"{tag}: the delete confirmation's Delete button")
    in_sight(d, d.find("textButton", "Keep"), f"{tag}: the delete confirmation's Keep button")
    p = d.shot(f"feedback-delete-{tag}")
    tap(d, "textButton", "Keep")
    tap(d, "iconButton", "Back")
    r, s = d.wait(lambda r, s: s["screen"] == 6, f"{tag}: back to the list")
    check(s["flash"] == "" and d.find("label", prefix="Password copied.") is None,
          f"{tag}: the entry's confirmation does not follow onto the list")

    # The invite: the link selected in part with the mouse and copied with the keyboard; "Link
    # copied." stays on the invite screen.
    tap(d, "iconButton", "Devices")
    d.wait(lambda r, s: s["screen"] == 8, f"{tag}: devices")
    tap(d, "listRowClickable", "Add a device")
    r, s = d.wait(lambda r, s: s["screen"] == 9, f"{tag}: invite")
    link = s["link"]
    ed = d.find("plainEditor")
    check(ed is not None, f"{tag}: the link is an editor")
    if ed and not quick:
        y = ed["y"] + ed["h"] // 2
        d.xdo("mousemove", "--window", d.wid, ed["x"] + 1, y, "mousedown", "1")
        d.settle()
        check(quiet(d), f"{tag}: no frames while the button is held still on the link")
        for dx in (40, 80, 120, 160):
            d.xdo("mousemove", "--window", d.wid, ed["x"] + dx * int(s["scale"]), y)
            d.settle()
        d.xdo("mouseup", "1")
        d.settle()
        check(quiet(d), f"{tag}: no frames after the drag on the link")
        keys(d, "key", "ctrl+c")
        got = clipboard_when(d.display, lambda c: c != "" and len(c) < len(link) and link.startswith(c))
        check(got != "" and len(got) < len(link) and link.startswith(got),
              f"{tag}: part of the link selected with the mouse and copied ({got!r})")
        d.xdo("mousemove", "--window", d.wid, 2, 2)
    d.shot(f"feedback-invite-{tag}")
    tap(d, "iconButton", "Copy link")
    d.wait(lambda r, s: s["flash"] == "Link copied.", f"{tag}: link copied")
    line_in_sight(d, "flash", f"{tag}: link copied")
    tap(d, "iconButton", "Back")
    r, s = d.wait(lambda r, s: s["screen"] == 8, f"{tag}: devices again")
    check(s["flash"] == "" and d.label("Link copied.") is None, f"{tag}: \"Link copied.\" stays behind")
    tap(d, "listRowClickable", "Sync now")
    d.wait(lambda r, s: s["flash"] != "", f"{tag}: sync now answers")
    line_in_sight(d, "flash", f"{tag}: sync now")

    # Change the master password: the current one typed without a click.
    tap(d, "listRowClickable", "Change master password")
    d.wait(lambda r, s: s["screen"] == 10, f"{tag}: change password")
    keys(d, "type", "--delay", "15", PW)
    d.wait(lambda r, s: s["oldPwLen"] == len(PW), f"{tag}: the current password took the typing")
    # Each field has all its characters before the next is pressed (as in the walk of device A).
    d.type_into("New master password", PW2)
    d.wait(lambda r, s: s["newPwLen"] == len(PW2), f"{tag}: all of the new password typed")
    d.type_into("New, again", PW2 + "x", enter=True)
    d.wait(lambda r, s: s["err"] != "", f"{tag}: change password refused")
    line_in_sight(d, "err", f"{tag}: change password")
    d.type_into("New, again", "", end=True, back=True)
    d.wait(lambda r, s: s["newPwReLen"] == len(PW2), f"{tag}: the extra character is gone")
    d.xdo("key", "Return")
    d.wait(lambda r, s: s["screen"] == 8 and s["flash"].startswith("Master password changed."),
           f"{tag}: password changed", 60)
    line_in_sight(d, "flash", f"{tag}: password changed")
    d.shot(f"feedback-devices-{tag}")

    if quick:
        return
    # Lock; unlock by typing at once. A wrong password stays in the field; one quick run of
    # Ctrl+A, the right password and Enter replaces it and unlocks.
    tap(d, "iconButton", "Back")
    d.wait(lambda r, s: s["screen"] == 6, f"{tag}: the list")
    tap(d, "iconButton", "Lock")
    d.wait(lambda r, s: s["screen"] == 5, f"{tag}: locked")
    keys(d, "type", "--delay", "15", "wrong password")
    keys(d, "key", "Return")
    d.wait(lambda r, s: s["err"] != "" and s["busy"] == "", f"{tag}: a wrong password typed without a click")
    line_in_sight(d, "err", f"{tag}: unlock")
    b = d.field("Master password")
    d.press(b["x"] + 20, b["y"] + b["h"] // 2)  # Enter let go of the field
    d.send("slow 40")
    keys(d, "key", "--delay", "2", "ctrl+a", *["space" if c == " " else c for c in PW2], "Return")
    d.send("slow 0")
    d.wait(lambda r, s: s["screen"] == 6, f"{tag}: Ctrl+A, the password and Enter in one quick run unlock", 60)


def feedback(display, homes):
    """The walk at the default size, then at twice the pixels per dp on a display of its own."""
    require("xrdb")
    home = tempfile.mkdtemp(prefix="qf-home-")
    homes.append(home)
    d = Device(NS_B, display, home)
    try:
        s = d.state()
        check(s["w"] == 440 and s["h"] == 780, f"the default window is 440x780 ({s['w']}x{s['h']})")
        feedback_walk(d, "1x")
    finally:
        d.close()
    # -noreset: the resources set here outlive the client that set them.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1000x1700x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, text=True)
    display2 = ":" + xvfb.stdout.readline().strip()
    try:
        subprocess.run(["xset", "-display", display2, "r", "off"], check=True)
        subprocess.run(["xrdb", "-display", display2, "-nocpp", "-merge"], input=b"Xft.dpi: 192\n", check=True)
        home = tempfile.mkdtemp(prefix="qf-home-")
        homes.append(home)
        d = Device(NS_B, display2, home)
        try:
            s = d.state()
            check(s["scale"] == 2 and s["w"] == 880 and s["h"] == 1560, f"2x: the window is 880x1560 ({s})")
            feedback_walk(d, "2x", quick=True)
        finally:
            d.close()
    finally:
        stop_xvfb(xvfb)


T0 = time.time()


def phase(name):
    print(f"---- {name} at {time.time() - T0:.0f} s", flush=True)


def main():
    os.makedirs(ART, exist_ok=True)
    xvfb, display = start_xvfb()
    homes = []
    a = None
    try:
        namespaces()
        phase("loopback only")
        loopback_only(display, homes)
        phase("device A")
        home = tempfile.mkdtemp(prefix="qf-home-")
        homes.append(home)
        a = Device(NS_A, display, home)
        device_a_alone(a, display)
        phase("pairing")
        pairing(a, display, homes)
        phase("removal ends the link it came with")
        removal_ends_link(a, display, homes)
        phase("change password and light theme")
        device_a_rest(a, display)
        a.close()
        a = None
        phase("feedback in sight, keyboard, chords, at 1x and 2x")
        feedback(display, homes)
        phase("done")
    finally:
        if a:
            a.close()
        cleanup()
        stop_xvfb(xvfb)
        for h in homes:
            shutil.rmtree(h, ignore_errors=True)
    finish()


main()
