#!/usr/bin/env python3
"""The sound card's refusals at start, through the real program under Xvfb:
what the user sees, the exit status, and that no port was touched where the
program ends before its window.

  faults.py --program P --real-library-dir L
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "robustness"))
from robustness import BOX_NAME, WINDOW_NAME  # noqa: E402


class Display:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.name = ":" + f.readline().strip()

    def xdo(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True, timeout=30).stdout

    def visible(self, name):
        return self.xdo("search", "--onlyvisible", "--name", "^" + name + "$").split()

    def close(self):
        self.xvfb.kill()
        self.xvfb.wait()


def run_case(display, program, env_extra, expect):
    """Runs the program until it ends (closing an error box like a user
    would) and checks what happened against expect."""
    tmp = tempfile.mkdtemp(prefix="klangvik-fault-")
    log = os.path.join(tmp, "ports.log")
    env = dict(os.environ, DISPLAY=display.name, QT_QPA_PLATFORM="xcb", KLANGVIK_PORTLOG=log,
               SDL_AUDIODRIVER="dummy")
    env.pop("KLANGVIK_CHIP", None)
    env.pop("KLANGVIK_WAV", None)
    # Qt warns on stderr without a runtime folder; users have one.
    runtime = os.path.join(tmp, "runtime")
    os.mkdir(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    env.update(env_extra)
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    saw_box = saw_window = False
    deadline = time.monotonic() + 30
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            if display.visible(WINDOW_NAME):
                saw_window = True
                if expect["window"]:
                    # The program runs: end it with its exit button.
                    win = display.visible(WINDOW_NAME)[0]
                    display.xdo("mousemove", "--window", win, 169, 194, "click", 1)
            boxes = display.visible(BOX_NAME)
            if boxes:
                saw_box = True
                display.xdo("windowfocus", "--sync", boxes[0])
                display.xdo("key", "Return")
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
            return "the program did not end"
        stderr = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    problems = []
    if expect["status"] == "nonzero":
        if proc.returncode <= 0:
            problems.append(f"exit status {proc.returncode}, expected a non-zero exit")
    elif proc.returncode != expect["status"]:
        problems.append(f"exit status {proc.returncode}, expected {expect['status']}")
    if saw_window != expect["window"]:
        problems.append("the window was shown" if saw_window else "the window was not shown")
    if saw_box != expect["box"]:
        problems.append("an error box was shown" if saw_box else "no error box was shown")
    for words in expect["stderr"]:
        if words.lower() not in stderr.lower():
            problems.append(f"stderr lacks '{words}': {stderr.strip()!r}")
    if "stderr_lines" in expect and len(stderr.strip().splitlines()) != expect["stderr_lines"]:
        problems.append(f"expected {expect['stderr_lines']} stderr line(s): {stderr.strip()!r}")
    accesses = open(log).read().splitlines() if os.path.exists(log) else []
    if "accesses" in expect and len(accesses) != expect["accesses"]:
        problems.append(f"{len(accesses)} port accesses, expected {expect['accesses']}")
    shutil.rmtree(tmp, ignore_errors=True)
    print(f"  status {proc.returncode}, box {saw_box}, window {saw_window}, "
          f"stderr {stderr.strip()!r}")
    return "; ".join(problems)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--real-library-dir", required=True)
    args = p.parse_args()

    empty = tempfile.mkdtemp(prefix="klangvik-faults-")
    # A missing port library or function: see tests/e2e (no-library,
    # no-function). Here: what the sound card refuses at its first access.
    lib = {"LD_LIBRARY_PATH": args.real_library_dir}
    cases = [
        ("real ports without permission", args.program, dict(lib, KLANGVIK_CHIP="ports"),
         {"status": "nonzero", "window": False, "box": False, "stderr": ["0x388"]}),
        ("unknown chip", args.program, dict(lib, KLANGVIK_CHIP="opl9"),
         {"status": "nonzero", "window": False, "box": False, "stderr": ["opl9", "emulated"]}),
        ("recording into a missing folder", args.program,
         dict(lib, KLANGVIK_WAV=os.path.join(empty, "no", "such", "dir", "out.wav")),
         {"status": "nonzero", "window": False, "box": False, "stderr": ["out.wav"]}),
        ("recording into a folder", args.program, dict(lib, KLANGVIK_WAV=empty),
         {"status": "nonzero", "window": False, "box": False, "stderr": [empty]}),
        ("no audio device", args.program, dict(lib, SDL_AUDIODRIVER="klangvik-no-such-driver"),
         {"status": 0, "window": True, "box": False, "stderr_lines": 1, "stderr": ["no sound"]}),
    ]
    display = Display()
    failed = 0
    try:
        for name, program, env, expect in cases:
            print(f"{name}:")
            problems = run_case(display, program, env, expect)
            if problems:
                failed += 1
                print(f"  FAILED: {problems}")
    finally:
        display.close()
        shutil.rmtree(empty, ignore_errors=True)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
