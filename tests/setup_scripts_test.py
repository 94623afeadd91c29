#!/usr/bin/env python3
"""scripts/run installs only what building and running QuillFort needs; the test-only tools and the
npm packages come with scripts/setup --test, which scripts/test runs. Each script runs from a copy of
the checkout's scripts with stand-ins for dpkg-query, apt-get, npm and cmake on PATH that record
their calls, so nothing is installed or built.

usage: setup_scripts_test.py SOURCE_DIR
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SRC = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def checkout(root):
    """A checkout with the scripts, DuckDB already unpacked and a configured release tree."""
    os.makedirs(os.path.join(root, "scripts"))
    for s in ("setup", "run", "test"):
        shutil.copy(os.path.join(SRC, "scripts", s), os.path.join(root, "scripts", s))
    text = open(os.path.join(SRC, "scripts", "setup")).read()
    lib = re.search(r'^duck_lib_sri="([^"]+)"', text, re.M).group(1)
    src = re.search(r'^duck_src_sri="([^"]+)"', text, re.M).group(1)
    duck = os.path.join(root, ".duckdb")
    os.makedirs(os.path.join(duck, "lib"))
    os.makedirs(os.path.join(duck, "include"))
    for f in ("lib/libduckdb.so", "include/duckdb.hpp", ("installed-%s-%s" % (lib, src)).replace("/", "_")):
        open(os.path.join(duck, f), "w").close()
    build = os.path.join(root, "build", "release")
    os.makedirs(os.path.join(build, "cmd", "quillfort"))
    open(os.path.join(build, "build.ninja"), "w").close()
    tool(os.path.join(build, "cmd", "quillfort", "quillfort"), 'echo "quillfort ran $*"\n')


def run(root, bin_dir, log, args, missing=""):
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], CALLS=log, MISSING=missing)
    open(log, "w").close()
    p = subprocess.run(args, cwd=root, env=env, capture_output=True, text=True, timeout=120)
    return p, open(log).read()


def main():
    tmp = tempfile.mkdtemp(prefix="qf-setup-")
    try:
        root = os.path.join(tmp, "checkout")
        checkout(root)
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        log = os.path.join(tmp, "calls")
        # Installed unless named in $MISSING.
        tool(os.path.join(bin_dir, "dpkg-query"),
             'pkg="$(eval echo \\${$#})"\n'
             'case " $MISSING " in *" $pkg "*) exit 1 ;; esac\n'
             "echo 'install ok installed'\n")
        for name in ("apt-get", "npm", "sudo", "systemctl"):
            tool(os.path.join(bin_dir, name), 'echo "%s $*" >> "$CALLS"\nexit 1\n' % name)
        tool(os.path.join(bin_dir, "cmake"), 'echo "cmake $*" >> "$CALLS"\n')

        p, calls = run(root, bin_dir, log, ["scripts/setup"])
        check(p.returncode == 0 and "npm" not in calls, f"setup alone runs no npm ({p.returncode}: {calls!r})")
        p, calls = run(root, bin_dir, log, ["scripts/setup"], missing="xdotool chromium coturn wrk")
        check(p.returncode == 0 and "apt-get" not in calls,
              f"setup alone installs none of the tests' tools ({p.returncode}: {calls!r}, {p.stderr!r})")
        p, calls = run(root, bin_dir, log, ["scripts/run", "--flag"])
        check(p.returncode == 0 and "quillfort ran --flag" in p.stdout, f"run starts the program ({p.stderr!r})")
        check("npm" not in calls and "apt-get" not in calls, f"run installs no test package ({calls!r})")
        check("--target quillfort" in calls, f"run builds the program alone ({calls!r})")
        p, calls = run(root, bin_dir, log, ["scripts/setup", "--test"])
        check(p.returncode != 0 and "npm pack" in calls and "azurite@" in calls,
              f"setup --test installs the tests' npm packages ({p.returncode}: {calls!r})")
        p, calls = run(root, bin_dir, log, ["scripts/setup", "--bogus"])
        check(p.returncode != 0 and "unknown argument --bogus" in p.stderr, f"an unknown argument is refused")
        check("scripts/setup --test" in open(os.path.join(SRC, "scripts", "test")).read(),
              "scripts/test sets up with the tests' packages")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed", flush=True)
        sys.exit(1)
    print("PASS", flush=True)


main()
