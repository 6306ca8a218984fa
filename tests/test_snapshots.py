"""Saving and restoring the whole graph: the binary and JSON snapshot files,
the JSON fallback, and refusal of damaged files.

Binary files are built here byte by byte with struct, so every test states
exactly what is on disk. Files the module writes end with a checksum trailer
(`seal`); files without one still load."""

import json
import math
import os
import stat
import struct

import pytest

from arena_builder import seal
from snapshot_texts import BAD_BIN, BIN, EMPTY_JSON, FROM_BIN, FROM_JSON, JSON, NOT_FOUND, SAVED

EMPTY_BIN = bytes.fromhex("0100000000000000" "00" "00000000" "0100000000000000" "00" "00000000")
WARNING = "Warning: Failed to serialize arena to JSON: key must be a string"

# --- the binary layout, written out by hand -----------------------------------


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return u64(len(b)) + b


def clock(*pairs):
    return u64(len(pairs)) + b"".join(u64(a) + u64(n) for a, n in pairs)


def deferred(slots):
    return u64(len(slots)) + b"".join(clock(*c) + u64(len(names)) + b"".join(text(n) for n in names)
                                      for c, names in slots)


def orswot(set_clock, members, set_deferred=()):
    return (clock(*set_clock) + u64(len(members)) + b"".join(text(m) + clock(*c) for m, c in members)
            + deferred(set_deferred))


def props(map_clock=(), entries=(), map_deferred=()):
    """entries: (key, entry clock pairs, set bytes), in ascending key order."""
    return clock(*map_clock) + u64(len(entries)) + b"".join(text(k) + clock(*c) + s for k, c, s in entries) \
        + deferred(map_deferred)


def written(*pairs, actor=1):
    """The property map left by writing (key, value) pairs in order with one actor."""
    last = {}
    for n, (k, v) in enumerate(pairs, 1):
        last.setdefault(k, {})[v] = n
    entries = []
    for k in sorted(last, key=lambda k: k.encode()):
        top = max(last[k].values())
        members = sorted(last[k].items(), key=lambda m: m[1])
        entries.append((k, [(actor, top)], orswot([(actor, top)], [(m, [(actor, n)]) for m, n in members])))
    return props([(actor, len(pairs))], entries)


def node(id=1, workspace=None, spatial=None, marker=0, embedding=None, properties=None):
    out = u64(id)
    out += u8(0) if workspace is None else u8(1) + text(workspace)
    out += u8(0) if spatial is None else u8(1) + struct.pack("<2f", *spatial)
    out += struct.pack("<q", marker)
    out += u8(0) if embedding is None else u8(1) + struct.pack("<768f", *embedding)
    return out + (props() if properties is None else properties)


def edge(src, tgt, edge_type=0, weight=1.0):
    return u32(src[0]) + u32(src[1]) + u32(tgt[0]) + u32(tgt[1]) + u32(edge_type) + struct.pack("<f", weight)


def table(*slots):
    """slots: (value bytes or None, version), slot 0 first."""
    return u64(len(slots)) + b"".join((u8(0) if v is None else u8(1) + v) + u32(ver) for v, ver in slots)


def arena(nodes=((None, 0),), edges=((None, 0),)):
    return table(*nodes) + table(*edges)


def rule(text_, developer="d", **fields):
    """A node as insert_rule leaves it (workspace "w")."""
    return node(workspace="w", properties=written(("node_type", "Rule"), ("developer_id", developer),
                                                  ("rule_text", text_)), **fields)


def saved_json(path):
    with open(os.path.join(path, JSON)) as f:
        return json.load(f)


def occupied(doc, table_name="nodes"):
    return [i for i, s in enumerate(doc[table_name]) if s["value"] is not None]


# A rich graph: every node field, two actors, several members, a free slot,
# non-ASCII text, non-finite floats kept bit for bit in the binary file.
EMB = [0.1 * i - 3 for i in range(768)]
RICH = arena(
    nodes=[
        (None, 0),
        (node(1700000000123, "wörk", (1.5, -0.25), -42, EMB,
              props([(1, 2), (77, 1)], [
                  ("node_type", [(1, 1)], orswot([(1, 1)], [("Rule", [(1, 1)])])),
                  ("payload", [(1, 2), (77, 1)],
                   orswot([(1, 2), (77, 1)], [("first", [(77, 1)]), ("sec\"ond\n", [(1, 2)])])),
              ])), 1),
        (None, 4),
        (rule("be kind", id=7, marker=5), 3),
    ],
    edges=[(None, 0), (edge((1, 1), (3, 3), 2, 0.75), 1), (None, 2)],
)


@pytest.fixture
def files(tmp_path):
    def put(binary=None, json_text=None):
        if binary is not None:
            (tmp_path / BIN).write_bytes(binary)
        if json_text is not None:
            (tmp_path / JSON).write_text(json_text, encoding="utf-8") if isinstance(json_text, str) \
                else (tmp_path / JSON).write_bytes(json_text)
    return put


# --- saving -----------------------------------------------------------------------


def test_empty_arena_files_are_exact_and_private(fresh, tmp_path):
    for name in (BIN, JSON):  # older, readable copies are replaced whole
        (tmp_path / name).write_text("old snapshot, much longer than the new one " * 10)
        os.chmod(tmp_path / name, 0o644)
    out = fresh("print(z.snapshot_arena())")
    assert out.stdout.strip() == SAVED
    assert (tmp_path / BIN).read_bytes() == seal(EMPTY_BIN)
    assert len(seal(EMPTY_BIN)) == 42
    assert (tmp_path / JSON).read_text() == EMPTY_JSON
    for name in (BIN, JSON):
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == [BIN, JSON]  # no temporary file is left behind


def test_rich_graph_round_trips_through_both_formats(fresh, tmp_path, files):
    files(binary=RICH)
    out = fresh("print(z.load_arena()); print(z.snapshot_arena())")
    assert out.stdout.split("\n")[:2] == [FROM_BIN, SAVED]
    assert out.stderr == ""
    assert (tmp_path / BIN).read_bytes() == seal(RICH)  # every byte written back the same

    doc = saved_json(tmp_path)
    assert list(doc) == ["nodes", "edges"]
    n1 = doc["nodes"][1]
    assert list(n1) == ["value", "version"]
    assert list(n1["value"]) == ["id", "workspace_id", "spatial", "marker", "embedding", "properties"]
    assert n1["value"]["workspace_id"] == "wörk"
    assert n1["value"]["spatial"] == [1.5, -0.25]
    assert [struct.unpack("<f", struct.pack("<f", x))[0] for x in n1["value"]["embedding"]] == \
        [struct.unpack("<f", struct.pack("<f", x))[0] for x in EMB]
    assert n1["value"]["properties"]["clock"] == {"dots": {"1": 2, "77": 1}}
    assert n1["value"]["properties"]["entries"]["payload"]["val"]["entries"] == \
        {"first": {"dots": {"77": 1}}, "sec\"ond\n": {"dots": {"1": 2}}}
    assert doc["nodes"][2] == {"value": None, "version": 4}
    assert doc["edges"][1]["value"] == {"source": {"idx": 1, "version": 1}, "target": {"idx": 3, "version": 3},
                                        "edge_type": "Trajectory", "weight": 0.75}
    raw = (tmp_path / JSON).read_text()
    assert "\n" not in raw and " " not in raw.replace("be kind", "")
    assert '"embedding":[-3.0,-2.9,-2.8,' in raw  # shortest digits that read back as the same 32-bit float

    # The JSON file alone restores the same graph, with its key texts.
    os.remove(tmp_path / BIN)
    out = fresh("""
        print(z.load_arena())
        print(z.fetch_rules("w", "d"))
        print(z.snapshot_arena())
    """)
    lines = out.stdout.splitlines()
    assert lines[0] == FROM_JSON
    assert json.loads(lines[1])["rules"] == [{"key": "NodeKey(3v3)", "rule": "be kind", "workspace_id": "w"}]
    assert out.stderr == NOT_FOUND + "\n"
    assert (tmp_path / BIN).read_bytes() == seal(RICH)


def test_non_finite_embedding_values_load_from_json_as_the_quiet_nan(fresh, tmp_path, files):
    # The binary file keeps every bit (a negative NaN here); the JSON file
    # writes null, which loads back as 0x7FC00000.
    emb = [0.5] * 768
    emb[3], emb[4], emb[5] = -float("nan"), float("inf"), float("-inf")
    data = arena(nodes=[(None, 0), (node(embedding=emb), 1)])
    files(binary=data)
    fresh("z.load_arena(); z.snapshot_arena()")
    assert (tmp_path / BIN).read_bytes() == seal(data)
    assert saved_json(tmp_path)["nodes"][1]["value"]["embedding"][2:7] == [0.5, None, None, None, 0.5]
    os.remove(tmp_path / BIN)
    out = fresh("print(z.load_arena()); z.snapshot_arena()")
    assert out.stdout.strip() == FROM_JSON
    saved = (tmp_path / BIN).read_bytes()
    start = saved.index(struct.pack("<f", 0.5) * 3)
    bits = struct.unpack("<768I", saved[start:start + 3072])
    half = struct.unpack("<I", struct.pack("<f", 0.5))[0]
    assert bits == (half,) * 3 + (0x7FC00000,) * 3 + (half,) * 762
    assert struct.pack("<f", -float("nan")) != struct.pack("<I", 0x7FC00000)  # the bits did change


def test_nodes_made_by_record_functions_survive_a_restart(fresh, tmp_path):
    fresh("""
        z.insert_rule("w", "d", "first")
        z.insert_rule("w", "d", "second")
        z.insert_rule("w", "d", "third")
        z.delete_rule("NodeKey(2v1)")
        z.store_deployment_marker("m-1")
        z.snapshot_arena()
    """)
    out = fresh("""
        z.load_arena()
        print(z.check_deployment_marker("m-1"), z.check_deployment_marker("m-2"))
        print(z.fetch_rules("w", "d"))
    """)
    lines = out.stdout.splitlines()
    assert lines[0] == "True False"
    assert sorted((r["key"], r["rule"]) for r in json.loads(lines[1])["rules"]) == \
        [("NodeKey(1v1)", "first"), ("NodeKey(3v1)", "third")]


def test_free_slots_are_reused_highest_index_first(fresh, files):
    files(binary=arena(nodes=[(None, 0), (node(), 1), (node(), 1), (None, 2), (node(), 1), (None, 6), (node(), 1)]))
    out = fresh("""
        z.load_arena()
        for t in ("a", "b", "c"):
            print(json.loads(z.insert_rule("w", "d", t))["node_key"])
    """)
    assert out.stdout.split() == ["NodeKey(5v7)", "NodeKey(3v3)", "NodeKey(7v1)"]


def test_edge_keys_are_normalised_and_slot_zero_reset(fresh, tmp_path, files):
    files(binary=table((None, 8), (node(), 1)) +
          table((None, 0), (edge((1, 2), (4294967295, 8), 3, -1.5), 5)))
    fresh("z.load_arena(); z.snapshot_arena()")
    doc = saved_json(tmp_path)
    assert doc["nodes"][0] == {"value": None, "version": 0}
    assert doc["edges"][1] == {"value": {"source": {"idx": 1, "version": 3},
                                         "target": {"idx": 4294967295, "version": 1},
                                         "edge_type": "TestResult", "weight": -1.5}, "version": 5}


def test_unsorted_and_repeated_parts_are_made_canonical(fresh, tmp_path, files):
    messy_set = clock((1, 3)) + u64(3) + text("a") + clock((1, 1)) + text("b") + clock((1, 2)) + \
        text("a") + clock((1, 3)) + deferred([])
    messy = clock((9, 1), (1, 3), (9, 0), (1, 2)) + u64(2) + \
        text("z") + clock((1, 3)) + messy_set + text("k") + clock((1, 1)) + messy_set + deferred([])
    files(binary=arena(nodes=[(None, 0), (node(properties=messy), 1)]))
    fresh("z.load_arena(); z.snapshot_arena()")
    p = saved_json(tmp_path)["nodes"][1]["value"]["properties"]
    assert p["clock"] == {"dots": {"1": 3, "9": 1}}
    assert list(p["entries"]) == ["k", "z"]
    assert p["entries"]["k"]["val"]["entries"] == {"b": {"dots": {"1": 2}}, "a": {"dots": {"1": 3}}}


def test_deferred_tables_load_and_leave_the_json_file_alone(fresh, tmp_path, files):
    with_deferred = props([(1, 1)], [("k", [(1, 1)], orswot([(1, 1)], [("v", [(1, 1)])], [([(5, 2)], ["x", "y"])]))],
                          [([(6, 1), (7, 1)], ["gone"])])
    data = arena(nodes=[(None, 0), (node(properties=with_deferred), 1)])
    files(binary=data, json_text="previous json, left as it was")
    out = fresh("print(z.load_arena()); print(z.snapshot_arena())")
    assert out.stdout.split("\n")[:2] == [FROM_BIN, SAVED]
    assert out.stderr == WARNING + "\n"
    assert (tmp_path / BIN).read_bytes() == seal(data)
    assert (tmp_path / JSON).read_text() == "previous json, left as it was"


# --- loading damaged or missing files ------------------------------------------------

GOOD_ONE_NODE = arena(nodes=[(None, 0), (node(5, "ws"), 1)])
NODE_HEAD = u64(1) + u8(1)  # a node's id, then "workspace present"


@pytest.mark.parametrize("data, reason", [
    (b"", "unexpected end of data"),
    (GOOD_ONE_NODE[:-3], "count 1 exceeds what the remaining 2 bytes can hold"),
    (GOOD_ONE_NODE[:20], "unexpected end of data"),
    (GOOD_ONE_NODE[:32], "string length 2 exceeds the remaining 1 bytes"),
    (u64(1) + u8(2) + u32(0) + table((None, 0)), "invalid option byte 2"),
    (table((None, 0)) + table((None, 0), (edge((1, 1), (1, 1), 4), 1)), "invalid EdgeType index 4"),
    (u64(2) + u8(0) + u32(0) + u8(1) + NODE_HEAD + text(b"\xff\xfe"), "not valid UTF-8"),
    (u64(2) + u8(0) + u32(0) + u8(1) + NODE_HEAD + u64(2 ** 63), "string length"),
    (u64(2 ** 40) + table((None, 0)), "too many slots"),
    (u64(10 ** 9) + table((None, 0)), "exceeds what the remaining"),
    (u64(2) + u8(0) + u32(0) + u8(1) + node()[:27] + u64(2 ** 62), "exceeds what the remaining"),
    (table() + table((None, 0)), "first slot not empty"),
    (table((node(), 1)) + table((None, 0)), "first slot not empty"),
    (table((None, 0), (None, 3)) + table((None, 0)), "inconsistent occupation in Slot"),
    (table((None, 0), (node(), 2)) + table((None, 0)), "inconsistent occupation in Slot"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_damaged_binary_falls_back_to_json(fresh, tmp_path, files, data, reason):
    files(binary=data, json_text=EMPTY_JSON.replace('"edges"', '"extra":[[[{}]]],"edges"'))
    out = fresh("print(z.load_arena())")
    assert out.stdout.strip() == FROM_JSON
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(BAD_BIN) and lines[0].endswith(". Falling back to JSON...")
    assert reason in lines[0]


def snapshot_unchanged_body(call):
    # Builds a small graph, saves it, lets the test damage the files, then
    # checks that the failed load left the graph exactly as it was.
    return f"""
        z.insert_rule("w", "d", "kept")
        z.snapshot_arena()
        before = open(".zelk_arena.bin", "rb").read()
        exec(open("damage.py").read())
        try:
            print({call})
        except OSError as e:
            print(type(e).__name__, e)
        z.snapshot_arena()
        print(open(".zelk_arena.bin", "rb").read() == before)
    """


@pytest.mark.parametrize("json_text, message", [
    (None, "File read failed for both binary and JSON: No such file or directory"),
    (b"{\"nodes\":\xff}", "File read failed for both binary and JSON: stream did not contain valid UTF-8"),
    ("", "JSON Deserialization failed: The document is empty."),
    ("not json", "JSON Deserialization failed: Invalid value. at line 1 column 2"),
    (EMPTY_JSON + "x", "JSON Deserialization failed: "),
    ('{"nodes":[{"value":null,"version":0}]}', "JSON Deserialization failed: missing field `edges`"),
    (EMPTY_JSON.replace('"version":0}', '"version":0,"version":0}', 1), "JSON Deserialization failed: duplicate field `version`"),
    (EMPTY_JSON.replace('"version":0}', '"version":0.5}', 1), "JSON Deserialization failed: invalid type: floating point `0.5`, expected u32"),
    (EMPTY_JSON.replace('"version":0}', '"version":-1}', 1), "JSON Deserialization failed: invalid value: integer `-1`, expected u32"),
    ('{"nodes":[{"value":null,"version":0},{"value":{"id":1,"marker":0},"version":1}],"edges":[{"version":0}]}',
     "JSON Deserialization failed: missing field `properties`"),
    ('{"nodes":[{"value":null,"version":0},{"value":{"id":1,"marker":0,"embedding":[' + ",".join(["1"] * 767)
     + '],"properties":{}},"version":1}],"edges":[{"version":0}]}', "JSON Deserialization failed: invalid length 767, expected 768"),
    ('{"nodes":[{"version":0}],"edges":[{"version":0},{"version":1,"value":{"source":{"idx":1,"version":1},'
     '"target":{"idx":1,"version":1},"edge_type":"Pathogen","weight":1}}]}',
     "JSON Deserialization failed: unknown variant `Pathogen`"),
    ("[" * 1_000_000, "JSON Deserialization failed: "),
    # null stands for a number only inside "embedding".
    ('{"nodes":[{"value":null,"version":0},{"value":{"id":1,"marker":0,"spatial":[null,1],"properties":'
     '{"clock":{"dots":{}},"entries":{},"deferred":{}}},"version":1}],"edges":[{"version":0}]}',
     "JSON Deserialization failed: invalid type: null, expected f32"),
    ('{"nodes":[{"version":0}],"edges":[{"version":0},{"version":1,"value":{"source":{"idx":1,"version":1},'
     '"target":{"idx":1,"version":1},"edge_type":"Generic","weight":null}}]}',
     "JSON Deserialization failed: invalid type: null, expected f32"),
    ('{"nodes":[{"value":null,"version":0},{"value":{"id":null,"marker":0,"properties":'
     '{"clock":{"dots":{}},"entries":{},"deferred":{}}},"version":1}],"edges":[{"version":0}]}',
     "JSON Deserialization failed: invalid type: null, expected u64"),
], ids=lambda v: v[:40] if isinstance(v, str) else "bytes")
def test_failed_json_load_raises_and_changes_nothing(fresh, tmp_path, json_text, message):
    (tmp_path / "damage.py").write_text(
        "import os\nos.remove('.zelk_arena.bin')\n" +
        ("os.remove('.zelk_arena.json')\n" if json_text is None else
         f"open('.zelk_arena.json', 'wb').write({(json_text.encode() if isinstance(json_text, str) else json_text)!r})\n"))
    out = fresh(snapshot_unchanged_body("z.load_arena()"))
    lines = out.stdout.splitlines()
    assert lines[0].startswith("OSError " + message)
    assert lines[1] == "True"
    assert out.stderr == NOT_FOUND + "\n"


def test_unknown_json_members_of_any_depth_are_skipped(fresh, files):
    deep = "[" * 1_000_000 + "]" * 1_000_000
    files(json_text=EMPTY_JSON.replace('{"value":null,"version":0}', '{"deep":' + deep + ',"version":0,"value":null}', 1))
    out = fresh("print(z.load_arena())")
    assert out.stdout.strip() == FROM_JSON


def test_failed_binary_write_leaves_the_json_file_untouched(fresh, tmp_path, files):
    os.mkdir(tmp_path / BIN)
    files(json_text="old")
    out = fresh("""
        try:
            z.snapshot_arena()
        except OSError as e:
            print(e)
    """)
    assert out.stdout.startswith("Binary file write failed: Is a directory")
    assert (tmp_path / JSON).read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == [BIN, JSON]


def test_failed_json_write_leaves_the_binary_file_as_it_was(fresh, tmp_path, files):
    # Found before either file is put in place: the old binary file stays.
    os.mkdir(tmp_path / JSON)
    files(binary=b"old")
    out = fresh("""
        try:
            z.snapshot_arena()
        except OSError as e:
            print(e)
    """)
    assert out.stdout.startswith("JSON file write failed: Is a directory")
    assert (tmp_path / BIN).read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == [BIN, JSON]


def test_json_write_failing_part_way_keeps_both_old_files(fresh, tmp_path, files):
    # The JSON text goes to disk in pieces while it is rendered. A file size
    # limit between the two files' sizes lets the binary file through and
    # stops the JSON one after some pieces were written; neither old file is
    # replaced. With the limit lifted, the same call succeeds.
    files(binary=b"old binary", json_text="old")
    out = fresh("""
        import os, resource, signal
        for i in range(1500):
            z.insert_node_with_edges("KnowledgeItem", f"item-{i}", "ws", [i / 7.0 + 0.1] * 768)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, resource.RLIM_INFINITY))
        try:
            z.snapshot_arena()
        except OSError as e:
            print(e)
        print(open(".zelk_arena.bin", "rb").read() == b"old binary", open(".zelk_arena.json").read() == "old")
        print(sorted(os.listdir(".")))
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(z.snapshot_arena())
        print(os.path.getsize(".zelk_arena.bin"), os.path.getsize(".zelk_arena.json"))
    """)
    message, unchanged, listing, saved, sizes = out.stdout.splitlines()
    assert message == "JSON file write failed: File too large (os error 27)"
    assert unchanged == "True True"
    assert listing == str([BIN, JSON])
    assert saved == SAVED
    binary_size, json_size = map(int, sizes.split())
    assert 4 << 20 < binary_size < 8 << 20 < json_size


def test_load_replaces_the_whole_graph(fresh, files):
    # The restored texts are filed in the lexical index again on the way
    # (an insight, and a payload without a kind); the core tests check that.
    files(binary=arena(nodes=[(None, 0), (rule("loaded"), 1),
                              (node(properties=written(("semantic_insight", "restored insight"))), 1),
                              (node(properties=written(("payload", '{"text": "restored log"}'))), 1)]))
    out = fresh("""
        z.insert_rule("w", "d", "before one")
        z.insert_rule("w", "d", "before two")
        z.load_arena()
        print(z.fetch_rules("w", "d"))
    """)
    assert json.loads(out.stdout)["rules"] == [{"key": "NodeKey(1v1)", "rule": "loaded", "workspace_id": "w"}]


def test_load_refiles_restored_texts_for_hybrid_search(fresh, files):
    # Restored nodes that carry a "workspace_id" property are matched by it.
    # Before the load, slot 1's key text is filed with another text; after
    # it, only the restored texts count.
    def searchable(payload):
        return node(properties=written(("workspace_id", "w"), ("developer_id", "d"), ("payload", payload)))
    files(binary=arena(nodes=[(None, 0), (searchable("kubernetes rollout stalled"), 1),
                              (searchable("postgres vacuum finished"), 1)]))
    out = fresh("""
        z.insert_episodic_log("w", "d", '{"text": "zebra crossing"}')
        z.load_arena()
        for query in ("kubernetes", "zebra"):
            items = json.loads(z.hybrid_search("w", "d", query, [1.0] * 768, 0.0))["items"]
            print(json.dumps([(i["key"], i["score"]) for i in items]))
    """)
    kubernetes, zebra = (json.loads(line) for line in out.stdout.splitlines())
    assert kubernetes == [["NodeKey(1v1)", 1.0]]
    assert zebra == [["NodeKey(1v1)", 1.0], ["NodeKey(2v1)", 1.0]]  # no lexical signal: the stale text is gone


def test_a_stale_temporary_file_is_removed_not_trusted(fresh, tmp_path):
    # A process killed mid-write leaves its temporary file behind (a regular
    # file of this user with one link); the next snapshot removes it and
    # creates its own, rather than writing into it or piling up more.
    for name in (BIN, JSON):
        stale = tmp_path / (name + ".tmp")
        stale.write_bytes(b"half of an old snapshot" * 1000)
        os.chmod(stale, 0o644)
    fresh("print(z.snapshot_arena())")
    assert (tmp_path / BIN).read_bytes() == seal(EMPTY_BIN)
    assert (tmp_path / JSON).read_text() == EMPTY_JSON
    assert sorted(os.listdir(tmp_path)) == [BIN, JSON]
    for name in (BIN, JSON):
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o600


def test_a_temporary_path_that_is_a_link_is_refused(fresh, tmp_path):
    # Following a planted link would write the snapshot wherever it points.
    target = tmp_path / "elsewhere"
    target.write_text("untouched")
    os.symlink(target, tmp_path / (BIN + ".tmp"))
    out = fresh("""
        try:
            z.snapshot_arena()
        except OSError as e:
            print(str(e).split(":")[0])
    """)
    assert out.stdout.strip() == "Binary file write failed"
    assert target.read_text() == "untouched"


# --- files larger than the decoder's read window --------------------------------------
# The binary file is decoded as it is read, a piece at a time; these files span
# several pieces.

def knowledge_node(i):
    return node(i, "ws", None, i, [float(i % 7)] * 768,
                written(("semantic_insight", f"item {i}"), ("node_type", "KnowledgeItem")))


BIG_NODES = [(None, 0)] + [(knowledge_node(i), 1) for i in range(1, 701)]
BIG = arena(nodes=BIG_NODES)


def test_a_file_of_several_read_pieces_round_trips(fresh, tmp_path, files):
    assert len(BIG) > 2 << 20
    files(binary=BIG)
    out = fresh("""
        print(z.load_arena())
        print(json.loads(z.fetch_graph_metrics())["knowledge_items"])
        print(z.snapshot_arena())
    """)
    assert out.stdout.splitlines() == [FROM_BIN, "700", SAVED]
    assert out.stderr == ""
    assert (tmp_path / BIN).read_bytes() == seal(BIG)


def test_a_large_file_cut_short_falls_back_with_the_exact_place(fresh, files):
    # Cut inside the last node's embedding: the fault names where that
    # embedding starts and how many bytes were left from there.
    last = BIG_NODES[-1][0]
    slot = len(BIG) - len(table((None, 0))) - 4 - len(last) - 1  # the edge table, a version, the node, "present"
    start = slot + 1 + 8 + 1 + len(text("ws")) + 1 + 8 + 1  # id, workspace, no spatial, marker, "embedding present"
    cut = BIG[:start + 1000]
    files(binary=cut, json_text=EMPTY_JSON)
    out = fresh("print(z.load_arena())")
    assert out.stdout.strip() == FROM_JSON
    assert out.stderr == (f"{BAD_BIN}unexpected end of data: 3072 bytes needed, 1000 left at byte {start}"
                          ". Falling back to JSON...\n")


def test_a_directory_in_place_of_the_binary_file_is_not_found(fresh, tmp_path, files):
    os.mkdir(tmp_path / BIN)
    files(json_text=EMPTY_JSON)
    out = fresh("print(z.load_arena())")
    assert out.stdout.strip() == FROM_JSON
    assert out.stderr == NOT_FOUND + "\n"
