"""Runs the HTTP API examples of the README against a fresh node, so the README stays true.

Usage: readme_examples.py README BRELMONT DUCKDB_DIR

The examples are the ```sh block that sets UI=...; every curl line of it runs through the shell
with UI pointing at a node started by `brelmont ui` in an empty directory, and its answer must
match the "# ..." line under it, where "..." stands for any text."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def examples(readme):
    text = open(readme).read()
    blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
    block = next((b for b in blocks if re.search(r"^UI=", b, re.M)), None)
    if block is None:
        sys.exit("FAIL the README has no ```sh block that sets UI")
    pairs, command = [], None
    for line in block.splitlines():
        if line.startswith("curl "):
            command = line
        elif line.startswith("# ") and command is not None:
            pairs.append((command, line[2:]))
            command = None
    return pairs


def pattern(expected):
    return "^" + ".*".join(re.escape(part) for part in expected.split("...")) + "$"


def main():
    readme, brelmont, duckdb_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    pairs = examples(readme)
    check(len(pairs) >= 4, f"the README shows {len(pairs)} examples with their answers")
    lib = tempfile.mkdtemp(prefix="qf-readme-")
    env = dict(os.environ, PATH=duckdb_dir + os.pathsep + os.environ.get("PATH", ""))
    node = subprocess.Popen([brelmont, "ui", "--port", "0"], cwd=lib, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        ui, deadline = None, time.time() + 60
        while ui is None and time.time() < deadline:
            line = node.stdout.readline()
            if not line:
                break
            # The address as printed, its "/" included: the README's "$UI/api/..." is used as written.
            m = re.search(r"ui: (http://127\.0\.0\.1:\d+/)", line)
            if m:
                ui = m.group(1)
        # The node's log keeps coming: read it, or a full pipe would stall the node.
        threading.Thread(target=lambda: [None for _ in node.stdout], daemon=True).start()
        check(ui is not None, "brelmont ui printed the console's address")
        if ui is None:
            return
        for command, expected in pairs:
            got = subprocess.run(["sh", "-c", command], env=dict(env, UI=ui), capture_output=True, text=True,
                                 timeout=120)
            answer = got.stdout.strip()
            check(got.returncode == 0 and re.match(pattern(expected), answer, re.S) is not None,
                  f"{command[:70]}...\n     expected {expected}\n     got      {answer} {got.stderr.strip()}")
    finally:
        node.terminate()
        try:
            node.wait(20)
        except subprocess.TimeoutExpired:
            node.kill()
        shutil.rmtree(lib, ignore_errors=True)


main()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
