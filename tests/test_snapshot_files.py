"""Snapshot files against what another local user, a second process or a
damaged disk can leave in the working directory: planted temporary files,
snapshot files that are not regular files, a temporary file another snapshot
is writing, and bit flips of a binary file.

Every case runs in a child interpreter, with a timeout where the failure
would be a process blocked for good."""

import fcntl
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from arena_builder import TRAILER_MAGIC, seal, xxh3
from snapshot_texts import BAD_BIN, BIN, EMPTY_JSON, FROM_BIN, FROM_JSON, JSON, NOT_FOUND, SAVED

PREFIX = {BIN: "Binary file write failed: ", JSON: "JSON file write failed: "}
OLD_BIN = b"the previous binary snapshot"
OLD_JSON = "the previous JSON snapshot"
# A child that should never block gets this long before the test fails.
NO_HANG = 60

SAVE = """
    try:
        print(z.snapshot_arena())
    except OSError as e:
        print("OSError", e)
"""


def state(path, links=True):
    """What a directory entry is, without following it: kind, mode, owner,
    inode, number of links and, for a regular file, its bytes."""
    if isinstance(path, dict):
        return {k: v for k, v in path.items() if links or k != "links"}
    st = os.lstat(path)
    out = {"kind": stat.S_IFMT(st.st_mode), "mode": stat.S_IMODE(st.st_mode), "owner": st.st_uid,
           "inode": st.st_ino, "links": st.st_nlink,
           "data": path.read_bytes() if stat.S_ISREG(st.st_mode) else None}
    return state(out, links)


def plant(kind, path, victim):
    if kind == "hard link":
        os.link(victim, path)
    elif kind == "symlink":
        os.symlink(victim, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "another user's file":
        path.write_bytes(b"planted by someone else")
        os.chown(path, 65534, 65534)


@pytest.fixture
def old_files(tmp_path):
    (tmp_path / BIN).write_bytes(OLD_BIN)
    (tmp_path / JSON).write_text(OLD_JSON)

    def unchanged():
        return (tmp_path / BIN).read_bytes() == OLD_BIN and (tmp_path / JSON).read_text() == OLD_JSON

    return unchanged


# --- saving next to planted files ----------------------------------------------


@pytest.mark.parametrize("target", [BIN, JSON])
@pytest.mark.parametrize("kind", ["hard link", "symlink", "fifo", "directory", "another user's file"])
def test_a_planted_temporary_file_is_refused_and_nothing_changes(fresh, tmp_path, old_files, target, kind):
    # A hard link would have the victim overwritten and chmod'ed, a FIFO
    # would block the save for good, another user's file would become the
    # snapshot, still owned by them.
    if kind == "another user's file" and os.geteuid() != 0:
        pytest.skip("needs root to plant a file of another user")
    victim = tmp_path / "victim"
    victim.write_text("someone else's data")
    os.chmod(victim, 0o644)
    temp = tmp_path / (target + ".tmp")
    plant(kind, temp, victim)
    planted, victim_before = state(temp), state(victim)

    out = fresh(SAVE, timeout=NO_HANG)
    assert out.stdout.startswith("OSError " + PREFIX[target]), out.stdout
    assert old_files()  # neither file is replaced when either cannot be written
    assert state(temp) == planted
    assert state(victim) == victim_before
    assert sorted(os.listdir(tmp_path)) == sorted([BIN, JSON, temp.name, "victim"])


@pytest.mark.parametrize("kind", ["hard link", "symlink"])
def test_snapshot_files_planted_as_links_are_replaced_not_written_through(fresh, tmp_path, kind):
    victim = tmp_path / "victim"
    victim.write_text("someone else's data")
    for name in (BIN, JSON):
        plant(kind, tmp_path / name, victim)
    victim_before = state(victim)
    out = fresh(SAVE)
    assert out.stdout.strip() == SAVED
    assert state(victim, links=False) == state(victim_before, links=False)  # only its other names are gone
    for name in (BIN, JSON):
        st = os.lstat(tmp_path / name)
        assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and stat.S_IMODE(st.st_mode) == 0o600
    assert (tmp_path / JSON).read_text() == EMPTY_JSON


def test_a_temporary_file_another_snapshot_holds_is_not_taken(fresh, tmp_path, old_files):
    # A snapshot holds an exclusive lock on its temporary file until it is
    # renamed into place; a second process must neither wait for it with the
    # interpreter lock held nor remove it mid-write.
    temp = tmp_path / (BIN + ".tmp")
    temp.write_bytes(b"half written by a live process")
    with open(temp, "rb+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        out = fresh(SAVE, timeout=NO_HANG)
    assert out.stdout.startswith("OSError " + PREFIX[BIN])
    assert "another snapshot" in out.stdout
    assert temp.read_bytes() == b"half written by a live process"
    assert old_files()

    # Its writer gone (the lock died with it), the file is a leftover: removed.
    out = fresh(SAVE)
    assert out.stdout.strip() == SAVED
    assert sorted(os.listdir(tmp_path)) == [BIN, JSON]


WRITER = """
import json, os, sys
import zelk_graph as z
tag, stop = sys.argv[1], sys.argv[2]
z.insert_rule("w", "d", tag)
sys.stdin.readline()  # both writers start together
outcomes = []
# At least 40 saves each, then on until one of the two has been refused (or
# a bound far beyond what two writers need to meet).
while len(outcomes) < 40 or (not os.path.exists(stop) and len(outcomes) < 4000):
    try:
        z.snapshot_arena()
        outcomes.append("saved")
    except OSError as e:
        outcomes.append(str(e))
        if "another snapshot" in str(e):
            open(stop, "a").close()
print(json.dumps(outcomes))
"""


def test_two_processes_saving_at_once_leave_files_of_one_of_them(fresh, tmp_path):
    # A call that meets the other process's temporary file is refused; the
    # files in place always come from one whole, finished call.
    work, stop = tmp_path / "work", tmp_path / "refused"
    work.mkdir()
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, tag, str(stop)], cwd=work, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
             for tag in ("first", "second")]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = [p.communicate(timeout=300) for p in procs]
    refused = 0
    for (stdout, stderr), p in zip(results, procs):
        assert p.returncode == 0, stderr
        for outcome in json.loads(stdout):
            assert outcome == "saved" or "another snapshot" in outcome, outcome
            refused += outcome != "saved"
    # The writers did meet: at least one save found the other's file.
    assert refused > 0
    assert sorted(os.listdir(work)) == [BIN, JSON]
    out = fresh("""
        print(z.load_arena())
        print(json.loads(z.fetch_rules("w", "d"))["rules"][0]["rule"])
        import os
        os.remove(".zelk_arena.bin")
        print(z.load_arena())
        print(json.loads(z.fetch_rules("w", "d"))["rules"][0]["rule"])
    """, cwd=work)
    from_bin, bin_rule, from_json, json_rule = out.stdout.splitlines()
    assert (from_bin, from_json) == (FROM_BIN, FROM_JSON)
    assert bin_rule == json_rule and bin_rule in ("first", "second")


# --- loading files that are not regular files ------------------------------------

LOAD_MEASURED = """
    import os, resource
    # Bounded, so that a read without end fails here rather than take the
    # machine's memory (not under the sanitizers, which reserve far more
    # address space than they use).
    if os.environ.get("ZELK_SANITIZED") != "1":
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        print(z.load_arena())
    except OSError as e:
        print("OSError", e)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("name", [BIN, JSON])
@pytest.mark.parametrize("kind", ["fifo", "symlink to /dev/zero"])
def test_a_snapshot_file_that_is_not_a_regular_file_is_not_read(fresh, tmp_path, name, kind):
    if kind == "fifo":
        os.mkfifo(tmp_path / name)
    else:
        os.symlink("/dev/zero", tmp_path / name)
    if name == BIN:
        (tmp_path / JSON).write_text(EMPTY_JSON)
    out = fresh(LOAD_MEASURED, timeout=NO_HANG)
    result, growth_kib = out.stdout.splitlines()
    assert out.stderr == NOT_FOUND + "\n"
    if name == BIN:
        assert result == FROM_JSON
    else:
        assert result.startswith("OSError File read failed for both binary and JSON: ")
        assert "not a regular file" in result
    assert int(growth_kib) < 64 << 10


# --- bit flips -----------------------------------------------------------------


def test_every_single_bit_flip_falls_back(fresh, tmp_path):
    # The JSON file beside the damaged one holds another (empty) graph, so a
    # fallback shows. A flip inside the 8 marker bytes leaves a file without a
    # trailer, whose graph ends 16 bytes before the file does; every other
    # flip breaks the checksum. So every flip falls back.
    out = fresh(f"""
        import os
        z.insert_rule("w", "d", "kept")
        gone = json.loads(z.insert_rule("w", "d", "gone"))["node_key"]
        z.authorize_email("someone@example.org")
        z.delete_rule(gone)
        z.snapshot_arena()
        good = open(".zelk_arena.bin", "rb").read()
        open(".zelk_arena.json", "w").write({EMPTY_JSON!r})
        os.mkdir("again")
        counts = {{"same": 0, "fallback": 0}}
        for bit in range(8 * len(good)):
            bad = bytearray(good)
            bad[bit // 8] ^= 1 << (bit % 8)
            open(".zelk_arena.bin", "wb").write(bad)
            if z.load_arena() == {FROM_JSON!r}:
                counts["fallback"] += 1
                continue
            os.chdir("again")
            z.snapshot_arena()
            same = open(".zelk_arena.bin", "rb").read() == good
            os.chdir("..")
            if same:
                counts["same"] += 1
            else:
                print("altered by bit", bit)
        print(len(good))
        print(json.dumps(counts))
    """)
    *altered, size, counts = out.stdout.splitlines()
    assert altered == []
    size, counts = int(size), json.loads(counts)
    assert counts == {"same": 0, "fallback": 8 * size}
    lines = out.stderr.splitlines()
    assert len(lines) == counts["fallback"]
    # A flip in the marker bytes leaves the 16 bytes of a trailer that is no
    # longer one after the arena.
    assert all(line.startswith(BAD_BIN + "checksum mismatch") or
               line.startswith(BAD_BIN + "16 bytes left after the end of the arena") for line in lines)
    assert sum("16 bytes left" in line for line in lines) == 8 * len(TRAILER_MAGIC)


def test_a_snapshot_file_carries_the_trailer_of_its_bytes(fresh, tmp_path):
    fresh("""
        z.insert_rule("w", "d", "sealed")
        z.snapshot_arena()
    """)
    data = (tmp_path / BIN).read_bytes()
    assert data == seal(data[:-16])
    assert xxh3(data[:-16]).to_bytes(8, "little") == data[-8:]
