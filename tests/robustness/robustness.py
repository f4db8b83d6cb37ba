#!/usr/bin/env python3
"""Drives the real program under Xvfb with xdotool, the way a restless user
would, and checks what reached the ports through the recording port library.

  robustness.py random --program P --portlog-dir D [--actions N] [--seed S]
  robustness.py nested --program P --portlog-dir D [--presses N]

random: a seeded mix of clicks, drags, keys and focus moves on every
control. nested: tone presses while long notes are sounding. Both end with
one short note on each of channels 1 to 5 and then require: the process
alive throughout, every message box closable, memory bounded, every port
access part of a whole register write, nesting within its bound, every
note ended and no channel left keyed on.
"""
import argparse
import os
import random
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xdesktop import BOX, Display, Failure, Program, register_writes  # noqa: E402

MAX_NESTING = 32

# Control geometry in the window's client area (pixels): left, top, width, height.
TONES = [(8, 8, 50, 20), (64, 8, 50, 20), (120, 8, 50, 20), (176, 8, 50, 20), (232, 8, 50, 20)]
LIST = (8, 56, 193, 17)
OKTAV = (8, 104, 193, 17)
KANAL = (8, 144, 193, 17)
EXIT = (144, 184, 50, 20)


class Session(Program):
    """An Xvfb display with the program running on it."""

    def __init__(self, program, portlog_dir):
        self.tmp = tempfile.TemporaryDirectory(prefix="klangvik-robust-")
        self.display = Display("800x600x24")
        super().__init__(self.display, program, self.tmp.name, {"LD_LIBRARY_PATH": portlog_dir})
        try:
            self.wait_window(30)
        except Failure:
            self.end()
            raise

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close_boxes(self):
        """Closes every open message box with its OK button; each must go."""
        closed = 0
        for _ in range(50):
            boxes = self.find(BOX)
            if not boxes:
                return closed
            box = boxes[0]
            self.display.key_to(box, "Return", check=False)
            deadline = time.monotonic() + 10
            while box in self.find(BOX):
                self.alive()
                if time.monotonic() > deadline:
                    raise Failure("a message box could not be closed")
                time.sleep(0.05)
            closed += 1
        raise Failure("message boxes kept opening")

    def wait_quiet(self, quiet_seconds, timeout):
        """Waits until no port access has come for quiet_seconds."""
        deadline = time.monotonic() + timeout
        last_size, last_change = -1, time.monotonic()
        while time.monotonic() < deadline:
            self.alive()
            self.close_boxes()
            size = os.path.getsize(self.log) if os.path.exists(self.log) else 0
            if size != last_size:
                last_size, last_change = size, time.monotonic()
            elif time.monotonic() - last_change >= quiet_seconds:
                return
            time.sleep(0.1)
        raise Failure("the notes did not end")

    def end(self):
        super().end()
        self.display.close()
        self.tmp.cleanup()


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def click_cmd(win, x, y, button=1):
    return ["mousemove", "--window", win, x, y, "click", button]


def random_action(rng, win):
    """One user action as xdotool words."""
    kind = rng.choices(
        ["tone", "list_click", "list_key", "wheel", "arrow", "track", "drag", "bar_key", "focus",
         "press"],
        weights=[24, 8, 10, 4, 14, 8, 6, 6, 8, 12])[0]
    if kind == "tone":
        x, y = centre(TONES[rng.randrange(5)])
        return click_cmd(win, x, y)
    if kind == "list_click":
        x, y = centre(LIST)
        return click_cmd(win, x + rng.randint(-80, 80), y)
    if kind == "list_key":
        x, y = centre(LIST)
        key = rng.choice(["Down", "Up", "Page_Down", "Page_Up", "Home", "End"])
        return click_cmd(win, x, y) + ["key", key]
    if kind == "wheel":
        x, y = centre(LIST)
        return ["mousemove", "--window", win, x, y, "click", rng.choice([4, 5])]
    bar = rng.choice([OKTAV, KANAL])
    bx, by, bw, bh = bar
    y = by + bh // 2
    if kind == "arrow":
        x = bx + 5 if rng.random() < 0.5 else bx + bw - 5
        return click_cmd(win, x, y)
    if kind == "track":
        return click_cmd(win, rng.randint(bx + 20, bx + bw - 20), y)
    if kind == "drag":
        x1, x2 = rng.randint(bx + 20, bx + bw - 20), rng.randint(bx, bx + bw)
        return ["mousemove", "--window", win, x1, y, "mousedown", 1,
                "mousemove", "--window", win, x2, y, "mouseup", 1]
    if kind == "bar_key":
        return click_cmd(win, rng.randint(bx + 20, bx + bw - 20), y) + [
            "key", rng.choice(["Right", "Left", "Home", "End", "Page_Up", "Page_Down"])]
    if kind == "focus":
        return ["key", rng.choice(["Tab", "shift+Tab"])]
    # A tone pressed from the keyboard: a press on the button that is
    # released off it gives the focus without a click, so the key never
    # reaches the exit button, wherever Tab had moved the focus.
    x, y = centre(TONES[rng.randrange(5)])
    return ["mousemove", "--window", win, x, y, "mousedown", 1,
            "mousemove", "--window", win, x, 100, "mouseup", 1,
            "key", rng.choice(["space", "Return", "KP_Enter"])]


def check_ports(lines):
    """Whole 43-access writes, nesting within its bound, every note ended,
    no channel keyed on at the end."""
    if not lines:
        raise Failure("no port access was recorded")
    regs = {}
    depth = deepest = key_ons = key_offs = 0
    for n, (reg, value) in enumerate(register_writes(lines)):
        regs[reg] = value
        if n >= 292 and 0xAF <= reg <= 0xB8:
            if value & 0x20:
                key_ons += 1
                depth += 1
                deepest = max(deepest, depth)
            else:
                key_offs += 1
                depth -= 1
    if deepest > MAX_NESTING:
        raise Failure(f"notes nested {deepest} deep, beyond {MAX_NESTING}")
    if key_ons != key_offs:
        raise Failure(f"{key_ons} notes keyed on but {key_offs} keyed off")
    on = [hex(r) for r in range(0xB0, 0xB9) if regs.get(r, 0) & 0x20]
    if on:
        raise Failure(f"channels left keyed on: {on}")
    return key_ons, deepest


def closing_step(session):
    """One short note (0.1 s) on each of channels 1 to 5 in turn."""
    win = session.window
    session.wait_quiet(6, 600)
    x, y = centre(LIST)
    bx, by, bw, bh = KANAL
    ky = by + bh // 2
    cmd = ["windowfocus", "--sync", win] + click_cmd(win, x, y) + ["key", "Home", "key", "Down"]
    for _ in range(6):
        cmd += click_cmd(win, bx + 5, ky)
    session.xdo(*cmd)
    for channel in range(1, 6):
        before = len(session.writes())
        tx, tyy = centre(TONES[1])
        session.xdo(*click_cmd(win, bx + bw - 5, ky), *click_cmd(win, tx, tyy))
        session.wait_quiet(0.6, 60)
        regs = [reg for reg, _ in session.writes()[before:]]
        if 0xB0 + channel - 1 not in regs:
            raise Failure(f"the closing note on channel {channel} was not played: {regs}")


def run_random(args, seed):
    rng = random.Random(seed)
    s = Session(args.program, args.portlog_dir)
    try:
        s.wait_quiet(0.5, 30)
        rss = []
        batch = 25
        done = 0
        while done < args.actions:
            cmd = []
            for _ in range(min(batch, args.actions - done)):
                cmd += random_action(rng, s.window)
            s.xdo(*cmd, check=False)
            done += batch
            s.alive()
            s.close_boxes()
            rss.append(s.rss_kib())
            # Notes may stack; let them drain now and then so the run ends.
            if done % 1000 == 0:
                s.wait_quiet(6, 600)
        closing_step(s)
        s.alive()
        notes, deepest = check_ports(s.accesses())
        warm = rss[len(rss) // 10] if rss else 0
        peak = max(rss) if rss else 0
        if peak - warm > 64 * 1024:
            raise Failure(f"memory grew from {warm} KiB to {peak} KiB")
        print(f"random run: seed {seed}, {args.actions} actions, {notes} notes, nesting up to "
              f"{deepest}, RSS {warm}..{peak} KiB: passed")
    finally:
        s.end()


def run_nested(args):
    s = Session(args.program, args.portlog_dir)
    win = s.window
    try:
        s.wait_quiet(0.5, 30)
        # The longest time (4.9 s), channel 1.
        x, y = centre(LIST)
        bx, by, bw, bh = KANAL
        ky = by + bh // 2
        s.xdo(*click_cmd(win, x, y), "key", "End", *click_cmd(win, bx + 5, ky),
              *click_cmd(win, bx + bw - 5, ky))
        pressed = 0
        rng = random.Random(1)
        while pressed < args.presses:
            cmd = []
            for _ in range(50):
                cmd += click_cmd(win, *centre(TONES[rng.randrange(5)]))
            s.xdo(*cmd)
            pressed += 50
            s.alive()
            s.close_boxes()
        s.wait_quiet(6, 900)
        closing_step(s)
        notes, deepest = check_ports(s.accesses())
        if deepest != MAX_NESTING:
            raise Failure(f"expected the presses to reach the nesting bound, got {deepest}")
        print(f"nested run: {args.presses} presses, {notes} notes, nesting up to {deepest}: "
              "passed")
    finally:
        s.end()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("mode", choices=["random", "nested"])
    p.add_argument("--program", required=True)
    p.add_argument("--portlog-dir", required=True)
    p.add_argument("--actions", type=int, default=10000)
    p.add_argument("--presses", type=int, default=1000)
    p.add_argument("--seed", type=int)
    args = p.parse_args()
    if args.mode == "random":
        seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    else:
        seed = "n/a"
    try:
        run_random(args, seed) if args.mode == "random" else run_nested(args)
    except Failure as e:
        # Every failure, the shared session's too, names how to replay it.
        print(f"FAILED: {e} (seed {seed}; replay with --seed {seed})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
