"""Memory directories: recovery from damaged journals, one owner per
directory, one memory per directory, and the durability levels.

The journal is a 32-byte header, then one record per change: length (u32),
kind (u8), sequence number (u64), body, XXH3 of all that (u64).
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import zelk_graph as z

HEADER = 32
RULES = 6


def make_directory(path, rules=RULES):
    """A directory whose journal holds `rules` rule inserts (and nothing after
    them: the room the journal makes ahead is cut off here)."""
    store = z._Store(str(path))
    for i in range(rules):
        store.insert_rule("w", "d", f"rule {i}")
    close_cut(store, path / ".zelk_journal.1")
    return path / ".zelk_journal.1"


def close_cut(store, journal):
    """Closes `store` and cuts its journal where its records end."""
    end = json.loads(store._journal_stats())["journal_bytes"]
    store.close()
    with open(journal, "r+b") as f:
        f.truncate(end)


def record_spans(data):
    spans, at = [], HEADER
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        spans.append((at, 13 + length + 8))
        at += 13 + length + 8
    return spans


def rules_in(path, **kwargs):
    store = z._Store(str(path), **kwargs)
    try:
        texts = [r["rule"] for r in json.loads(store.fetch_rules("w", "d"))["rules"]]
        return texts, json.loads(store._recovery())
    finally:
        store.close()


def snapshot_of(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


@pytest.fixture
def journal(tmp_path):
    path = tmp_path / "memory"
    jp = make_directory(path)
    data = jp.read_bytes()
    return path, jp, data, record_spans(data)


def test_every_cut_in_the_last_three_records_recovers_to_the_last_whole_one(journal, tmp_path):
    path, jp, data, spans = journal
    assert len(spans) == RULES
    for start, size in spans[-3:]:
        whole = spans.index((start, size))  # records before this one are whole
        for cut in range(start, start + size):
            trial = tmp_path / f"cut-{cut}"
            shutil.copytree(path, trial)
            (trial / jp.name).write_bytes(data[:cut])
            texts, recovery = rules_in(trial)
            assert texts == [f"rule {i}" for i in range(whole)], cut
            # Zeros at the very end cannot be told from the room the journal
            # makes ahead, so they are not counted.
            torn = len(data[start:cut].rstrip(b"\0"))
            assert recovery["bytes_dropped"] == torn
            if torn:
                assert f"dropped {torn} bytes" in recovery["warnings"][0]
            shutil.rmtree(trial)


# (field, offset within the record) of one bit to flip.
FIELDS = [("length", 0), ("kind", 4), ("sequence", 5), ("body", 20), ("checksum", -1)]


@pytest.mark.parametrize("field, at", FIELDS, ids=[f for f, _ in FIELDS])
def test_a_flipped_bit_in_the_last_record_drops_it(journal, field, at):
    path, jp, data, spans = journal
    start, size = spans[-1]
    bad = bytearray(data)
    bad[start + at if at >= 0 else start + size + at] ^= 0x10
    jp.write_bytes(bytes(bad))
    texts, recovery = rules_in(path)
    assert texts == [f"rule {i}" for i in range(RULES - 1)]
    # A record whose last bytes happen to be zeros (its checksum's high byte,
    # one time in 256) ends in what cannot be told from the room the journal
    # makes ahead: those zeros are not counted as dropped.
    assert recovery["bytes_dropped"] == len(bytes(bad[start:start + size]).rstrip(b"\0"))
    assert jp.read_bytes() == data[:start]  # the damage is cut off for the next appends


@pytest.mark.parametrize("field, at", FIELDS, ids=[f for f, _ in FIELDS])
def test_a_flipped_bit_before_intact_records_is_refused_then_truncated_on_request(journal, field, at):
    path, jp, data, spans = journal
    start, size = spans[2]
    bad = bytearray(data)
    bad[start + at if at >= 0 else start + size + at] ^= 0x10
    jp.write_bytes(bytes(bad))
    before = snapshot_of(path)
    with pytest.raises(z._CorruptJournalError) as refused:
        z._Store(str(path))
    assert isinstance(refused.value, OSError)
    assert str(jp) in str(refused.value) and f"byte {start}" in str(refused.value)
    assert snapshot_of(path) == before  # nothing on disk changed

    texts, recovery = rules_in(path, recover="truncate")
    assert texts == ["rule 0", "rule 1"]
    assert any("moved aside" in w for w in recovery["warnings"])
    assert (path / (jp.name + ".damaged")).read_bytes() == bytes(bad)
    # What was kept is a checkpoint now, and the directory opens cleanly.
    assert rules_in(path) == (["rule 0", "rule 1"], {"bytes_dropped": 0, "records_replayed": 0, "warnings": []})


def test_a_duplicated_record_and_one_from_an_older_journal_are_dropped(journal, tmp_path):
    path, jp, data, spans = journal
    start, size = spans[-1]
    jp.write_bytes(data + data[start:start + size])  # the last record twice
    texts, recovery = rules_in(path)
    # (zeros that end the copy are the journal's room as far as anyone can tell)
    assert texts == [f"rule {i}" for i in range(RULES)]
    assert recovery["bytes_dropped"] == len(data[start:start + size].rstrip(b"\0"))

    # A checkpoint starts journal 2; a record of journal 1 appended to it has
    # a sequence number of the past.
    store = z._Store(str(path))
    store.checkpoint()
    store.insert_rule("w", "d", "after the checkpoint")
    j2 = path / ".zelk_journal.2"
    close_cut(store, j2)
    old_start, old_size = spans[1]
    j2.write_bytes(j2.read_bytes() + data[old_start:old_start + old_size])
    texts, recovery = rules_in(path)
    assert texts == [f"rule {i}" for i in range(RULES)] + ["after the checkpoint"]
    assert recovery["bytes_dropped"] == len(data[old_start:old_start + old_size].rstrip(b"\0"))


def test_a_second_open_is_refused_in_this_process_and_from_another(tmp_path):
    path = str(tmp_path / "memory")
    store = z._Store(path)
    with pytest.raises(z._LockedError) as refused:
        z._Store(path)
    assert path in str(refused.value) and f"process {os.getpid()}" in str(refused.value)
    other = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import zelk_graph as z
        try:
            z._Store({path!r})
        except z._LockedError as e:
            print("locked", e)
    """)], capture_output=True, text=True, env=dict(os.environ))
    assert other.stdout.startswith("locked") and path in other.stdout, other.stderr
    store.close()
    z._Store(path).close()  # free again once closed


def test_a_crashed_owner_leaves_no_lock_behind(tmp_path):
    path = str(tmp_path / "memory")
    subprocess.run([sys.executable, "-c", f"import os, zelk_graph as z; s = z._Store({path!r}); "
                    "s.insert_rule('w', 'd', 'kept'); os._exit(9)"], check=False, env=dict(os.environ))
    texts, _ = rules_in(path)
    assert texts == ["kept"]


def test_two_directories_in_one_process_keep_apart(tmp_path):
    a, b = z._Store(str(tmp_path / "a")), z._Store(str(tmp_path / "b"))
    in_memory = z._Store()
    a.insert_rule("w", "d", "only in a")
    assert json.loads(b.fetch_rules("w", "d"))["rules"] == []
    assert json.loads(in_memory.fetch_rules("w", "d"))["rules"] == []
    assert "only in a" not in z.fetch_rules("w", "d")  # the module's own memory is another one
    b.checkpoint()
    a.close(), b.close()
    assert "only in a" not in (tmp_path / "b" / ".zelk_arena.json").read_text()
    assert rules_in(tmp_path / "a")[0] == ["only in a"]


@pytest.mark.parametrize("level", ["sync", "batch", "off"])
def test_each_level_keeps_what_a_clean_close_saw(tmp_path, level):
    path = tmp_path / "memory"
    store = z._Store(str(path), durability=level)
    store.insert_rule("w", "d", "kept")
    if level == "off":
        store.checkpoint()  # only a checkpoint keeps anything at this level
    store.close()
    assert rules_in(path)[0] == ["kept"]
    with pytest.raises(ValueError, match="the memory is closed"):
        store.fetch_rules("w", "d")


def test_a_killed_batch_writer_loses_no_more_than_the_last_window(tmp_path):
    # "batch" writes and syncs what gathered at least every 50 ms: a writer
    # killed a few windows after its last write loses none of it.
    path = str(tmp_path / "memory")
    subprocess.run([sys.executable, "-c", f"import os, time, zelk_graph as z; s = z._Store({path!r}, durability='batch'); "
                    "[s.insert_rule('w', 'd', f'r{i}') for i in range(50)]; time.sleep(0.3); os._exit(9)"],
                   check=False, env=dict(os.environ))
    assert len(rules_in(path)[0]) == 50


def test_recovery_answers_as_the_live_memory_did(tmp_path):
    # The same keys, stamps, dots and index: a save of the recovered memory is
    # byte for byte a save of the live one, and searches score the same.
    path = str(tmp_path / "memory")
    script = textwrap.dedent(f"""
        import json, math, os, random, zelk_graph as z
        s = z._Store({path!r})
        rng = random.Random(5)
        keys = []
        for i in range(300):
            emb = [math.sin(i + j) for j in range(768)]
            op = rng.randrange(6)
            if op == 0:
                keys.append(json.loads(s.insert_rule("w", "d", f"rule {{i}} zebra"))["node_key"])
            elif op == 1:
                s.insert_episodic_log("w", "d", json.dumps({{"i": i, "t": "deploy zebra"}}), emb)
            elif op == 2 and keys:
                s.delete_rule(keys.pop(rng.randrange(len(keys))))
            elif op == 3:
                s.insert_node_with_edges("Note", f"note {{i}} deploy", "w", emb)
            elif op == 4:
                s.upsert_core_identity("d", json.dumps({{"i": i}}))
            elif i % 50 == 0:
                s.checkpoint()
        print(s.hybrid_search("w", "d", "zebra deploy", [1.0] * 768, 0.4))
        print(s.fetch_graph_metrics())
        s._save_snapshot({str(tmp_path / "live")!r})
        os._exit(9)
    """)
    os.mkdir(tmp_path / "live")
    os.mkdir(tmp_path / "recovered")
    live = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    search, metrics = live.stdout.splitlines()
    store = z._Store(path)
    assert store.hybrid_search("w", "d", "zebra deploy", [1.0] * 768, 0.4) == search
    assert store.fetch_graph_metrics() == metrics
    store._save_snapshot(str(tmp_path / "recovered"))
    store.close()
    for name in (".zelk_arena.bin", ".zelk_arena.json"):
        assert (tmp_path / "recovered" / name).read_bytes() == (tmp_path / "live" / name).read_bytes()
