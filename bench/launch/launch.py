#!/usr/bin/env python3
"""Launch of the desktop application under Xvfb, against an empty window of the same toolkit and GL
(the anchor of the first frame) and the vault's own Unlock (the floor of the unlocked list).

usage: launch.py BUILD_DIR [RUNS]   (root: a network namespace of its own; BUILD_DIR a Release build
                                     with quillfort_window_device, quillfort_launch_empty and
                                     quillfort_launch_floor)

One library with 1,000 logins under the vault's default key-derivation cost. Each run, the anchor
and the window alternating which goes first:
  - the anchor: quillfort_launch_empty, launch to its first frame;
  - the window: quillfort_window_device over the same library, its fonts' bake kept from an earlier
    start (as every start after the first finds it); launch to first frame, and launch to the first
    frame of the unlocked list listing all logins, the password typed by xdotool at the unlock
    screen's first frame; the time the typing took is subtracted;
  - the window's first start: the same with the kept bake removed first (launch to first frame);
  - the floor: quillfort_launch_floor unlock (opening the library, then Unlock: Argon2id and the
    refresh of the 1,000 logins), no window.
The ratios are taken in each run (the window against the anchor measured next to it), then their
median.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DEVICE = os.path.join(BUILD, "cmd/quillfort/quillfort_window_device")
EMPTY = os.path.join(BUILD, "bench/launch/quillfort_launch_empty")
FLOOR = os.path.join(BUILD, "bench/launch/quillfort_launch_floor")
PW = "correct horse battery staple"
N = 1000
NS = f"qflaunch{os.getpid()}"


def in_ns(*args):
    return ["ip", "netns", "exec", NS] + list(args)


def read(rec):
    try:
        return json.load(open(rec)), json.load(open(rec + ".state"))
    except (OSError, ValueError):
        return None, None


def until(pred, rec, secs=120):
    deadline = time.time() + secs
    while time.time() < deadline:
        r, s = read(rec)
        if s is not None and pred(r, s):
            return time.perf_counter(), r, s
        time.sleep(0.002)
    raise RuntimeError("timed out; state " + str(read(rec)[1]))


def timing_of(errf):
    errf.seek(0)
    line = next((l for l in errf.read().splitlines() if l.startswith("timing ")), "")
    return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}


def first_frame(display, args, state):
    """Launch to the first frame of a program that writes {"frames": n} to `state` after each frame."""
    work = tempfile.mkdtemp(prefix="qf-launch-")
    env = dict(os.environ, DISPLAY=display)
    errf = open(os.path.join(work, "stderr"), "w+")
    t0 = time.perf_counter()
    p = subprocess.Popen(in_ns(*args), env=env, stderr=errf)
    try:
        deadline = time.time() + 120
        while True:
            try:
                if json.load(open(state))["frames"] >= 1:
                    break
            except (OSError, ValueError):
                pass
            if time.time() > deadline:
                raise RuntimeError("no first frame from " + args[0])
            time.sleep(0.002)
        return (time.perf_counter() - t0) * 1000, None
    finally:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        tm = timing_of(errf)
        errf.close()
        shutil.rmtree(work, ignore_errors=True)
        first_frame.timing = tm


def empty_window(display):
    work = tempfile.mkdtemp(prefix="qf-launch-empty-")
    try:
        ms, _ = first_frame(display, [EMPTY, os.path.join(work, "state")], os.path.join(work, "state"))
        return ms, first_frame.timing
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cold_window(display, home):
    """The first start: no kept bake of the fonts."""
    shutil.rmtree(os.path.join(home, "cache"), ignore_errors=True)
    work = tempfile.mkdtemp(prefix="qf-launch-cold-")
    try:
        rec = os.path.join(work, "record.json")
        ms, _ = first_frame(display, [DEVICE, "--home", home, "--record", rec, "--timing"], rec + ".state")
        return ms, first_frame.timing
    finally:
        shutil.rmtree(work, ignore_errors=True)


def one_window(display, home):
    work = tempfile.mkdtemp(prefix="qf-launch-")
    rec = os.path.join(work, "record.json")
    env = dict(os.environ, DISPLAY=display)
    t0 = time.perf_counter()
    errf = open(os.path.join(work, "stderr"), "w+")
    p = subprocess.Popen(in_ns(DEVICE, "--home", home, "--record", rec, "--timing"), env=env, stderr=errf)
    try:
        t_first, _, _ = until(lambda r, s: s["frames"] >= 1, rec)
        t_lock, r, s = until(lambda r, s: s["screen"] == 5, rec)
        # The input: focus, a click in the password field, the password and Enter.
        t_in = time.perf_counter()
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "QuillFort"], env=env,
                             capture_output=True, text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, check=True)
        box = next(e for e in r if e["kind"] == "box")
        n0 = s["frames"]
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(box["x"] + 20), str(box["y"] + box["h"] // 2),
                        "mousedown", "1"], env=env, check=True)
        until(lambda r, s: s["frames"] > n0, rec)
        subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
        until(lambda r, s: s["frames"] > n0 + 1, rec)
        subprocess.run(["xdotool", "type", "--delay", "1", PW], env=env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        typing = time.perf_counter() - t_in
        t_list, r, s = until(lambda r, s: s["screen"] == 6 and any(e["label"] == f"{N} LOGINS" for e in r), rec)
        w = {"first": (t_first - t0) * 1000, "locked": (t_lock - t0) * 1000, "typing": typing * 1000,
             "list": (t_list - t0 - typing) * 1000, "unlock_to_list": (t_list - t_in - typing) * 1000}
    finally:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        tm = timing_of(errf)
        errf.close()
        shutil.rmtree(work, ignore_errors=True)
    return w, tm


def main():
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(in_ns("ip", "link", "set", "lo", "up"), check=True)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, text=True)
    display = ":" + xvfb.stdout.readline().strip()
    home = tempfile.mkdtemp(prefix="qf-launch-home-")
    try:
        t = time.perf_counter()
        subprocess.run(in_ns(FLOOR, "make", home, str(N), PW), check=True)
        print(f"library of {N} logins made in {time.perf_counter() - t:.1f} s", flush=True)
        cold_window(display, home)  # the bake that later starts find
        floors, wins, timings, empties, etimings, colds, ctimings = [], [], [], [], [], [], []
        for i in range(RUNS):
            if i % 2 == 0:
                e, et = empty_window(display)
                w, tm = one_window(display, home)
            else:
                w, tm = one_window(display, home)
                e, et = empty_window(display)
            empties.append(e)
            etimings.append(et)
            wins.append(w)
            timings.append(tm)
            c, ct = cold_window(display, home)
            colds.append(c)
            ctimings.append(ct)
            out = subprocess.run(in_ns(FLOOR, "unlock", home, PW), check=True, capture_output=True,
                                 text=True).stdout
            f = dict(kv.split("=") for kv in out.split())
            floors.append({k: float(v) for k, v in f.items()})
            print(f"run {i + 1}: empty {e:.0f} ({et}) window {({k: round(v) for k, v in w.items()})} "
                  f"in-process {tm} first start {c:.0f} ({ct}) floor {floors[-1]}", flush=True)

        def med(rows, k):
            return statistics.median(r[k] for r in rows)

        ratio = statistics.median(w["first"] / e for w, e in zip(wins, empties))
        cold_ratio = statistics.median(c / e for c, e in zip(colds, empties))
        print("\nmedians over %d runs (ms)" % RUNS)
        print(f"  anchor: empty window to its first frame {statistics.median(empties):.0f} (from main: window open "
              f"{med(etimings, 'window'):.0f}, first frame {med(etimings, 'frame1'):.0f})")
        print(f"  window: launch to first frame {med(wins, 'first'):.0f} = {ratio:.2f}x the anchor (median of the "
              f"runs' ratios); first start (fonts baked) {statistics.median(colds):.0f} = {cold_ratio:.2f}x")
        print(f"  window: to the unlock screen {med(wins, 'locked'):.0f}, to the unlocked list {med(wins, 'list'):.0f} "
              f"(typing {med(wins, 'typing'):.0f} subtracted; Enter to list {med(wins, 'unlock_to_list'):.0f})")
        print(f"  in the process (from main): window open {med(timings, 'window'):.0f}, app made "
              f"{med(timings, 'app'):.0f}, fonts built {med(timings, 'fonts'):.0f}, first frame "
              f"{med(timings, 'frame1'):.0f}; first start: fonts built {med(ctimings, 'fonts'):.0f}, first frame "
              f"{med(ctimings, 'frame1'):.0f}")
        print(f"  floor: open the library {med(floors, 'open'):.0f}, Unlock {med(floors, 'unlock'):.0f}, "
              f"together {med(floors, 'open') + med(floors, 'unlock'):.0f}")
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["ip", "netns", "del", NS])
        shutil.rmtree(home, ignore_errors=True)


main()
