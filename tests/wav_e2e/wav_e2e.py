#!/usr/bin/env python3
"""The real program as a user runs it, under Xvfb and driven by xdotool,
with the emulated chip recording to a WAV file; the recording is then
checked by wav_note_check for each played note's pitch and length.

  wav_e2e.py --program P --check C [--keep-wav PATH] [--library-dir D]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xdesktop  # noqa: E402
from xdesktop import BOX, WINDOW, Display, Failure  # noqa: E402

# Control geometry in the window's client area (pixels): left, top, width, height.
TONES = [(8, 8, 50, 20), (64, 8, 50, 20), (120, 8, 50, 20), (176, 8, 50, 20), (232, 8, 50, 20)]
LIST = (8, 56, 193, 17)
OKTAV = (8, 104, 193, 17)
KANAL = (8, 144, 193, 17)
EXIT = (144, 184, 50, 20)

# What the tone buttons store.
FNUM = {1: 514, 2: 577, 3: 611, 4: 647, 5: 686}


def centre(rect):
    return rect[0] + rect[2] // 2, rect[1] + rect[3] // 2


def left_arrow(bar):
    return bar[0] + 5, bar[1] + bar[3] // 2


def right_arrow(bar):
    return bar[0] + bar[2] - 5, bar[1] + bar[3] // 2


class Program(xdesktop.Program):
    """The program on the display, recording the chip to `wav`."""

    def __init__(self, display, program, wav, tmp, library_dir):
        env = {"KLANGVIK_WAV": wav}
        # The build's own port library, through the program's RUNPATH unless
        # told where (ASan's dlopen interceptor loses the caller's RUNPATH).
        if library_dir:
            env["LD_LIBRARY_PATH"] = library_dir
        super().__init__(display, program, tmp, env, cwd=tmp)

    def no_message_box(self):
        if self.find(BOX):
            raise Failure("the program showed a message box: a choice was not taken")


def play(prog, entry, kanal_clicks, oktav_clicks, tone):
    """Chooses the entry-th time (1-based) from the keyboard, moves the bars
    by arrow clicks (+n right, -n left) and presses the tone button; returns
    once the press has been handled, i.e. the note is over."""
    prog.click(centre(LIST))
    prog.keys("Home", *["Down"] * (entry - 1))
    for bar, clicks in ((KANAL, kanal_clicks), (OKTAV, oktav_clicks)):
        point = right_arrow(bar) if clicks > 0 else left_arrow(bar)
        for _ in range(abs(clicks)):
            prog.click(point)
    prog.no_message_box()
    prog.click(centre(TONES[tone - 1]))
    # The note's busy wait holds the event loop; a search on the window
    # answers again only once it is over (plus a margin for the release).
    time.sleep((entry - 1) / 10 + 0.3)
    prog.find(WINDOW)
    prog.no_message_box()
    prog.alive()


def check_header(path):
    """The exit button ends the process at once, possibly while the card's
    writer is between a block's samples and the header that counts them:
    the header must then still describe a whole file, all but that last
    block. A header left behind by more than a block (one never rewritten
    until the file is closed) or counting more than the file holds fails."""
    try:
        with wave.open(path) as w:
            params = w.getparams()
            data = w.readframes(params.nframes)
    except (OSError, EOFError, wave.Error) as e:
        raise Failure(f"the recording is not a readable WAV file: {e}") from None
    if (params.nchannels, params.sampwidth, params.framerate) != (1, 2, 48000):
        raise Failure(f"the recording is not 16-bit mono 48 kHz: {params}")
    with open(path, "rb") as f:
        head = f.read(44)
    riff = int.from_bytes(head[4:8], "little")
    size = os.path.getsize(path)
    after = size - 44 - len(data)
    if len(data) != 2 * params.nframes or riff != 36 + len(data):
        raise Failure(f"the header's {params.nframes} frames (RIFF size {riff}) do not "
                      f"match the {size}-byte file")
    # The writer renders every 5 ms; a quarter second is a block of a
    # writer held up far longer than that.
    if after % 2 or not 0 <= after <= 2 * 48000 // 4:
        raise Failure(f"the header's {params.nframes} frames leave {after} bytes of the "
                      f"{size}-byte file after them")
    print(f"ok: a valid 16-bit mono 48 kHz WAV, {params.nframes} frames, "
          f"{after // 2} frames of a last block after them")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--keep-wav")
    parser.add_argument("--library-dir")
    args = parser.parse_args()
    program = os.path.abspath(args.program)  # the program runs in a directory of its own
    tmp = tempfile.mkdtemp(prefix="klangvik-wav-e2e-")
    wav = os.path.join(tmp, "out.wav")
    display = None
    prog = None
    notes = []
    try:
        display = Display()
        prog = Program(display, program, wav, tmp, args.library_dir)
        prog.wait_window(60)
        # 6th entry (0.5 s), Kanal 1 -> 2, Oktav 0 -> 4, Ton3.
        play(prog, entry=6, kanal_clicks=1, oktav_clicks=4, tone=3)
        notes.append((FNUM[3], 4, 500))
        # 9th entry (0.8 s), Kanal 2 -> 4, Oktav 4 -> 2, Ton5.
        play(prog, entry=9, kanal_clicks=2, oktav_clicks=-2, tone=5)
        notes.append((FNUM[5], 2, 800))
        prog.click(centre(EXIT))
        status = prog.wait_exit(30)
        if status != 0:
            raise Failure(f"the exit button ended the program with status {status}; "
                          f"stderr: {prog.stderr().strip()[-2000:]}")
        print("ok: the exit button ended the program with status 0")
        check_header(wav)
        if args.keep_wav:
            shutil.copyfile(wav, args.keep_wav)
        cmd = [args.check, wav] + [str(v) for note in notes for v in note]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr)
        if r.returncode != 0:
            raise Failure(f"the recording does not hold the notes played (status {r.returncode})")
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if prog:
            prog.end()
        if display:
            display.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
