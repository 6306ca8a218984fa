"""The `zelk` command line, run as a user runs it: `python -m zelk ...` in a
child process (and the `zelk` script once), on a memory that another child
process wrote with the companion.

The memory has a checkpoint (a rule, a log and a note) and a journal after it
(two more logs, a goal and a device key), so that every kind of file is there to read and
to damage.
"""

import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from companion_session import INSTALLED, PYTHON_DIR

HEADER = 32  # a journal's header; then per record: length u32, kind u8, sequence u64, body, xxh3 u64


def environment(**extra):
    env = dict(os.environ)
    if not INSTALLED:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), env.get("PYTHONPATH")]))
    env.pop("ZELK_PROGRESS_DELAY", None)
    env.update(extra)
    return env


def zelk(*args, env=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "zelk", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env or environment(), **kwargs)


def python(source, *args):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source), *map(str, args)], capture_output=True,
                          text=True, timeout=120, env=environment())
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


SECRET = "hash-of-a-device-key-0123"
BUILD = """
    import json, sys
    SECRET = sys.argv[2]
    from zelk import Memory

    keys = {}
    with Memory.open(sys.argv[1]) as mem:
        keys["rule"] = mem.rules.add("prefer small commits", workspace=None, developer="ada")
        keys["log1"] = mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="payments", developer="ada")
        keys["note"] = mem.knowledge.add("deploys happen on friday", workspace="payments")
        mem.save()
        keys["log2"] = mem.logs.add({"tool": "pytest", "result": "all passed"}, workspace="payments",
                                    developer="ada")
        keys["log3"] = mem.logs.add({"tool": "mypy", "result": "clean"}, workspace="billing", developer="bob")
        keys["goal"] = mem.goals.add("ship the command line", workspace="payments", developer="ada")
        keys["account"] = mem.access.provision(developer="ada", team="core", token_hash=SECRET, device_id="d1",
                                               device_name="laptop")
    print(json.dumps(keys))
"""


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "memory"
    keys = json.loads(python(BUILD, path, SECRET))
    return path, keys


@pytest.fixture
def memory(pristine, tmp_path):
    """A copy of the memory, free to change, and the keys of its records."""
    path, keys = pristine
    copy = tmp_path / "memory"
    shutil.copytree(path, copy)
    return copy, keys


def files_of(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())}


def one_line_error(proc, code):
    assert proc.returncode == code, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zelk"), proc.stderr
    return lines[0]


# --- stats, search, export --------------------------------------------------------------------

def test_stats_counts_the_records_by_kind_and_tells_the_journal_and_the_checkpoint(memory):
    path, _ = memory
    found = json.loads(zelk("stats", path, "--json").stdout)
    assert found["records"] == 7 and found["episodic_logs"] == 3 and found["knowledge_items"] == 1
    assert {k["kind"]: k["count"] for k in found["kinds"]} == {"DeveloperAccount": 1, "EpisodicLog": 3,
                                                               "KnowledgeItem": 1, "ProjectGoal": 1, "Rule": 1}
    assert {w["workspace"]: w["count"] for w in found["workspaces"]} == {"payments": 4, "billing": 1, None: 2}
    assert {d["developer"]: d["count"] for d in found["developers"]} == {"ada": 5, "bob": 1, None: 1}
    # Four changes since the checkpoint, which holds the other three.
    assert found["journal"]["file"] == ".zelk_journal.2" and found["journal"]["records"] == 4
    assert found["last_checkpoint"]["binary_bytes"] == (path / ".zelk_arena.bin").stat().st_size

    human = zelk("stats", path)
    assert human.returncode == 0 and human.stderr == ""
    assert re.search(r"^records\s+7 \(0 edges\)$", human.stdout, re.M)
    assert re.search(r"^\s+EpisodicLog\s+3$", human.stdout, re.M)
    assert re.search(r"^journal\s+\.zelk_journal\.2: 4 changes since the last checkpoint", human.stdout, re.M)


def test_search_answers_hits_with_score_kind_key_time_and_payload(memory):
    path, keys = memory
    found = json.loads(zelk("search", path, "failed", "--workspace", "payments", "--developer", "ada",
                            "--json").stdout)
    (hit,) = found["hits"]
    assert hit["key"] == keys["log1"] and hit["kind"] == "log" and hit["score"] == 1.0
    assert hit["payload"] == {"tool": "pytest", "result": "3 failed"}
    assert hit["time"].endswith("Z") and isinstance(hit["timestamp_ms"], int)

    both = json.loads(zelk("search", path, "pytest", "--workspace", "payments", "--developer", "ada",
                           "--json").stdout)["hits"]
    assert {h["key"] for h in both} == {keys["log1"], keys["log2"]}
    limited = json.loads(zelk("search", path, "pytest", "--workspace", "payments", "--developer", "ada",
                              "--limit", "1", "--json").stdout)["hits"]
    assert [h["key"] for h in limited] == [both[0]["key"]]

    human = zelk("search", path, "failed", "--workspace", "payments", "--developer", "ada")
    (line,) = human.stdout.splitlines()
    assert line.split()[:3] == ["1.000", "log", keys["log1"]] and '"result": "3 failed"' in line


def test_a_search_that_finds_nothing_names_the_workspaces_and_developers_there(memory):
    path, _ = memory
    proc = zelk("search", path, "pytest")
    assert proc.returncode == 0 and proc.stdout == "no hits\n"
    assert "'payments'" in proc.stderr and "'billing'" in proc.stderr and "'ada'" in proc.stderr


@pytest.mark.parametrize("kind, names", [
    (None, ["rule", "log1", "note", "log2", "log3", "goal", "account"]),
    ("Rule", ["rule"]),
    ("EpisodicLog", ["log1", "log2", "log3"]),
])
def test_export_writes_one_json_line_per_record_of_the_kind_asked_for(memory, kind, names):
    path, keys = memory
    proc = zelk("export", path, *(["--kind", kind] if kind else []))
    assert proc.returncode == 0 and proc.stderr == ""
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [line["key"] for line in lines] == [keys[n] for n in names]
    for line in lines:
        assert set(line) == {"key", "kind", "workspace", "developer", "timestamp_ms", "time", "payload"}
    by_key = {line["key"]: line for line in lines}
    if "log3" in names:
        assert by_key[keys["log3"]] | {"time": None, "timestamp_ms": None} == {
            "key": keys["log3"], "kind": "EpisodicLog", "workspace": "billing", "developer": "bob",
            "time": None, "timestamp_ms": None, "payload": {"tool": "mypy", "result": "clean"}}
    if "rule" in names:
        assert by_key[keys["rule"]]["payload"] == {"developer_id": "ada", "rule_text": "prefer small commits"}
    if "account" in names:
        # A device key is recorded by its hash, which no answer carries.
        assert by_key[keys["account"]]["payload"] == {"device_id": "d1", "device_name": "laptop",
                                                      "google_uid": "ada", "team_id": "core"}
        assert SECRET not in proc.stdout


def test_export_of_a_kind_the_memory_lacks_writes_nothing_and_says_which_kinds_there_are(memory):
    path, _ = memory
    proc = zelk("export", path, "--kind", "rule")
    assert proc.returncode == 0 and proc.stdout == ""
    assert "'rule'" in proc.stderr and "Rule" in proc.stderr and "EpisodicLog" in proc.stderr


def test_export_pages_of_any_size_list_every_record_once_in_slot_order(fresh):
    (line,) = fresh(
        """
        s = z._Store()
        keys = [json.loads(s.insert_rule("w", "d", f"rule {i}"))["node_key"] for i in range(5)]
        keys += [json.loads(s._insert_log("w", "d", '{"n": 1}', "n 1", None))["node_key"]]
        s.delete_node(keys.pop(2))  # a free slot among the records

        def pages(kind, size):
            start, seen = 0, []
            while start is not None:
                answer = json.loads(s._export_records(kind, start, size, 0))
                assert len(answer["records"]) <= size
                seen += [r["key"] for r in answer["records"]]
                start = answer["next"]
            return seen

        try:
            s._export_records(None, 0, 0, 0)
            refused = None
        except ValueError as e:
            refused = str(e)
        print(json.dumps([keys, {n: pages(None, n) for n in (1, 2, 3, 100)}, pages("Rule", 2),
                          pages("EpisodicLog", 1), refused]))
        """
    ).json_lines()
    keys, by_size, rules, logs, refused = line
    assert all(seen == keys for seen in by_size.values())
    assert rules == keys[:4] and logs == keys[4:]
    assert refused == "limit must be at least 1."


# --- failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["stats", "{tmp}/nowhere"], "no such directory"),
    (["export", "{tmp}/a-file"], "not a directory"),
    (["search", "{tmp}/empty", "x"], "holds no memory"),
    (["verify", "{tmp}/empty"], "holds no memory"),
    (["search", "{memory}", "x", "--limit", "0"], "--limit"),
    (["search", "{memory}"], "words"),
    (["stats", "{memory}", "--kind", "Rule"], "unrecognized arguments"),
    (["frobnicate", "{memory}"], "invalid choice"),
])
def test_usage_mistakes_and_directories_that_hold_no_memory_exit_2_with_one_line(memory, tmp_path, args, message):
    path, _ = memory
    (tmp_path / "empty").mkdir()
    (tmp_path / "a-file").write_text("")
    proc = zelk(*[a.format(tmp=tmp_path, memory=path) for a in args])
    assert message in one_line_error(proc, 2)
    assert list((tmp_path / "empty").iterdir()) == []  # nothing was created in it


def test_a_directory_another_process_has_open_is_refused_by_every_command(memory):
    path, _ = memory
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys\nfrom zelk import Memory\nm = Memory.open(sys.argv[1])\n"
                               "print('ready', flush=True)\nsys.stdin.readline()\nm.close()\n", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment())
    try:
        assert holder.stdout.readline() == "ready\n"
        before = files_of(path)
        for args in (["stats"], ["search", "x"], ["export"], ["checkpoint"], ["verify"]):
            proc = zelk(args[0], path, *args[1:])
            line = one_line_error(proc, 2)
            assert "open elsewhere" in line and f"process {holder.pid}" in line, line
        assert files_of(path) == before
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    assert zelk("verify", path).returncode == 0  # free again once it is closed


def journal_spans(data):
    """(offset, size) of each record of a journal, up to the room made ahead."""
    spans, at = [], HEADER
    while at + 13 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if length == 0 and data[at + 4] == 0:
            break
        spans.append((at, 13 + length + 8))
        at += 13 + length + 8
    return spans


def test_a_journal_damaged_before_intact_records_is_refused_until_a_checkpoint_truncates_it(memory):
    path, keys = memory
    journal = path / ".zelk_journal.2"
    data = bytearray(journal.read_bytes())
    first, _ = journal_spans(data)[0]
    data[first + 20] ^= 0xFF
    journal.write_bytes(bytes(data))
    line = one_line_error(zelk("stats", path), 2)
    assert str(journal) in line and "--recover truncate" in line and "zelk verify" in line

    repaired = zelk("checkpoint", path, "--recover", "truncate", "--json")
    assert repaired.returncode == 0, repaired.stderr
    assert "moved aside" in repaired.stderr  # the companion's warning, on one line
    # What came before the damage (the checkpoint) is kept; the journal is not.
    exported = [json.loads(line)["key"] for line in zelk("export", path).stdout.splitlines()]
    assert exported == [keys["rule"], keys["log1"], keys["note"]]
    assert zelk("verify", path).returncode == 0


# --- verify -----------------------------------------------------------------------------------

def test_verify_passes_a_sound_directory_and_changes_nothing(memory):
    path, _ = memory
    before = files_of(path)
    proc = zelk("verify", path)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.splitlines()[-1] == f"{path}: sound"
    found = json.loads(zelk("verify", path, "--json").stdout)
    assert found["sound"] and found["problems"] == [] and found["generation"] == 2
    journal = next(f for f in found["files"] if f["role"] == "journal")
    assert journal["records"] == 4 and journal["sound"]
    assert files_of(path) == before


def flip(offset_of, mask=0xFF):
    def damage(file):
        data = bytearray(file.read_bytes())
        data[offset_of(data)] ^= mask
        file.write_bytes(bytes(data))
    return damage


def replace(old, new):
    def damage(file):
        data = file.read_bytes()
        assert data.count(old) == 1
        file.write_bytes(data.replace(old, new))
    return damage


def cut_last_record(file):
    data = file.read_bytes()
    start, size = journal_spans(data)[-1]
    file.write_bytes(data[: start + size - 5])


DAMAGE = {
    "journal header": (".zelk_journal.2", flip(lambda d: 10), r"byte 24: its header's checksum does not match"),
    "journal record before intact ones": (".zelk_journal.2", flip(lambda d: journal_spans(d)[0][0] + 20),
                                          r"byte \d+: \d+ damaged bytes before the intact record"),
    "journal's last record garbled": (".zelk_journal.2", flip(lambda d: journal_spans(d)[-1][0] + 20),
                                      r"byte \d+: a torn or garbled record"),
    "journal's torn tail": (".zelk_journal.2", cut_last_record, r"byte \d+: a torn or garbled record"),
    "binary snapshot": (".zelk_arena.bin", flip(lambda d: len(d) // 2), r"byte \d+: its checksum does not match"),
    # A ':' turned into ';'.
    "JSON snapshot's syntax": (".zelk_arena.json", flip(lambda d: d.index(b'":', len(d) // 2) + 1, 0x01),
                               r"does not decode: .*line 1"),
    "JSON snapshot's encoding": (".zelk_arena.json", flip(lambda d: len(d) // 2), r"is not valid UTF-8"),
    "JSON snapshot's text": (".zelk_arena.json", replace(b"prefer small commits", b"prefer smell commits"),
                             r"holds another graph than the binary snapshot"),
    "manifest": (".zelk_manifest", flip(lambda d: 12), r"byte 33: its checksum does not match"),
    "binary snapshot missing": (".zelk_arena.bin", Path.unlink, r"is missing; opening falls back to the JSON copy"),
    "JSON snapshot missing": (".zelk_arena.json", Path.unlink, r"is missing"),
}


@pytest.mark.parametrize("case", list(DAMAGE))
def test_verify_names_the_damaged_file_and_where_and_changes_nothing(memory, case):
    path, _ = memory
    name, damage, what = DAMAGE[case]
    damage(path / name)
    before = files_of(path)
    proc = zelk("verify", path)
    assert proc.returncode == 1 and proc.stderr == ""
    problems = [line for line in proc.stdout.splitlines() if line.startswith(str(path / name) + ":")]
    assert len(problems) == 1 and re.search(what, problems[0]), proc.stdout
    assert proc.stdout.splitlines()[-1] == f"{path}: 1 problem"
    assert files_of(path) == before


def test_verify_calls_a_checkpoint_stopped_half_way_sound_and_opening_finishes_it(memory, tmp_path):
    path, keys = memory
    done = tmp_path / "checkpointed"
    shutil.copytree(path, done)
    assert zelk("checkpoint", done).returncode == 0
    # What a checkpoint killed after writing its snapshot files and starting
    # its journal, but before the manifest named them, leaves.
    for name in (".zelk_arena.bin", ".zelk_arena.json", ".zelk_journal.3"):
        shutil.copy(done / name, path / name)
    proc = zelk("verify", path)
    assert proc.returncode == 0, proc.stdout
    assert "note: A checkpoint stopped after writing its snapshot files" in proc.stdout
    assert "note: Journal " + str(path / ".zelk_journal.2") + " is retired" in proc.stdout
    assert json.loads(zelk("stats", path, "--json").stdout)["records"] == 7
    finished = json.loads(zelk("verify", path, "--json").stdout)
    assert finished["sound"] and finished["notes"] == [] and finished["generation"] == 4


def test_verify_without_a_lock_file_creates_none(memory):
    path, _ = memory
    (path / ".zelk_lock").unlink()
    assert zelk("verify", path).returncode == 0
    assert not (path / ".zelk_lock").exists()


# --- checkpoint -------------------------------------------------------------------------------

def test_checkpoint_writes_the_journal_into_the_snapshot_files_and_stats_shows_them(memory):
    path, keys = memory
    proc = zelk("checkpoint", path)
    assert proc.returncode == 0 and proc.stderr == ""
    assert ".zelk_arena.bin" in proc.stdout and ".zelk_journal.3" in proc.stdout and "7 records" in proc.stdout
    stats = json.loads(zelk("stats", path, "--json").stdout)
    assert stats["records"] == 7 and stats["journal"] == {**stats["journal"], "file": ".zelk_journal.3",
                                                          "records": 0}
    assert not (path / ".zelk_journal.2").exists()
    # Both snapshot files now hold every record, and the new journal none.
    checked = json.loads(zelk("verify", path, "--json").stdout)
    assert checked["sound"] and checked["generation"] == 3
    assert {f["role"]: f["records"] for f in checked["files"]} == {
        "manifest": None, "binary snapshot": 7, "JSON snapshot": 7, "journal": 0}


# --- progress, the console script, serve ----------------------------------------------------------

@pytest.mark.parametrize("terminal", [False, True])
def test_export_draws_its_progress_only_on_a_terminal(memory, terminal):
    path, _ = memory
    env = environment(ZELK_PROGRESS_DELAY="0")  # drawn at once, however quick the work
    if not terminal:
        proc = zelk("export", path, env=env)
        assert proc.returncode == 0 and proc.stderr == ""
        return
    controller, tty = pty.openpty()
    try:
        proc = subprocess.run([sys.executable, "-m", "zelk", "export", str(path)], stdout=subprocess.PIPE,
                              stderr=tty, timeout=120, env=env)
        os.close(tty)
        tty = None
        drawn = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the other side is closed and everything was read
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if tty is not None:
            os.close(tty)
        os.close(controller)
    assert proc.returncode == 0 and len(proc.stdout.splitlines()) == 7
    assert b"exporting [" in drawn and b"/7 records" in drawn
    assert drawn.endswith(b"\r\x1b[K")  # erased when done


def test_the_console_script_runs():
    script = Path(sys.executable).parent / "zelk"
    assert script.exists(), f"no zelk script beside {sys.executable}"
    proc = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60,
                          env=environment())
    import zelk
    assert proc.returncode == 0 and proc.stdout == f"zelk {zelk.__version__}\n"


def test_serve_runs_the_server_module_where_there_is_one():
    import importlib.util

    if importlib.util.find_spec("zelk.mcp_server") is None:
        assert one_line_error(zelk("serve"), 2) == "zelk serve is not available in this installation"
    else:
        proc = zelk("serve", "--help")
        assert proc.returncode == 0 and proc.stdout.startswith("usage: zelk serve")
