"""Killing the process at any moment never leaves a snapshot that cannot be
loaded or that holds a graph no snapshot call finished.

A child process (crash_child.py) grows the graph and snapshots it in a loop
and is killed with SIGKILL at a random moment; the next child, started in the
same directory, restores from both files and from the JSON file alone and
reports the state it found. Each of these must be the state of the last
snapshot that returned before the kill, or of a snapshot that was under way
after it (its files may already have been renamed into place). Both files are
written in full before either is renamed, binary first, so the binary file
holds the last snapshot that reached the disk and the JSON file that one or
the one before it, never an older one.

ZELK_CRASH_KILLS sets the number of kills (200 by default, 100 under the
sanitizers, whose slower start-up makes each kill dearer).
"""

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CHILD = HERE / "crash_child.py"
SANITIZED = os.environ.get("ZELK_SANITIZED") == "1"
KILLS = int(os.environ.get("ZELK_CRASH_KILLS", "100" if SANITIZED else "200"))


def start_child(workdir, arg, out_path):
    out = open(out_path, "w")
    err = open(str(out_path) + ".err", "w")
    proc = subprocess.Popen([sys.executable, str(CHILD), arg], cwd=workdir, stdout=out, stderr=err,
                            env=dict(os.environ))
    out.close()
    err.close()
    return proc


def read_lines(path):
    text = Path(path).read_text()
    # The last line may be cut short by the kill; only whole lines count.
    return [line.split() for line in text.splitlines(keepends=True) if line.endswith("\n")]


def wait_for_line(path, proc, word, deadline):
    while time.monotonic() < deadline:
        if any(parts and parts[0] == word for parts in read_lines(path)):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.002)
    return False


def test_snapshots_survive_sigkill_at_random_moments(tmp_path):
    rng = random.Random(int(os.environ.get("ZELK_CRASH_SEED", "20240611")))
    workdir = tmp_path / "arena"
    workdir.mkdir()

    init_out = tmp_path / "init.out"
    proc = start_child(workdir, "init", init_out)
    assert proc.wait(timeout=60) == 0, Path(str(init_out) + ".err").read_text()
    last_done = read_lines(init_out)[-1][1]
    pending = []  # digests of snapshots begun after last_done that did not return
    outcomes = {"kills": 0, "loaded_pending": 0, "killed_in_snapshot": 0, "json_one_behind": 0}

    # One start more than kills: each start checks what the previous kill left.
    for kill in range(KILLS + 1):
        out_path = tmp_path / f"run{kill % 2}.out"
        proc = start_child(workdir, str(rng.randrange(2**32)), out_path)
        try:
            started = wait_for_line(out_path, proc, "LOADED", time.monotonic() + 120)
            if started:
                time.sleep(rng.uniform(0.0, 0.12))
            proc.send_signal(signal.SIGKILL)
            rc = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lines = read_lines(out_path)
        err = Path(str(out_path) + ".err").read_text()
        assert started and rc == -signal.SIGKILL, f"child ended by itself ({rc}) at kill {kill}:\n{err}"
        allowed = {last_done, *pending}
        json_line, loaded_line = lines[0], lines[1]
        assert json_line[0] == "JSON" and json_line[2] == "Arena_hydrated_from_JSON_fallback_disk"
        assert loaded_line[0] == "LOADED" and loaded_line[2] == "Arena_loaded_from_binary_disk", loaded_line
        assert json_line[1] in allowed, f"JSON snapshot holds an unfinished state at kill {kill}"
        assert loaded_line[1] in allowed, f"binary snapshot holds an unfinished state at kill {kill}"
        # The snapshots that reached the disk, in order: a snapshot the kill
        # cut short before its binary file was renamed is not among them.
        if pending and loaded_line[1] != pending[-1]:
            pending.pop()
        on_disk = [last_done, *pending]
        assert loaded_line[1] == on_disk[-1], f"binary snapshot is not the newest on disk at kill {kill}"
        assert json_line[1] in on_disk[-2:], f"JSON snapshot more than one snapshot behind at kill {kill}"
        if json_line[1] != loaded_line[1]:
            outcomes["json_one_behind"] += 1
        if kill > 0:
            outcomes["kills"] += 1
        if loaded_line[1] != last_done:
            outcomes["loaded_pending"] += 1

        for word, d in (parts[:2] for parts in lines[2:]):
            if word == "PENDING":
                pending.append(d)
            else:
                assert word == "DONE" and pending and pending[-1] == d
                last_done, pending = d, []
        if lines[-1][0] == "PENDING":
            outcomes["killed_in_snapshot"] += 1

    # The figures of a run, for the record (pytest -s shows them).
    print(f"crash consistency: {outcomes}")
    assert outcomes["kills"] == KILLS
    # The kills are meant to hit snapshots in progress; a run that never did
    # would not test anything.
    assert outcomes["killed_in_snapshot"] > 0
    # Each file has one temporary file name beside it; a killed writer's
    # leftover is removed by the next snapshot, so kills leave no more than
    # that behind, however many there were.
    leftovers = sorted(p.name for p in workdir.iterdir() if p.name.startswith(".zelk_arena") and p.name not in (".zelk_arena.bin", ".zelk_arena.json"))
    assert set(leftovers) <= {".zelk_arena.bin.tmp", ".zelk_arena.json.tmp"}, leftovers
