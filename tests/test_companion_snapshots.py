"""The companion's memory on a directory: open, save, load, close, the `with`
block, and what is logged. Loads replace the process's memory, so most tests
run in a fresh interpreter."""

import errno
import logging
import os
import pathlib
import tomllib

import pytest

from companion_session import runner

from zelk import Memory  # noqa: E402  (after companion_session, which finds it)

HEADER = """\
import logging, os, pathlib
from zelk import Memory
import zelk
logging.basicConfig(level=logging.DEBUG, format="LOG %(name)s %(levelname)s %(message)s")
def out(v): print(json.dumps(v))
"""


@pytest.fixture
def run(fresh, monkeypatch):
    """Runs a body in a fresh interpreter (in `cwd`); answers (JSON lines, the
    "zelk" log lines)."""
    child = runner(fresh, monkeypatch, HEADER)

    def go(body, cwd):
        result = child(body, cwd=cwd)
        logs = [line[len("LOG zelk "):] for line in result.stderr.splitlines() if line.startswith("LOG zelk ")]
        return result.json_lines(), logs

    return go


@pytest.fixture
def places(tmp_path):
    """A working directory and, elsewhere, the directory the memory lives in
    (not created yet)."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    return cwd, tmp_path / "store" / "memory"


def test_memory_lives_in_the_chosen_directory(run, places):
    cwd, store = places
    # The low-level functions' own snapshot files in the working directory are
    # not read, written or replaced by the companion.
    (cwd / ".zelk_arena.bin").write_bytes(b"not a snapshot")
    (first, _) = run(
        f"""
        mem = Memory.open({str(store)!r})
        mem.rules.add("Prefer small commits.", workspace=None, developer="ada")
        mem.identity.set({{"name": "Ada"}}, developer="ada")
        mem.logs.add({{"tool": "pytest", "result": "3 failed"}}, workspace="payments", developer="ada")
        mem.knowledge.add("Refunds are retried three times.", workspace="payments", embedding=[1.0] * 768)
        mem.save()
        out([str(mem.directory), os.getcwd()])
        """, cwd)
    assert first == [[str(store.resolve()), str(cwd)]]
    assert sorted(p.name for p in store.iterdir()) == [".zelk_arena.bin", ".zelk_arena.json", ".zelk_journal.2",
                                                       ".zelk_lock", ".zelk_manifest"]
    assert sorted(p.name for p in cwd.iterdir()) == [".zelk_arena.bin"]
    assert (cwd / ".zelk_arena.bin").read_bytes() == b"not a snapshot"

    elsewhere = store.parent  # a different working directory, and a relative path
    lines, logs = run(
        """
        mem = Memory.open("memory")
        out(mem.stats().total_nodes)
        out([r.text for r in mem.rules.list(workspace="payments", developer="ada")])
        out(mem.identity.get(developer="ada").document)
        out([e.payload for e in mem.logs.recent(workspace="payments")])
        hits = mem.search("which tests failed", [0.0] * 767 + [1.0], workspace="payments", developer="ada",
                          alpha=0.0, limit=1)
        out([h.text for h in hits])
        """, elsewhere)
    assert lines == [4, ["Prefer small commits."], {"name": "Ada"}, [{"result": "3 failed", "tool": "pytest"}],
                     ['{"tool":"pytest","result":"3 failed"}']]
    assert not any(line.startswith("WARNING") for line in logs)  # recovered cleanly


def test_nothing_to_load(run, places):
    cwd, store = places
    lines, logs = run(
        f"""
        mem = Memory.open({str(store)!r})
        try:
            mem.load()
        except FileNotFoundError as e:
            out(["raised", e.errno == 2, e.filename, str(e)])
        out(mem.load(missing_ok=True))
        mem.close()
        mem = Memory.open({str(store)!r})  # an empty memory to start from
        out(mem.stats().total_nodes)
        """, cwd)
    where = store.resolve()
    assert lines == [["raised", True, str(where / ".zelk_arena.bin"),
                      f"[Errno 2] no snapshot in {where}: neither .zelk_arena.bin nor .zelk_arena.json is there: "
                      f"'{where / '.zelk_arena.bin'}'"], None, 0]
    assert not (store / ".zelk_arena.bin").exists() and not (store / ".zelk_arena.json").exists()
    assert logs.count(f"INFO no snapshot in {store.resolve()}; nothing loaded") == 1


def test_the_module_and_each_memory_keep_their_records_apart(run, places):
    cwd, store = places
    lines, logs = run(
        f"""
        z.insert_rule(None, "ada", "written through the module")
        mem = Memory.open({str(store)!r})
        out(mem.stats().total_nodes)
        mem.rules.add("written through the memory", workspace=None, developer="ada")
        mem.save()
        mem.close()
        out([r["rule"] for r in json.loads(z.fetch_rules(None, "ada"))["rules"]])
        mem = Memory.open({str(store)!r})
        out([r.text for r in mem.rules.list(workspace=None, developer="ada")])
        out(Memory().stats().total_nodes)
        """, cwd)
    assert lines == [0, ["written through the module"], ["written through the memory"], 0]


def test_a_directory_has_one_owner_and_memories_of_several_directories_keep_apart(run, places):
    cwd, store = places
    other = store.parent / "other"
    lines, _ = run(
        f"""
        first = Memory.open({str(store)!r})
        first.rules.add("only in the first", workspace=None, developer="ada")
        second = Memory.open({str(other)!r})
        out([r.text for r in second.rules.list(workspace=None, developer="ada")])
        try:
            Memory.open({str(store)!r})
        except zelk.LockedError as e:
            out([isinstance(e, OSError), isinstance(e, zelk.ZelkError), isinstance(e, zelk.AlreadyOpenError),
                 e.filename, str(os.getpid()) in str(e)])
        first.close()
        try:
            first.rules.list(workspace=None, developer="ada")
        except zelk.ClosedError as e:
            out(str(e))
        first.close()  # harmless
        again = Memory.open({str(store)!r})  # free once closed, and nothing lost
        out([r.text for r in again.rules.list(workspace=None, developer="ada")])
        out([str(again.directory), again.closed, first.closed])
        try:
            Memory().save()
        except zelk.NoDirectoryError as e:
            out(str(e))
        """, cwd)
    s = str(store.resolve())
    assert lines == [
        [],
        [True, True, True, s, True],
        f"this Memory of {s!r} is closed; open it again with Memory.open",
        ["only in the first"],
        [s, False, True],
        "save() needs a directory: use Memory.open(path) instead of Memory()",
    ]


@pytest.mark.parametrize("save_on_exit, fail, saved", [
    (True, False, True),
    (True, True, False),  # a block that raised leaves the last snapshot as it was
    (False, False, False),
])
def test_with_block_saves_only_when_asked(run, places, save_on_exit, fail, saved):
    cwd, store = places
    lines, logs = run(
        f"""
        try:
            with Memory.open({str(store)!r}, save_on_exit={save_on_exit}) as mem:
                mem.markers.add("release-1")
                if {fail}:
                    raise KeyError("boom")
        except KeyError:
            pass
        out(mem.closed)
        """, cwd)
    assert lines == [True]
    assert (store / ".zelk_arena.bin").exists() == saved
    assert (f"WARNING not saving {store.resolve()}: the with block raised KeyError" in logs) == (save_on_exit and fail)


def test_save_failure_raises_oserror_keeps_the_old_snapshot_and_loses_nothing(run, places):
    cwd, store = places
    lines, _ = run(
        f"""
        mem = Memory.open({str(store)!r})
        mem.markers.add("kept")
        mem.save()
        os.mkdir(os.path.join({str(store)!r}, ".zelk_arena.bin.tmp"))  # a directory in the way
        mem.markers.add("lost")
        try:
            mem.save()
        except OSError as e:
            out([type(e).__name__, e.errno, e.filename])
        """, cwd)
    assert lines == [["FileExistsError", errno.EEXIST, str(store.resolve() / ".zelk_arena.bin")]]
    (after, _) = run(
        f"""
        mem = Memory.open({str(store)!r})
        out([mem.markers.has("kept"), mem.markers.has("lost")])
        """, cwd)
    assert after == [[True, True]]  # the journal kept what the failed save did not


def test_load_notices_go_to_the_zelk_logger(tmp_path, monkeypatch, caplog):
    # Here in the test process: the snapshot is of this very memory, so loading
    # it back from the JSON file restores what was there.
    monkeypatch.chdir(tmp_path)
    mem = Memory.open(tmp_path / "memory")
    try:
        mem.save()
        binary = tmp_path / "memory" / ".zelk_arena.bin"
        binary.write_bytes(binary.read_bytes()[:-20])  # damaged: its checksum no longer matches
        before = mem.stats()
        with caplog.at_level(logging.INFO, logger="zelk"):
            report = mem.load()
        assert report is not None and report.loaded_from == "json"
        assert report.directory == str((tmp_path / "memory").resolve())
        assert len(report.notices) == 1 and "Binary deserialization failed" in report.notices[0]
        warnings = [r for r in caplog.records if r.name == "zelk" and r.levelno == logging.WARNING]
        assert [r.getMessage() for r in warnings] == [f"loading {report.directory}: {report.notices[0]}"]
        assert mem.stats() == before
    finally:
        mem.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["memory"]  # nothing in the working directory


def test_nothing_is_printed(run, fresh, places):
    # No logging configured at all: a load that falls back to the JSON file
    # (a warning on the "zelk" logger) writes nothing to either stream.
    cwd, store = places
    result = fresh(
        f"""
        import pathlib
        from zelk import Memory
        mem = Memory.open({str(store)!r})
        mem.markers.add("m")
        mem.save()
        (pathlib.Path({str(store)!r}) / ".zelk_arena.bin").unlink()
        report = mem.load()
        assert report.loaded_from == "json" and report.notices, report
        mem.close()
        """, cwd=cwd)
    assert (result.stdout, result.stderr) == ("", "")


# --- file errors a caller can act on -------------------------------------------------

def test_opening_a_missing_directory_without_create_is_refused(run, places):
    cwd, store = places
    a_file = store.parent / "a-file"
    lines, _ = run(
        f"""
        import pathlib
        pathlib.Path({str(a_file)!r}).parent.mkdir(parents=True)
        pathlib.Path({str(a_file)!r}).write_text("not a directory")
        for path, create in (({str(store)!r}, False), ({str(a_file)!r}, False), ({str(a_file)!r}, True)):
            try:
                Memory.open(path, create=create)
            except OSError as e:
                out([type(e).__name__, e.errno, e.filename])
        Memory.open({str(store)!r}).close()  # created
        out(Memory.open({str(store)!r}, create=False).directory.is_dir())
        """, cwd)
    missing, a_file = str(store.resolve()), str(a_file.resolve())
    assert lines == [["FileNotFoundError", errno.ENOENT, missing], ["NotADirectoryError", errno.ENOTDIR, a_file],
                     ["NotADirectoryError", errno.ENOTDIR, a_file], True]


needs_another_user = pytest.mark.skipif(not hasattr(os, "setuid"), reason="needs POSIX users")


@needs_another_user
@pytest.mark.parametrize("what", ["save", "load"])
def test_permission_failures_are_permission_errors_naming_the_file(run, tmp_path, what):
    # Run as a user who may not write the directory (or read its files); root,
    # who may do anything, runs the child as "nobody".
    store = tmp_path / "memory"
    store.mkdir()
    lines, _ = run(
        f"""
        import os
        mem = Memory.open({str(store)!r})
        mem.markers.add("m")
        mem.save()
        os.chmod({str(store)!r}, 0o555)
        for name in os.listdir({str(store)!r}):
            os.chmod(os.path.join({str(store)!r}, name), 0o000)
        if os.getuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        try:
            mem.{what}()
        except OSError as e:
            out([type(e).__name__, e.errno, e.filename])
        """, tmp_path)
    assert lines == [["PermissionError", errno.EACCES, str(store.resolve() / ".zelk_arena.bin")]]


def test_the_version_is_the_packages():
    import zelk
    import zelk_graph

    with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert zelk.__version__ == zelk_graph.__version__ == version
