"""Generic node operations: insert, delete, listing by type, graph counts."""

import json
import textwrap
import uuid

import pytest

import zelk_graph as z
from snapshot_edit import with_helpers

EMPTY_METRICS = '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":0}'


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex}"


def total_nodes():
    return json.loads(z.fetch_graph_metrics())["total_nodes"]


def listed(node_type):
    return json.loads(z.fetch_nodes_by_type(node_type))["nodes"]


def test_insert_list_delete_on_a_new_arena(fresh):
    out = fresh(
        """
        import time
        print(z.fetch_graph_metrics())
        before = time.time_ns() // 1_000_000
        r = z.insert_node_with_edges("Note", "{}")
        after = time.time_ns() // 1_000_000
        print(r)
        print(json.dumps([before, after]))
        print(z.fetch_nodes_by_type("Note"))
        print(z.fetch_nodes_by_type("note"))
        print(z.fetch_graph_metrics())
        print(z.delete_node("NodeKey(1v1)"))
        print(z.delete_node("NodeKey(1v1)"))
        print(z.fetch_nodes_by_type("Note"))
        print(z.fetch_graph_metrics())
        """
    ).stdout.splitlines()
    assert out[0] == EMPTY_METRICS
    ms = json.loads(out[1])["node_id"][len("node_"):]
    before, after = json.loads(out[2])
    assert before <= int(ms) <= after
    assert out[1] == f'{{"node_id":"node_{ms}","node_type":"Note","status":"success","workspace_id":null}}'
    assert out[3] == (
        f'{{"nodes":[{{"marker":{ms},"node_key":"NodeKey(1v1)","node_type":"Note","semantic_insight":"{{}}"}}],'
        '"status":"success"}'
    )
    assert out[4] == '{"nodes":[],"status":"success"}'
    assert out[5] == '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":1}'
    assert out[6] == '{"msg":"Node deleted","status":"success"}'
    assert out[7] == '{"msg":"Node not found","status":"error"}'
    assert out[8] == '{"nodes":[],"status":"success"}'
    assert out[9] == EMPTY_METRICS


def test_insert_echoes_workspace_and_type():
    t = unique("Typ\"e")
    r = json.loads(z.insert_node_with_edges(t, "m", "ws-1", [0.0] * 768))
    assert r["node_type"] == t
    assert r["workspace_id"] == "ws-1"
    assert r["status"] == "success"
    # Neither the workspace nor the embedding is part of the listing.
    (node,) = listed(t)
    assert set(node) == {"marker", "node_key", "node_type", "semantic_insight"}


@pytest.mark.parametrize("length", [0, 1, 767, 769, 1536])
def test_wrong_embedding_length_is_refused_and_changes_nothing(length):
    t = unique("Wrong")
    before = total_nodes()
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        z.insert_node_with_edges(t, "text", None, [0.5] * length)
    assert total_nodes() == before
    assert listed(t) == []
    # The refusal left the locks usable.
    z.insert_node_with_edges(t, "text", None, [0.5] * 768)
    assert total_nodes() == before + 1


@pytest.mark.parametrize(
    "embedding, message",
    [
        ("x" * 768, "argument 'embedding': Can't extract `str` to `Vec`"),
        (42, None),
    ],
)
def test_embedding_of_wrong_type_is_refused_before_anything_changes(embedding, message):
    before = total_nodes()
    with pytest.raises(TypeError) as info:
        z.insert_node_with_edges("Note", "{}", None, embedding)
    assert str(info.value).startswith("argument 'embedding': ")
    if message:
        assert str(info.value) == message
    assert total_nodes() == before


@pytest.mark.parametrize("metadata", ["not json", "", '{"a": 1,}', "line\nbreak \"quoted\" \\ \u00e9\u4e2d", "\x00nul"])
def test_metadata_is_stored_verbatim_and_never_parsed(metadata):
    t = unique("Meta")
    z.insert_node_with_edges(t, metadata)
    (node,) = listed(t)
    assert node["semantic_insight"] == metadata


def test_same_millisecond_inserts_share_node_id_but_not_key():
    t = unique("Same")
    for _ in range(1000):
        a = json.loads(z.insert_node_with_edges(t, "a"))["node_id"]
        b = json.loads(z.insert_node_with_edges(t, "b"))["node_id"]
        if a == b:
            break
    else:
        pytest.skip("no two inserts landed in one millisecond")
    same = [n for n in listed(t) if n["marker"] == int(a[len("node_"):])]
    keys = {n["node_key"] for n in same}
    assert len(same) >= 2 and len(keys) == len(same)


def test_listing_is_newest_first_and_stable_for_equal_markers():
    t = unique("Order")
    for i in range(30):
        z.insert_node_with_edges(t, str(i))
    nodes = listed(t)
    assert len(nodes) == 30
    markers = [n["marker"] for n in nodes]
    assert markers == sorted(markers, reverse=True)
    # Equal markers keep insertion (slot) order, which here is the text order.
    for m in set(markers):
        texts = [int(n["semantic_insight"]) for n in nodes if n["marker"] == m]
        assert texts == sorted(texts)


@pytest.mark.parametrize("query", ["note", "Note ", " Note", "NOTE", "No", ""])
def test_type_match_is_exact(fresh, query):
    out = fresh(
        f"""
        z.insert_node_with_edges("Note", "{{}}")
        print(z.fetch_nodes_by_type({query!r}))
        print(len(json.loads(z.fetch_nodes_by_type("Note"))["nodes"]))
        """
    ).stdout.splitlines()
    assert out == ['{"nodes":[],"status":"success"}', "1"]


@pytest.mark.parametrize(
    "key_text",
    ["", "NodeKey(0v0)", "NodeKey(1v2)", "NodeKey(01v1)", "NodeKey(1v1) ", "nodekey(1v1)", "node_1", "NodeKey(99999v1)"],
)
def test_delete_of_unknown_or_malformed_key_is_an_error_status(fresh, key_text):
    out = fresh(
        f"""
        z.insert_node_with_edges("Note", "{{}}")
        print(z.delete_node({key_text!r}))
        print(z.fetch_graph_metrics())
        """
    ).stdout.splitlines()
    assert out[0] == '{"msg":"Node not found","status":"error"}'
    assert json.loads(out[1])["total_nodes"] == 1


def test_delete_removes_any_kind_and_a_reused_slot_gets_a_new_key(fresh):
    out = fresh(
        """
        z.store_deployment_marker("m")
        print(z.check_deployment_marker("m"))
        print(z.delete_node("NodeKey(1v1)"))
        print(z.check_deployment_marker("m"))
        z.insert_node_with_edges("Note", "again")
        print(z.fetch_nodes_by_type("Note"))
        print(z.delete_node("NodeKey(1v1)"))
        """
    ).stdout.splitlines()
    assert out[0] == "True"
    assert out[1] == '{"msg":"Node deleted","status":"success"}'
    assert out[2] == "False"
    assert json.loads(out[3])["nodes"][0]["node_key"] == "NodeKey(1v3)"
    assert out[4] == '{"msg":"Node not found","status":"error"}'


def test_property_with_several_values_lists_as_array_oldest_first(fresh):
    # A delivered insight holds its queued text and its marked text.
    out = fresh(
        """
        z.insert_proactive_insight(None, "d", '{"text": "hi", "delivered": false}')
        z.fetch_undelivered_insights("d")
        print(z.fetch_nodes_by_type("ProactiveInsight"))
        """
    ).stdout.strip()
    node = json.loads(out)["nodes"][0]
    assert node["insight_json"] == ['{"text": "hi", "delivered": false}', '{"delivered":true,"text":"hi"}']
    assert node["developer_id"] == "d"
    assert list(node) == sorted(node)
    assert out.index('"developer_id"') < out.index('"insight_json"') < out.index('"marker"') < out.index('"node_key"')


def test_metrics_count_typed_logs_and_untyped_nodes_with_a_payload(fresh):
    out = fresh(
        """
        z.insert_node_with_edges("EpisodicLog", "a")
        z.insert_node_with_edges("KnowledgeItem", "b")
        z.insert_node_with_edges("KnowledgeItem", "c")
        z.insert_node_with_edges("knowledgeitem", "d")
        print(z.fetch_graph_metrics())
        z.insert_episodic_log("w", "d", "{}")
        z.insert_episodic_log("w2", "e", "not json")
        z.store_deployment_marker("x")
        z.query_graph('{"action": "SCHEDULE_LABOR", "payload": {"job": 1}}')  # typed, with a payload
        print(z.fetch_graph_metrics())
        """
    ).stdout.splitlines()
    assert out == [
        '{"episodic_logs":1,"knowledge_items":2,"status":"success","total_edges":0,"total_nodes":4}',
        '{"episodic_logs":3,"knowledge_items":2,"status":"success","total_edges":0,"total_nodes":8}',
    ]


def test_metrics_refuses_arguments():
    with pytest.raises(TypeError):
        z.fetch_graph_metrics(1)


# --- states only a snapshot can produce -----------------------------------------------


def test_listing_sorts_by_marker_largest_first(fresh):
    out = fresh(
        with_helpers(
            """
            for t in ["a", "b", "c"]:
                z.insert_node_with_edges("Note", t)
            arena = snapshot()
            for idx, m in [(1, 5), (2, 9), (3, 7)]:
                node(arena, idx)["marker"] = m
            load(arena)
            print(json.dumps([[n["marker"], n["semantic_insight"]] for n in json.loads(z.fetch_nodes_by_type("Note"))["nodes"]]))
            """
        )
    ).stdout.strip()
    assert json.loads(out) == [[9, "b"], [7, "c"], [5, "a"]]


def test_properties_named_marker_or_node_key_replace_the_reported_fields(fresh):
    out = fresh(
        with_helpers(
            """
            for t in ["a", "b", "c", "d", "e"]:
                z.insert_node_with_edges("Note", t)
            arena = snapshot()
            node(arena, 1)["marker"] = -5
            node(arena, 2)["marker"] = 100
            set_values(node(arena, 2), "marker", ["12"])         # a text, not an integer: sorts as 0
            node(arena, 3)["marker"] = 5
            set_values(node(arena, 3), "node_key", ["custom"])
            node(arena, 4)["marker"] = 3
            set_values(node(arena, 4), "marker", ["1", "2"])     # two values: an array, sorts as 0
            node(arena, 5)["marker"] = 50
            set_values(node(arena, 5), "marker", [])             # empty set: left out, marker stays
            load(arena)
            print(z.fetch_nodes_by_type("Note"))
            """
        )
    ).stdout.strip()
    nodes = json.loads(out)["nodes"]
    assert [n["semantic_insight"] for n in nodes] == ["e", "c", "b", "d", "a"]
    assert [n["marker"] for n in nodes] == [50, 5, "12", ["1", "2"], -5]
    assert [n["node_key"] for n in nodes] == ["NodeKey(5v1)", "custom", "NodeKey(2v1)", "NodeKey(4v1)", "NodeKey(1v1)"]
    assert '{"marker":"12","node_key":"NodeKey(2v1)","node_type":"Note","semantic_insight":"b"}' in out
    assert '{"marker":5,"node_key":"custom","node_type":"Note","semantic_insight":"c"}' in out


def test_deleting_a_node_takes_its_document_out_of_the_lexical_index(fresh):
    # Three search candidates (they carry "workspace_id" and "developer_id"
    # properties) and one plain note in the last slot. Deleting the note must
    # leave the candidates scored exactly as if the note had never existed.
    setup = """
        for text in ["alpha beta", "alpha alpha gamma delta", "zeta", "alpha omega alpha alpha"]:
            z.insert_node_with_edges("Note", text)
        arena = snapshot()
        for idx in (1, 2, 3):
            set_values(node(arena, idx), "workspace_id", ["w"])
            set_values(node(arena, idx), "developer_id", ["global"])

        def search():
            return z.hybrid_search("w", "dev", "alpha", [1.0] * 768, 0.0)
        """
    worlds = {
        "deleted": """
            load(arena)
            assert z.delete_node("NodeKey(4v1)") == '{"msg":"Node deleted","status":"success"}'
            print(search())
            """,
        "never": """
            arena["nodes"][4] = {"value": None, "version": 2}
            load(arena)
            print(search())
            """,
        "kept": """
            load(arena)
            print(search())
            """,
    }
    out = {name: fresh(with_helpers(setup) + textwrap.dedent(body)).stdout.strip() for name, body in worlds.items()}
    assert json.loads(out["never"])["items"]  # the candidates are found
    assert out["deleted"] == out["never"]
    # The note's document does shape the scores while it is there.
    assert out["kept"] != out["never"]


def test_listing_by_type_never_shows_a_token_hash(fresh):
    out = fresh("""
        z.provision_api_key("uid-1", "team-1", "secret-hash-0123456789", "dev-1", "laptop")
        print(z.fetch_nodes_by_type("DeveloperAccount"))
    """)
    (listing,) = out.json_lines()
    (node,) = listing["nodes"]
    assert "secret-hash-0123456789" not in out.stdout
    assert "token_hash" not in node
    assert node["google_uid"] == "uid-1" and node["device_id"] == "dev-1"
