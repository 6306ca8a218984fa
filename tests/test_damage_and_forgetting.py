"""Two promises about what the memory holds.

A damaged binary snapshot never loads as a different graph: the checksum
cannot be switched off by damage that moves the file's end, so such a file
takes the JSON fallback. And a removed record stops shaping search scores at
once, whatever function removed it: scores equal those of a memory that never
held it, before and after a save and a load.
"""

import json

import pytest

from arena_builder import N, write_arena

FROM_JSON = '{"msg":"Arena hydrated from JSON fallback disk","status":"success"}'
FROM_BIN = '{"msg":"Arena loaded from binary disk","status":"success"}'

# Saves one rule, lets `damage(data)` rewrite the binary file, then loads.
DAMAGE_BODY = """
    z.insert_rule(None, "SYSTEM", "always run the tests")
    z.snapshot_arena()
    data = open(".zelk_arena.bin", "rb").read()
    def flip(b, at):
        b = bytearray(b)
        b[at] ^= 2
        return bytes(b)
    def damage(data):
        return {expr}
    open(".zelk_arena.bin", "wb").write(damage(data))
    print(z.load_arena())
    print(json.loads(z.fetch_rules("GLOBAL", "x"))["rules"][0]["rule"])
"""


@pytest.mark.parametrize("expr", [
    'data + b"junk after the trailer"',
    'data + b"\\0"',
    "data[:-1]",
    'flip(data, data.find(b"always")) + b"\\0"',
    'flip(data, data.find(b"always"))[:-1]',
    "data[:-8]",  # a cut trailer
], ids=["junk", "one-byte", "last-byte-cut", "flip-and-byte", "flip-and-cut", "cut-trailer"])
def test_damage_that_moves_the_end_falls_back_to_json(fresh, expr):
    out = fresh(DAMAGE_BODY.format(expr=expr))
    assert out.stdout.splitlines() == [FROM_JSON, "always run the tests"]
    assert "Binary deserialization failed" in out.stderr


def test_a_flipped_bit_anywhere_never_loads_an_altered_graph(fresh):
    # Every byte of a small file, flipped alone and with the end moved.
    out = fresh("""
        z.insert_rule(None, "SYSTEM", "always run the tests")
        z.snapshot_arena()
        data = open(".zelk_arena.bin", "rb").read()
        answers = set()
        for at in range(len(data)):
            for tail in (b"", b"\\0", None):
                b = bytearray(data)
                b[at] ^= 1 << (at % 8)
                b = bytes(b) + tail if tail is not None else bytes(b)[:-1]
                open(".zelk_arena.bin", "wb").write(b)
                answers.add((z.load_arena(), json.loads(z.fetch_rules("GLOBAL", "x"))["rules"][0]["rule"]))
        print(json.dumps(sorted(answers)))
    """)
    assert json.loads(out.stdout) == [[FROM_JSON, "always run the tests"]]


def test_a_file_of_the_older_kind_still_loads(fresh):
    # No trailer and nothing after the arena: as files were written before
    # they were sealed.
    out = fresh("""
        z.insert_rule(None, "SYSTEM", "always run the tests")
        z.snapshot_arena()
        data = open(".zelk_arena.bin", "rb").read()
        open(".zelk_arena.bin", "wb").write(data[:-16])
        print(z.load_arena())
        print(json.loads(z.fetch_rules("GLOBAL", "x"))["rules"][0]["rule"])
    """)
    assert out.stdout.splitlines() == [FROM_BIN, "always run the tests"]


# --- removals forget their documents ----------------------------------------------

# Three logs that every search ranks, then (in one of the two memories) a
# record of the kind under test, with its own text, removed again by `remove`.
SCORES_BODY = """
    import math
    def emb(i):
        return [math.sin(i * 7 + j) for j in range(768)]
    for i, text in enumerate(["zebra crossing", "deploy failed twice", "zebra deploy"]):
        z.insert_episodic_log("w", "d", json.dumps({{"event": text}}), emb(i))
    def scores():
        items = json.loads(z.hybrid_search("w", "d", "zebra deploy", emb(5), 0.5))["items"]
        return [(it["payload"], it["score"]) for it in items]
    if {hold}:
{setup}
{remove}
    print(json.dumps(scores()))
    z.snapshot_arena()
    z.load_arena()
    print(json.dumps(scores()))
"""

def generic_insert(kind):
    # The generic insert answers no key; its node is the fourth one written.
    return f'        z.insert_node_with_edges({kind!r}, "zebra zebra zebra", "w", None)\n        key = "NodeKey(4v1)"'


@pytest.mark.parametrize("kind, remove", [
    ("Note", 'z.delete_node(key)'),
    ("Rule", 'assert json.loads(z.delete_rule(key))["status"] == "success"'),
    ("TrustedSource", 'assert json.loads(z.delete_curated_source(key))["status"] == "success"'),
    ("BlacklistedSource", 'assert json.loads(z.delete_curated_source(key))["status"] == "success"'),
])
def test_every_typed_delete_forgets_the_document(fresh, kind, remove):
    def run(hold):
        body = SCORES_BODY.format(hold=hold, setup=generic_insert(kind), remove="        " + remove)
        return fresh(body).stdout.splitlines()

    held_then_removed, never_held = run(True), run(False)
    assert held_then_removed == never_held
    assert held_then_removed[0] == held_then_removed[1]  # and the same after a save and a load


@pytest.mark.parametrize("node, remove", [
    (N([("node_type", "AuthorizedEmail"), ("email", "a@b.c"), ("semantic_insight", "zebra zebra zebra")], "w"),
     'assert json.loads(z.revoke_authorized_email("a@b.c"))["removed_count"] == 1'),
    (N([("node_type", "DeveloperAccount"), ("device_id", "dev-1"), ("semantic_insight", "zebra zebra zebra")], "w"),
     'assert json.loads(z.revoke_device_key("dev-1"))["removed_count"] == 1'),
    (N([("node_type", "DeveloperAccount"), ("google_uid", "uid-1"), ("semantic_insight", "zebra zebra zebra")], "w"),
     'assert json.loads(z.revoke_developer_account("uid-1"))["removed_count"] == 1'),
], ids=["email", "device", "account"])
def test_every_revoke_forgets_the_document(fresh, tmp_path, node, remove):
    # Registry records carry a text only when a restored memory gave them one.
    def run(hold):
        write_arena(tmp_path, [node] if hold else [])
        body = "    z.load_arena()\n" + SCORES_BODY.format(hold=hold, setup="        pass", remove="        " + remove)
        return fresh(body).stdout.splitlines()

    held_then_revoked, never_held = run(True), run(False)
    assert held_then_revoked == never_held
    assert held_then_revoked[0] == held_then_revoked[1]
