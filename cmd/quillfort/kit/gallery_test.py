#!/usr/bin/python3
"""Window tests of the kit's gallery under Xvfb: layout from the record the gallery writes, pixels
from its frame, and input through xdotool. Run by ctest under xvfb-run; every expectation comes
from the kit's own numbers (dp, sp, palettes), never from stored images.

usage: gallery_test.py GALLERY_BINARY
"""
import json
import shutil
import os
import subprocess
import sys
import tempfile
import time

GALLERY = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="qf-gallery-")
failures = []

DARK = dict(paper=0x121417, surface=0x1C2026, ink=0xE6E8EB, muted=0x98A1AB, line=0x323841,
            accent=0x1E5BC6, onAcc=0xFFFFFF, danger=0xF28B82, good=0x81C995, chip=0x282E36)
LIGHT = dict(paper=0xF5F3EE, surface=0xFFFFFF, ink=0x1B2530, muted=0x66707B, line=0xDAD6CD,
             accent=0x1E5BC6, onAcc=0xFFFFFF, danger=0xB3261E, good=0x2F7D4F, chip=0xECE8E0)
GOLD = 0xF2B93B
AVATARS = [0x4DA3FF, 0xFF9F43, 0x2BB39B, 0xB388FF, 0xF06292, 0x7CB342, 0xFFB300, 0x26C6DA]
ELLIPSIS = "\u2026"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def px(v, scale):
    # halves away from zero
    x = v * scale
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


def rgb(h):
    return ((h >> 16) & 255, (h >> 8) & 255, h & 255)


def near(a, b, tol=2):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def set_dpi(dpi):
    subprocess.run(["xrdb", "-nocpp", "-merge"], input=("Xft.dpi: %d\n" % dpi).encode(), check=True)


class Image:
    def __init__(self, path):
        out = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        ident = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, check=True).stdout.split()
        self.w, self.h = int(ident[0]), int(ident[1])
        self.data = out

    def at(self, x, y):
        i = (int(y) * self.w + int(x)) * 3
        return tuple(self.data[i:i + 3])


def run_gallery(tag, light, extra=()):
    rec, state, png = [os.path.join(TMP, tag + s) for s in (".json", "-state.json", ".png")]
    args = [GALLERY, "--frames", "3", "--record", rec, "--state", state, "--png", png]
    if light:
        args.append("--light")
    subprocess.run(args + list(extra), check=True, timeout=120)
    return json.load(open(rec)), json.load(open(state)), Image(png)


def find(rec, kind, label=None, prefix=None):
    out = [e for e in rec if e["kind"] == kind and (label is None or e["label"] == label)
           and (prefix is None or e["label"].startswith(prefix))]
    return out


def inside(e, box):
    return (box["x"] <= e["x"] and e["x"] + e["w"] <= box["x"] + box["w"] and
            box["y"] <= e["y"] and e["y"] + e["h"] <= box["y"] + box["h"])


def centre(e):
    return e["x"] + e["w"] // 2, e["y"] + e["h"] // 2


def static_checks(light, scale):
    tag = "%s-%dx" % ("light" if light else "dark", scale)
    set_dpi(96 * scale)
    rec, state, img = run_gallery(tag, light)
    pal = LIGHT if light else DARK
    check(abs(state["scale"] - scale) < 0.01, tag + ": pixels per dp from Xft.dpi (%s)" % state["scale"])
    P = lambda v: px(v, scale)
    W = state["width"]
    content = W - 2 * P(18)

    # Buttons: full width whatever the label, label + 30 dp high, group centred.
    for b in find(rec, "button") + find(rec, "buttonSecondary"):
        check(b["w"] == content, tag + ": button %r spans the row (%d vs %d)" % (b["label"], b["w"], content))
        labs = [l for l in find(rec, "label", b["label"]) if inside(l, b)]
        check(len(labs) == 1, tag + ": button %r has its label" % b["label"])
        if labs:
            l = labs[0]
            icons = [i for i in find(rec, "buttonIcon", b["label"])]
            group_x = icons[0]["x"] if icons else l["x"]
            group_w = l["x"] + l["w"] - group_x
            check(b["h"] == max(l["h"], P(20) if icons else 0) + P(30), tag + ": button %r height" % b["label"])
            left, right = group_x - b["x"], b["x"] + b["w"] - (group_x + group_w)
            check(abs(left - right) <= 2, tag + ": button %r group centred (%d, %d)" % (b["label"], left, right))
            if b["kind"] == "button":
                check(near(img.at(b["x"] + P(6), b["y"] + b["h"] // 2), rgb(pal["accent"])),
                      tag + ": primary button %r is accent" % b["label"])
    for ib in find(rec, "iconButton"):
        check(ib["w"] == P(44) and ib["h"] == P(44), tag + ": icon button %r is 44 dp" % ib["label"])

    # Rows: 40-dp lead, no subtitle: 64 dp; long title one line with "…"; subtitle at most two.
    elan = find(rec, "listRowClickable", "\u00e9lan")
    check(elan and elan[0]["h"] == P(64), tag + ": a row with a 40-dp lead is 64 dp high")
    title = find(rec, "label", prefix="A very long title")
    check(title and "\n" not in title[0]["label"] and title[0]["label"].endswith(ELLIPSIS),
          tag + ": a long title is one line ending in …")
    sub = find(rec, "label", prefix="A long subtitle")
    check(sub and sub[0]["label"].count("\n") == 1 and sub[0]["label"].endswith(ELLIPSIS),
          tag + ": a long subtitle is two lines, the second ending in …")

    # Cards: n rows, n − 1 dividers from 16 dp to the card's edge.
    cards = find(rec, "card")
    logins = [c for c in cards if any(inside(r, c) for r in find(rec, "listRowClickable", "Mail"))]
    check(len(logins) == 1, tag + ": the logins card")
    if logins:
        c = logins[0]
        rows = [r for r in find(rec, "listRowClickable") if inside(r, c)]
        divs = [d for d in find(rec, "divider") if inside(d, c)]
        check(len(divs) == len(rows) - 1, tag + ": %d rows give %d dividers" % (len(rows), len(divs)))
        for d in divs:
            check(d["x"] == c["x"] + P(16) and d["x"] + d["w"] == c["x"] + c["w"] and d["h"] == max(1, P(0.5)),
                  tag + ": divider from 16 dp to the card's edge")
            check(near(img.at(d["x"] + d["w"] // 2, d["y"]), rgb(pal["line"])), tag + ": divider in line")
        check(near(img.at(c["x"] + P(6), rows[0]["y"] + rows[0]["h"] // 2), rgb(pal["surface"])),
              tag + ": surface inside a card")
        check(not near(img.at(c["x"], c["y"]), rgb(pal["surface"]), 10), tag + ": a card's corner is rounded")
    # The heading is upper case.
    check(find(rec, "label", "3 LOGINS") and find(rec, "label", "PAIRED"), tag + ": headings upper-cased")

    # Top bar: title and version share a baseline.
    ver = find(rec, "label", "  v0.1.8")
    qf = [l for l in find(rec, "label", "QuillFort") if ver and abs(l["y"] - ver[0]["y"]) < P(20)]
    check(ver and qf and qf[0]["y"] + qf[0]["baseline"] == ver[0]["y"] + ver[0]["baseline"],
          tag + ": bar title and version on one baseline")

    # The logo mark: 28 dp; shield accent, keyhole gold.
    marks = sorted(find(rec, "mark"), key=lambda m: m["w"])
    check(marks and marks[0]["w"] == P(28) and marks[0]["h"] == P(28), tag + ": the bar's mark is 28 dp")
    for m in marks:
        s = m["w"]
        cx, cy = m["x"] + 0.5 * s, m["y"] + 0.42 * s
        check(near(img.at(cx, cy), GOLD and rgb(GOLD)), tag + ": keyhole gold at %d" % s)
        check(near(img.at(m["x"] + 0.5 * s, m["y"] + 0.12 * s), rgb(pal["accent"])), tag + ": shield accent at %d" % s)
    if scale == 2 and marks:
        m = marks[0]
        # The keyhole head fills (21,16)-(34,30) of the 56-px mark.
        check(near(img.at(m["x"] + 27, m["y"] + 17), rgb(GOLD), 40), tag + ": keyhole head reaches its top")
        check(not near(img.at(m["x"] + 27, m["y"] + 14), rgb(GOLD), 40), tag + ": nothing gold above the head")
        check(not near(img.at(m["x"] + 19, m["y"] + 23), rgb(GOLD), 40), tag + ": nothing gold left of the head")

    # Discs: 20 % tint of their colour over the card; avatars in their colour.
    for d in find(rec, "iconIn"):
        p = img.at(d["x"] + d["w"] // 2, d["y"] + P(3))
        check(any(near(p, tuple(round(s + (c - s) * 51 / 255) for s, c in zip(rgb(pal[bg]), rgb(pal[k]))), 3)
                  for k in ("accent", "ink", "danger", "muted") for bg in ("surface", "paper")),
              tag + ": a disc is tinted at 20 %% (%s)" % (p,))
    for a in find(rec, "avatar"):
        p = img.at(a["x"] + a["w"] // 2, a["y"] + P(3))
        check(any(near(p, rgb(c)) for c in AVATARS), tag + ": avatar %r in an avatar colour" % a["label"])
    check(near(img.at(1, 1), rgb(pal["paper"])) and near(img.at(W - 2, img.h - 2), rgb(pal["paper"])),
          tag + ": paper in the corners")

    # A 16 sp capital is about 12 px of ink at 1x (10 means the em is wrong).
    if scale == 1:
        body = find(rec, "label", prefix="Body text")
        if body:
            b = body[0]
            rows_with_ink = [y for y in range(b["y"], b["y"] + 24)
                             if any(not near(img.at(x, y), rgb(pal["paper"]), 40) for x in range(b["x"], b["x"] + 9))]
            ink_h = (rows_with_ink[-1] - rows_with_ink[0] + 1) if rows_with_ink else 0
            check(11 <= ink_h <= 13, tag + ": a 16 sp capital has %d px of ink" % ink_h)


class Live:
    """A gallery running for input tests."""

    def __init__(self, extra=()):
        self.rec = os.path.join(TMP, "live.json")
        self.state = os.path.join(TMP, "live-state.json")
        for p in (self.rec, self.state):
            if os.path.exists(p):
                os.remove(p)
        self.p = subprocess.Popen([GALLERY, "--record", self.rec, "--state", self.state] + list(extra))
        deadline = time.time() + 60
        while not os.path.exists(self.state) and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)

    def read(self):
        return json.load(open(self.rec)), json.load(open(self.state))

    def settle(self):
        # Until no frame has been drawn for a while (frames are slow in sanitizer builds).
        last, since, deadline = -1, time.time(), time.time() + 15
        while time.time() < deadline:
            n = json.load(open(self.state))["frames"]
            if n != last:
                last, since = n, time.time()
            elif time.time() - since > 0.8:
                return
            time.sleep(0.1)

    def frames(self):
        return json.load(open(self.state))["frames"]

    def xdo(self, *args, frames=1):
        # Input wakes the window for at least one frame: wait for it before waiting for quiet, or a
        # busy machine can deliver the keys after the quiet spell was already seen. The deadline is
        # a hang guard only.
        before = self.frames()
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True)
        deadline = time.time() + 120
        while self.frames() < before + frames and time.time() < deadline:
            time.sleep(0.05)
        self.settle()

    def click(self, x, y):
        # A click is read over at least three frames: the press's, the release's (where a button
        # takes it) and the one the release asks for. A busy machine can hold the window between
        # them for longer than the quiet spell of settle.
        self.xdo("mousemove", int(x), int(y), "click", 1, frames=3)

    def close(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()


def input_checks():
    set_dpi(96)
    g = Live()
    try:
        rec, st = g.read()
        dev = find(rec, "iconButton", "Devices")[0]
        g.click(dev["x"] + 1, dev["y"] + 1)  # the square's corner lies outside the circle
        _, st = g.read()
        check(st["clicks"].get("devices", 0) == 0, "input: an icon button's corner is no click")
        g.click(*centre(dev))
        _, st = g.read()
        check(st["clicks"].get("devices", 0) == 1, "input: an icon button's centre clicks")
        fab = find(rec, "fab")[0]
        g.click(fab["x"] + 1, fab["y"] + 1)
        _, st = g.read()
        check(st["clicks"].get("fab", 0) == 1, "input: the floating button's corner clicks")
        mail = find(rec, "listRowClickable", "Mail")[0]
        chev = [c for c in find(rec, "chevron") if inside(c, mail)][0]
        g.click(*centre(chev))
        _, st = g.read()
        check(st["clicks"].get("row1", 0) == 1, "input: a row's chevron clicks the row")
        eye = find(rec, "eye")[-1]
        g.click(*centre(eye))
        rec, st = g.read()
        check(st["passShown"] and st["passUnchanged"], "input: the eye shows the password, text unchanged")
        g.click(*centre(find(rec, "eye")[-1]))
        _, st = g.read()
        check(not st["passShown"] and st["passUnchanged"], "input: the eye hides it again")
        box = find(rec, "box", "phone")[0]
        g.click(box["x"] + 3, box["y"] + 3)  # the padding
        rec, st = g.read()
        check(st["focused"]["name"], "input: a press on a box's padding focuses its editor")
        ed = find(rec, "editor", "phone")[0]
        strips = find(rec, "caretStrip")
        check(len(strips) == 1, "input: a focused editor with text shows the caret handle")
        if strips:
            s = strips[0]
            g.xdo("mousemove", s["x"] + s["w"] - 4, s["y"] + s["h"] // 2, "mousedown", 1)
            g.xdo("mousemove", ed["x"] + 1, s["y"] + s["h"] // 2)
            g.xdo("mouseup", 1)
            g.xdo("type", "Z")
            _, st = g.read()
            check(st["texts"]["name"] == "Zkitchen laptop",
                  "input: after a caret-handle drag typing lands at the caret (%r)" % st["texts"]["name"])
        # A button held still draws nothing (a window that keeps drawing burns a processor while
        # the user merely holds the mouse); the drag draws as the pointer moves, and after the
        # release the window goes quiet again.
        rec, _ = g.read()
        ed = find(rec, "editor", "phone")[0]
        y = ed["y"] + ed["h"] // 2
        for step, xdo in (("pressed", ("mousemove", ed["x"] + 2, y, "mousedown", 1)),
                          ("dragged", ("mousemove", ed["x"] + 40, y)),
                          ("released", ("mouseup", 1))):
            before = g.frames()
            g.xdo(*xdo)
            check(g.frames() > before, "held: the window draws what was %s" % step)
            time.sleep(0.5)
            n = g.frames()
            time.sleep(2)
            check(g.frames() == n, "held: %d frames in 2 s after the button was %s" % (g.frames() - n, step))
        # Settled, nothing is drawn.
        g.xdo("mousemove", 2, 2)
        _, a = g.read()
        time.sleep(10)
        _, b = g.read()
        check(a["frames"] == b["frames"], "idle: %d frames in 10 s settled" % (b["frames"] - a["frames"]))
    finally:
        g.close()
    g = Live(["--busy"])
    try:
        _, a = g.read()
        time.sleep(3)
        _, b = g.read()
        n = b["frames"] - a["frames"]
        check(3 <= n <= 3 * 35, "busy: %d frames in 3 s, the spinner's rate" % n)
    finally:
        g.close()


def focused(st):
    return [k for k, v in st["focused"].items() if v]


def keyboard_checks():
    """Tab order and keyboard scrolling in a window shorter than the page."""
    set_dpi(96)
    g = Live(["--height", "520"])
    try:
        rec, st = g.read()
        page = st["page"]
        check(page["content"] > page["view"] > 0, "keys: the short gallery scrolls (%s)" % page)
        # Tab and Shift+Tab walk the fields in the order they stand on the page, wrapping at the
        # ends; each step brings its field into view.
        check(not find(rec, "box", "at least 10 characters"), "tab: the first field starts out of view")
        g.xdo("key", "Tab")
        rec, st = g.read()
        check(focused(st) == ["master"] and find(rec, "box", "at least 10 characters"),
              "tab: with nothing focused, Tab focuses the first field and brings it into view (%s)" % focused(st))
        walk = []
        for _ in range(5):
            g.xdo("key", "Tab")
            _, st = g.read()
            walk.append(",".join(focused(st)))
        check(walk == ["user", "pass", "search", "notes", "name"], "tab: forward order %s" % walk)
        rec, st = g.read()
        ed = find(rec, "editor", "phone")
        view_top = min(e["y"] for e in find(rec, "scrollbar")) if find(rec, "scrollbar") else 0
        check(ed and ed[0]["y"] >= view_top and ed[0]["y"] + ed[0]["h"] <= view_top + st["page"]["view"]
              and st["page"]["offset"] > 0,
              "tab: the last field was scrolled into view (offset %d)" % st["page"]["offset"])
        g.xdo("key", "Tab")
        _, st = g.read()
        check(focused(st) == ["master"], "tab: wraps to the first field (%s)" % focused(st))
        g.xdo("key", "shift+Tab")
        _, st = g.read()
        check(focused(st) == ["name"], "tab: Shift+Tab wraps back to the last field (%s)" % focused(st))
        g.xdo("key", "shift+Tab")
        _, st = g.read()
        check(focused(st) == ["notes"], "tab: Shift+Tab steps back (%s)" % focused(st))
        # Typing right after a Tab lands in the field it reached, not the one it left.
        g.xdo("key", "shift+Tab", "type", "xyz")
        _, st = g.read()
        check(focused(st) == ["search"] and st["texts"]["search"] == "xyz" and
              st["texts"]["notes"] == "first line\nsecond line",
              "tab: typing after a Tab goes to the new field (%r, notes %r)" % (st["texts"]["search"], st["texts"]["notes"]))
        # A Tab out of the multi-line notes goes to the next field, inserting nothing.
        g.xdo("key", "Tab", "Tab")
        _, st = g.read()
        check(focused(st) == ["name"] and st["texts"]["notes"] == "first line\nsecond line",
              "tab: out of the notes to the next field (%s)" % focused(st))

        # Keyboard scrolling. A focused single-line field leaves Page Down to the page, keeps Home.
        off = st["page"]["offset"]
        g.xdo("key", "Home")
        _, st = g.read()
        check(st["page"]["offset"] == off, "keys: Home in a focused field does not scroll")
        g.xdo("key", "Page_Up")
        _, st = g.read()
        check(st["page"]["offset"] < off, "keys: Page Up scrolls while a one-line field has the focus")
        # With no editor focused: Home, End, Page Down and Page Up.
        g.click(2, st["height"] - 2)  # the footer's margin: takes the focus from the field
        _, st = g.read()
        check(focused(st) == [], "keys: a press beside every control leaves no field focused")
        g.xdo("key", "Home")
        _, st = g.read()
        view, content = st["page"]["view"], st["page"]["content"]
        check(st["page"]["offset"] == 0, "keys: Home goes to the top")
        g.xdo("key", "Next")
        _, st = g.read()
        step = st["page"]["offset"]
        check(view // 2 < step < view, "keys: Page Down scrolls nearly a page (%d of %d)" % (step, view))
        g.xdo("key", "End")
        _, st = g.read()
        check(st["page"]["offset"] == content - view, "keys: End goes to the bottom (%d)" % st["page"]["offset"])
        g.xdo("key", "Prior")
        _, st = g.read()
        check(st["page"]["offset"] == content - view - step, "keys: Page Up scrolls back a page")
        g.xdo("key", "End", "Next")
        _, st = g.read()
        check(st["page"]["offset"] == content - view, "keys: Page Down stops at the bottom")

        # The scroll bar: dragging the thumb scrolls in proportion; a press on the track brings the
        # thumb's middle under the pointer.
        g.xdo("key", "Home")
        rec, st = g.read()
        thumb = find(rec, "scrollThumb")[0]
        bar = find(rec, "scrollbar")[0]
        rng = bar["h"] - thumb["h"]
        x = bar["x"] + bar["w"] // 2
        g.xdo("mousemove", x, thumb["y"] + 5, "mousedown", 1)
        g.xdo("mousemove", x, thumb["y"] + 5 + 100)
        g.xdo("mouseup", 1)
        rec, st = g.read()
        want = round(100 * (content - view) / rng)
        check(abs(st["page"]["offset"] - want) <= 2,
              "scrollbar: a 100-px drag scrolls %d px (want %d)" % (st["page"]["offset"], want))
        t2 = find(rec, "scrollThumb")[0]
        check(abs(t2["y"] - (thumb["y"] + 100)) <= 1, "scrollbar: the thumb follows the pointer")
        y = bar["y"] + bar["h"] - thumb["h"] // 2 - 1
        g.click(x, y)
        rec, st = g.read()
        check(st["page"]["offset"] == content - view, "scrollbar: a press at the track's end scrolls to the bottom (%d)"
              % st["page"]["offset"])
        g.click(x, bar["y"] + 1)
        _, st = g.read()
        check(st["page"]["offset"] == 0, "scrollbar: a press at the track's top scrolls to the top")
        # The strip beside the thumb is no row: nothing else was clicked.
        check(sum(st["clicks"].values()) == 0, "scrollbar: its presses reach nothing else (%s)" % st["clicks"])
    finally:
        g.close()


def main():
    # No key autorepeat: under load xdotool can be descheduled between a key's press and release
    # for longer than the repeat delay, and the server would type the key again.
    subprocess.run(["xset", "r", "off"], check=True)
    only = os.environ.get("QF_GALLERY_ONLY")
    if only == "keys":
        keyboard_checks()
        print("%d failed" % len(failures))
        sys.exit(1 if failures else 0)
    for light in (False, True):
        for scale in (1, 2):
            static_checks(light, scale)
    input_checks()
    keyboard_checks()
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, len(failures)))
    sys.exit(1 if failures else 0)


main()
