#!/usr/bin/env python3
"""Closing the window while the device still waits on the network: the window goes at once, as a
window manager's close asks, and the process ends soon after, abandoning the send: a process left
behind would hold the sync port, and the next start would find "another copy" the user cannot see.

The device sends a pairing to a code whose addresses never answer (each one's dial runs out on its
own), so "Sending the pairing…" would run for minutes; the window is closed during it.

usage: close_scenario.py DEVICE_BINARY
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

from scenario_kit import SLACK, Window, check, finish, require, sh, start_xvfb, stop_xvfb

DEVICE = sys.argv[1]
require("Xvfb", "xset", "xdotool", "ip")
PID = os.getpid()
NS = f"qfcl{PID}"
VA, VB = f"qca{PID}"[:15], f"qcb{PID}"[:15]
PW = "correct horse battery"
SENDING = "Sending the pairing to your other device…"
# Addresses on the device's own network that nobody holds: every dial waits for its own limit
# (seconds), one after another, so the send outlasts the hang guard below many times over.
SILENT = [f"10.77.0.{i}" for i in range(2, 62)]
# Far longer than a window takes to go on a loaded machine, far shorter than the send.
GUARD = 60
# The whole send would take 60 dials of 3 s: the process must be gone far sooner (its engine node
# has 10 s to stop), and a process still there after the hang guard is reported, not waited for.
ENDS_WITHIN = 40
PROCESS_GUARD = 150


def close_request(display, wid):
    """The request a window manager sends when the user closes a window (WM_DELETE_WINDOW)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class Message(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", Message), ("pad", ctypes.c_long * 24)]

    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError("no display " + display)
    e = Event()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = int(wid)
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(e))
    x.XFlush(d)
    x.XCloseDisplay(d)


class Device(Window):
    def __init__(self, display):
        self.dir = tempfile.mkdtemp(prefix="qf-close-")
        self.home = os.path.join(self.dir, "home")
        self.rec = os.path.join(self.dir, "record.json")
        self.control = os.path.join(self.dir, "control")
        self.display = display
        self.env = dict(os.environ, DISPLAY=display, TZ="UTC")
        args = ["ip", "netns", "exec", NS, DEVICE, "--home", self.home, "--record", self.rec, "--control", self.control]
        self.p = subprocess.Popen(args, env=self.env)
        self.wait(lambda r, s: True, "first frame", 60)
        deadline = time.time() + 20 * SLACK
        found = []
        while not found and time.time() < deadline:
            found = self.windows()
            time.sleep(0.1)
        self.wid = found[0]
        self.xdo("windowfocus", "--sync", self.wid)
        self.settle()

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "QuillFort"], capture_output=True,
                             text=True, env=self.env).stdout
        return out.split()

    def send(self, line):
        tmp = self.control + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.rename(tmp, self.control)


def namespace():
    sh("ip", "netns", "add", NS)
    sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")
    # A network of the device's own whose other end holds no address: nothing there answers.
    sh("ip", "link", "add", VA, "type", "veth", "peer", "name", VB)
    sh("ip", "link", "set", VA, "netns", NS)
    sh("ip", "link", "set", VB, "netns", NS)
    sh("ip", "netns", "exec", NS, "ip", "addr", "add", "10.77.0.1/24", "dev", VA)
    sh("ip", "netns", "exec", NS, "ip", "link", "set", VA, "up")
    sh("ip", "netns", "exec", NS, "ip", "link", "set", VB, "up")


def close_while_sending(display):
    d = Device(display)
    try:
        d.click_at(next(e for e in d.read()[0] if e["kind"] == "button" and e["label"] == "Start a new vault"))
        d.wait(lambda r, s: s["screen"] == 2, "create screen")
        d.type_into("Master password", PW)
        d.type_into("Again", PW, enter=True)
        d.wait(lambda r, s: s["screen"] == 6, "list after create", 60)
        key = "A" * 43  # 32 bytes, base64url
        d.send(f"code quillfort-pair:?p=7401&k={key}&a={','.join(SILENT)}")
        d.wait(lambda r, s: s["busy"] == SENDING, "the pairing is being sent")
        t0 = time.time()
        close_request(display, d.wid)
        while d.windows() and time.time() - t0 < GUARD:
            time.sleep(0.05)
        still = bool(d.windows())
        gone = time.time() - t0
        print(f"     window gone after {gone:.1f} s", flush=True)
        check(not still, f"the window goes when closed during a long send (hang guard {GUARD} s)")
        while d.p.poll() is None and time.time() - t0 < PROCESS_GUARD:
            time.sleep(0.05)
        ended = d.p.poll() is not None
        took = time.time() - t0
        print(f"     process ended after {took:.1f} s" if ended else "     process still running", flush=True)
        check(ended and took < ENDS_WITHIN,
              f"the process ends within {ENDS_WITHIN} s of the close, the send abandoned (it would take 180 s)")
        check(d.p.returncode == 0, f"the process ends cleanly (status {d.p.returncode})")
    finally:
        if d.p.poll() is None:
            d.p.kill()
        d.p.wait()
        shutil.rmtree(d.dir, ignore_errors=True)


def main():
    xvfb, display = start_xvfb()
    try:
        namespace()
        close_while_sending(display)
    finally:
        sh("ip", "netns", "del", NS, check=False)
        stop_xvfb(xvfb)
    finish()


main()
