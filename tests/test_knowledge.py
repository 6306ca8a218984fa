"""External knowledge (cached answers with expiry) and knowledge items."""

import json
import math
import struct
import time
import uuid

import pytest

import zelk_graph as z
from snapshot_edit import with_helpers

NO_KNOWLEDGE = '{"knowledge":[],"status":"success"}'
NO_ITEMS = '{"items":[],"status":"success"}'
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex}"


def now_ms():
    return time.time_ns() // 1_000_000


def next_millisecond():
    """Waits until the wall clock shows a later millisecond, so that the next
    record gets a later marker than the previous one."""
    start = now_ms()
    while now_ms() == start:
        pass


def knowledge(dev, query):
    return json.loads(z.fetch_external_knowledge(dev, query))["knowledge"]


def all_knowledge(dev):
    return json.loads(z.fetch_all_external_knowledge(dev))["knowledge"]


FAR_AHEAD = now_ms() + 100 * 365 * 24 * 3_600_000


# --- external knowledge ----------------------------------------------------------


def test_insert_and_fetch_exact_texts(fresh):
    out = fresh(
        """
        import time
        ahead = time.time_ns() // 1_000_000 + 3_600_000
        print(z.fetch_external_knowledge("d", "q"))
        print(z.fetch_all_external_knowledge("d"))
        print(z.insert_external_knowledge("w", "d", "q", "[1,2]", ahead))
        print(z.insert_external_knowledge(None, "d", "q", '{"b": 2, "a": 1.0}', ahead))
        print(z.insert_external_knowledge("w", "d", "q", "old", 0))
        print(z.fetch_external_knowledge("d", "q"))
        print(z.fetch_all_external_knowledge("d"))
        print(len(json.loads(z.fetch_nodes_by_type("ExternalKnowledge"))["nodes"]))
        """
    ).stdout.splitlines()
    assert out[0] == NO_KNOWLEDGE
    assert out[1] == NO_KNOWLEDGE
    assert out[2] == '{"msg":"External knowledge inserted","node_key":"NodeKey(1v1)","status":"success"}'
    assert out[3] == '{"msg":"External knowledge inserted","node_key":"NodeKey(2v1)","status":"success"}'
    assert out[4] == '{"msg":"External knowledge inserted","node_key":"NodeKey(3v1)","status":"success"}'
    assert out[5] == '{"knowledge":[[1,2],{"a":1.0,"b":2}],"status":"success"}'
    assert out[6] == (
        '{"knowledge":[{"developer_id":"d","node_key":"NodeKey(1v1)","query":"q","result":[1,2]},'
        '{"developer_id":"d","node_key":"NodeKey(2v1)","query":"q","result":{"a":1.0,"b":2}}],"status":"success"}'
    )
    # The expired entry is still in the graph.
    assert out[7] == "3"


def test_record_layout(fresh):
    out = fresh(
        """
        z.insert_external_knowledge(None, "d", " Q ", "{}", -42)
        print(z.fetch_nodes_by_type("ExternalKnowledge"))
        """
    ).stdout.strip()
    (node,) = json.loads(out)["nodes"]
    assert node["developer_id"] == "d"
    assert node["expires_at"] == "-42"
    assert node["query"] == " Q "
    assert node["result_json"] == "{}"
    assert node["node_key"] == "NodeKey(1v1)"


@pytest.mark.parametrize(
    "expires_at, current",
    [
        (I64_MAX, True),
        (FAR_AHEAD, True),
        (0, False),
        (-1, False),
        (I64_MIN, False),
        (1, False),
    ],
)
def test_expiry(expires_at, current):
    d, q = unique("d"), unique("q")
    z.insert_external_knowledge("w", d, q, '"answer"', expires_at)
    expected = ["answer"] if current else []
    assert knowledge(d, q) == expected
    assert [e["result"] for e in all_knowledge(d)] == expected


def test_entry_expires_once_its_millisecond_has_passed():
    d, q = unique("d"), unique("q")
    expiry = now_ms()
    z.insert_external_knowledge("w", d, q, "1", expiry)
    while now_ms() <= expiry:
        pass
    assert knowledge(d, q) == []


@pytest.mark.parametrize("value", [2**63, I64_MIN - 1, 2**64])
def test_expiry_out_of_range_is_overflow_and_stores_nothing(value):
    d = unique("d")
    with pytest.raises(OverflowError):
        z.insert_external_knowledge("w", d, "q", "1", value)
    assert all_knowledge(d) == []


@pytest.mark.parametrize(
    "args, name",
    [
        ((1, "d", "q", "1", 0), "workspace_id"),
        (("w", None, "q", "1", 0), "developer_id"),
        (("w", "d", 3, "1", 0), "query"),
        (("w", "d", "q", None, 0), "result_json"),
        (("w", "d", "q", "1", "0"), "expires_at"),
        (("w", "d", "q", "1", 1.5), "expires_at"),
    ],
)
def test_insert_argument_errors(args, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        z.insert_external_knowledge(*args)


@pytest.mark.parametrize("query", ["Query", "query ", " query", "QUERY", "quer", ""])
def test_query_must_match_exactly(query):
    d = unique("d")
    z.insert_external_knowledge("w", d, "query", "true", FAR_AHEAD)
    assert knowledge(d, "query") == [True]
    assert knowledge(d, query) == []


def test_visibility_of_shared_entries(fresh):
    out = fresh(
        """
        ahead = 2**62
        z.insert_external_knowledge("w", "alice", "q", '"a"', ahead)
        z.insert_external_knowledge("w", "GLOBAL_BACKGROUND_WORKER", "q", '"bg"', ahead)
        z.insert_external_knowledge("w", "bob", "q", '"b"', ahead)
        z.insert_external_knowledge("w", "GLOBAL", "q", '"g"', ahead)
        z.insert_external_knowledge("w", "bob", "q", '"old"', 0)
        for dev in ["alice", "bob", "GLOBAL", "global", "GLOBAL_BACKGROUND_WORKER"]:
            all_ = json.loads(z.fetch_all_external_knowledge(dev))["knowledge"]
            print(json.dumps([[e["developer_id"], e["result"]] for e in all_]))
            print(z.fetch_external_knowledge(dev, "q"))
        """
    ).stdout.splitlines()
    assert json.loads(out[0]) == [["alice", "a"], ["GLOBAL_BACKGROUND_WORKER", "bg"]]
    assert out[1] == '{"knowledge":["a"],"status":"success"}'
    assert json.loads(out[2]) == [["GLOBAL_BACKGROUND_WORKER", "bg"], ["bob", "b"]]
    assert out[3] == '{"knowledge":["b"],"status":"success"}'
    assert json.loads(out[4]) == [["alice", "a"], ["GLOBAL_BACKGROUND_WORKER", "bg"], ["bob", "b"], ["GLOBAL", "g"]]
    assert out[5] == '{"knowledge":["g"],"status":"success"}'
    assert json.loads(out[6]) == [["GLOBAL_BACKGROUND_WORKER", "bg"]]
    assert out[7] == NO_KNOWLEDGE
    assert json.loads(out[8]) == [["GLOBAL_BACKGROUND_WORKER", "bg"]]
    assert out[9] == '{"knowledge":["bg"],"status":"success"}'


def test_only_external_knowledge_nodes_are_read():
    d = unique("d")
    # A node of another type, even one that looks like an entry, is ignored.
    z.insert_node_with_edges("externalknowledge", '"x"', "w")
    z.insert_rule("w", d, "q")
    assert knowledge(d, "q") == []
    assert all_knowledge(d) == []


# --- knowledge items ---------------------------------------------------------------


def items(dev="d"):
    return json.loads(z.fetch_all_knowledge_items(dev))["items"]


def recent(ws, limit=None):
    r = z.fetch_recent_knowledge_items(ws, "d") if limit is None else z.fetch_recent_knowledge_items(ws, "d", limit)
    return json.loads(r)["items"]


def test_items_on_a_new_arena_and_exact_listing(fresh):
    out = fresh(
        """
        print(z.fetch_all_knowledge_items("d"))
        print(z.fetch_recent_knowledge_items("w", "d"))
        z.insert_node_with_edges("KnowledgeItem", '{"note": "json \\\\ text"}', "w")
        z.insert_node_with_edges("Note", "not an item", "w")
        z.insert_node_with_edges("KnowledgeItem", "global note")
        for dev in ["d", "someone else", ""]:
            print(z.fetch_all_knowledge_items(dev))
        print(z.fetch_recent_knowledge_items("w", "d", 0))
        """
    ).stdout.splitlines()
    assert out[0] == NO_ITEMS
    assert out[1] == NO_ITEMS
    expected = (
        '{"items":[{"embedding":[],"key":"NodeKey(1v1)","payload":"{\\"note\\": \\"json \\\\ text\\"}","workspace_id":"w"},'
        '{"embedding":[],"key":"NodeKey(3v1)","payload":"global note","workspace_id":null}],"status":"success"}'
    )
    assert out[2] == expected
    assert out[3] == expected
    assert out[4] == expected
    assert out[5] == NO_ITEMS
    assert json.loads(expected)["items"][0]["payload"] == '{"note": "json \\ text"}'


def test_embedding_values_are_widened_and_a_restored_nan_prints_as_null(fresh):
    # Embedding arguments must be finite; a NaN reaches the graph only from a
    # JSON snapshot that holds null in an embedding, and prints as null.
    out = fresh(
        with_helpers(
            """
            emb = [0.0] * 768
            emb[0] = 0.1
            emb[4] = -0.0
            emb[5] = 1.0
            emb[6] = 3.4028234663852886e38
            emb[7] = 1e-45
            emb[8] = 16777217.0
            z.insert_node_with_edges("KnowledgeItem", "t", None, emb)
            arena = snapshot()
            node(arena, 1)["embedding"][1] = None
            load(arena)
            print(z.fetch_all_knowledge_items("d"))
            """
        )
    ).stdout.strip()
    head = out[: out.index("]")]
    values = head[len('{"items":[{"embedding":[') :].split(",")
    assert len(values) == 768
    assert values[:10] == [
        "0.10000000149011612",
        "null",
        "0.0",
        "0.0",
        "-0.0",
        "1.0",
        "3.4028234663852886e38",
        "1.401298464324817e-45",
        "16777216.0",
        "0.0",
    ]
    assert set(values[10:]) == {"0.0"}
    # Each printed value is exactly the stored 32-bit value.
    assert struct.unpack("f", struct.pack("f", float(values[0])))[0] == float(values[0])
    assert math.isclose(float(values[0]), 0.1, rel_tol=1e-7)


def test_recent_items_newest_first_with_limit():
    w = unique("w")
    for i in range(3):
        next_millisecond()
        z.insert_node_with_edges("KnowledgeItem", f"n{i}", w)
    payloads = lambda got: [e["payload"] for e in got]  # noqa: E731
    mine = [e for e in recent(w, 100) if e["workspace_id"] == w]
    assert payloads(mine) == ["n2", "n1", "n0"]
    assert set(mine[0]) == {"key", "payload", "workspace_id"}
    # The newest items of the workspace lead the list, ahead of older ones.
    assert payloads(recent(w, 2)) == ["n2", "n1"]
    assert recent(w, 0) == []


def test_recent_items_equal_markers_keep_slot_order():
    w = unique("w")
    for i in range(30):
        z.insert_node_with_edges("KnowledgeItem", str(i), w)
    mine = [e for e in recent(w, 10**6) if e["workspace_id"] == w]
    assert len(mine) == 30
    # Keys carry the slot; markers are hidden, so check against the generic
    # listing, which sorts by the same markers.
    by_type = [n for n in json.loads(z.fetch_nodes_by_type("KnowledgeItem"))["nodes"] if n["semantic_insight"] in {str(i) for i in range(30)}]
    marker = {n["node_key"]: n["marker"] for n in by_type}
    ms = [marker[e["key"]] for e in mine]
    assert ms == sorted(ms, reverse=True)
    for m in set(ms):
        texts = [int(e["payload"]) for e in mine if marker[e["key"]] == m]
        assert texts == sorted(texts)


@pytest.mark.parametrize(
    "item_ws, query_ws, visible",
    [
        ("w1", "w1", True),
        ("w2", "w1", False),
        ("w2", "GLOBAL", True),
        (None, "w1", True),
        ("GLOBAL", "w1", True),
        ("W1", "w1", False),
        ("w1 ", "w1", False),
        ("global", "w1", False),
        ("w1", "global", False),
    ],
)
def test_recent_items_workspace_rule(fresh, item_ws, query_ws, visible):
    out = fresh(
        f"""
        z.insert_node_with_edges("KnowledgeItem", "note", {item_ws!r})
        print(z.fetch_recent_knowledge_items({query_ws!r}, "anyone"))
        """
    ).stdout.strip()
    ws_json = json.dumps(item_ws)
    expected = f'{{"items":[{{"key":"NodeKey(1v1)","payload":"note","workspace_id":{ws_json}}}],"status":"success"}}'
    assert out == (expected if visible else NO_ITEMS)


@pytest.mark.parametrize("node_type", ["knowledgeitem", "KnowledgeItems", "KnowledgeItem ", " KnowledgeItem", "KNOWLEDGEITEM"])
def test_near_miss_types_are_not_items(fresh, node_type):
    out = fresh(
        f"""
        z.insert_node_with_edges({node_type!r}, "note")
        print(z.fetch_all_knowledge_items("d"))
        print(z.fetch_recent_knowledge_items("GLOBAL", "d"))
        """
    ).stdout.splitlines()
    assert out == [NO_ITEMS, NO_ITEMS]


def test_item_argument_errors():
    with pytest.raises(OverflowError):
        z.fetch_recent_knowledge_items("w", "d", -1)
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        z.fetch_recent_knowledge_items("w", "d", "5")
    with pytest.raises(TypeError, match=r"^argument 'developer_id': "):
        z.fetch_recent_knowledge_items("w", None)
    with pytest.raises(TypeError, match=r"^argument 'developer_id': "):
        z.fetch_all_knowledge_items(1)
    with pytest.raises(TypeError, match=r"^argument 'workspace_id': "):
        z.fetch_recent_knowledge_items(None, "d")


def test_expiry_text_restored_from_a_snapshot(fresh):
    # Only decimal integers (optional sign) expire; other texts never do.
    texts = {
        "soon": True,
        "1e3": True,
        " 5": True,
        "5 ": True,
        "0x10": True,
        "99999999999999999999": True,
        "": True,
        "+0": False,
        "-1": False,
        "007": False,
        "-9223372036854775808": False,
    }
    out = fresh(
        with_helpers(
            f"""
            texts = {list(texts)!r}
            for i, _ in enumerate(texts):
                z.insert_external_knowledge("w", "d", "q", json.dumps(i), 2**62)
            z.insert_external_knowledge("w", "d", "q", '"no expiry"', 0)
            arena = snapshot()
            for i, t in enumerate(texts):
                set_values(node(arena, i + 1), "expires_at", [t])
            drop_key(node(arena, len(texts) + 1), "expires_at")
            load(arena)
            print(z.fetch_external_knowledge("d", "q"))
            print(json.dumps([e["result"] for e in json.loads(z.fetch_all_external_knowledge("GLOBAL"))["knowledge"]]))
            """
        )
    ).stdout.splitlines()
    expected = [i for i, current in enumerate(texts.values()) if current] + ["no expiry"]
    assert json.loads(out[0])["knowledge"] == expected
    assert json.loads(out[1]) == expected


def test_entries_missing_fields(fresh):
    out = fresh(
        with_helpers(
            """
            z.insert_external_knowledge("w", "d", "q", '"no query"', 2**62)
            z.insert_external_knowledge("w", "d", "q", '"no owner"', 2**62)
            z.insert_external_knowledge("w", "d", "q", '"no result"', 2**62)
            arena = snapshot()
            drop_key(node(arena, 1), "query")
            drop_key(node(arena, 2), "developer_id")
            drop_key(node(arena, 3), "result_json")
            load(arena)
            print(z.fetch_all_external_knowledge("GLOBAL"))
            print(z.fetch_all_external_knowledge("d"))
            print(z.fetch_external_knowledge("d", "q"))
            """
        )
    ).stdout.splitlines()
    only = '{"knowledge":[{"developer_id":"d","node_key":"NodeKey(1v1)","query":"","result":"no query"}],"status":"success"}'
    assert out[0] == only
    assert out[1] == only
    assert out[2] == NO_KNOWLEDGE
