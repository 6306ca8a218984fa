"""The nodes record functions create, read back from the JSON snapshot:
node fields, property values and the dot each write carries."""

import json
import textwrap
import time

import pytest


class Snap:
    """Runs calls on a new graph in `tmp_path`, saves it, and reads the JSON snapshot back."""

    def __init__(self, fresh, tmp_path):
        self.fresh = fresh
        self.dir = tmp_path

    def __call__(self, calls):
        before = time.time_ns()
        self.fresh(textwrap.dedent(calls) + "\nz.snapshot_arena()\n")
        after = time.time_ns()
        return self.live_nodes(".zelk_arena.json"), before, after

    def live_nodes(self, name):
        with open(self.dir / name, encoding="utf-8") as f:
            arena = json.load(f)
        return [s["value"] for s in arena["nodes"][1:] if s["value"] is not None]


@pytest.fixture
def snap(fresh, tmp_path):
    return Snap(fresh, tmp_path)


def single_dot(clock):
    [(actor, counter)] = clock["dots"].items()
    return int(actor), counter


def props_in_write_order(node):
    """(key, [values]) ordered by the dot of each key's write."""
    entries = node["properties"]["entries"]
    order = sorted(entries, key=lambda k: single_dot(entries[k]["clock"])[1])
    return [(k, list(entries[k]["val"]["entries"])) for k in order]


CREATIONS = [
    ('z.store_deployment_marker("u-1")', "system", "nanos", [("node_type", ["DeploymentMarker"]), ("uuid", ["u-1"])]),
    ('z.insert_rule("w", "d", "r")', "w", "same", [("node_type", ["Rule"]), ("developer_id", ["d"]), ("rule_text", ["r"])]),
    ('z.insert_rule(None, "d", "r")', None, "same", [("node_type", ["Rule"]), ("developer_id", ["d"]), ("rule_text", ["r"])]),
    ('z.store_project_goal("d", "w", "g")', "w", "same", [("node_type", ["ProjectGoal"]), ("developer_id", ["d"]), ("goal_text", ["g"])]),
    ('z.store_project_goal("d", None, "g")', None, "same", [("node_type", ["ProjectGoal"]), ("developer_id", ["d"]), ("goal_text", ["g"])]),
    ('z.insert_research_metric("w", "d", "x")', "w", "same", [("node_type", ["ResearchMetric"]), ("developer_id", ["d"]), ("payload_json", ["x"])]),
    ('z.upsert_core_identity("d", "p")', None, "same", [("node_type", ["CoreIdentity"]), ("developer_id", ["d"]), ("identity_payload", ["p"])]),
    ('z.update_psych_profile("d", "s")', None, "zero", [("node_type", ["UserPsychProfile"]), ("developer_id", ["d"]), ("state_json", ["s"])]),
    ('z.store_curated_source("Any Type", "u", "t")', None, "same", [("node_type", ["Any Type"]), ("url_or_domain", ["u"]), ("description", ["t"])]),
    ('z.store_orvane_log("ts", "i")', "Orvane", "same", [("node_type", ["OrvaneEpisodicLog"]), ("timestamp", ["ts"]), ("interaction", ["i"])]),
    (
        'z.store_orvane_recommendation("k", "r", "0.9")',
        "Orvane",
        "same",
        [("node_type", ["OrvaneRecommendation"]), ("type", ["k"]), ("recommendation", ["r"]), ("confidence", ["0.9"])],
    ),
]


@pytest.mark.parametrize("call, workspace, stamp, props", CREATIONS)
def test_created_record_node(snap, call, workspace, stamp, props):
    [node], before, after = snap(call)
    assert node["workspace_id"] == workspace
    assert node["spatial"] is None and node["embedding"] is None
    if stamp == "nanos":
        assert before <= node["id"] <= after
        assert node["marker"] == 0
    else:
        assert before // 1_000_000 <= node["id"] <= after // 1_000_000
        assert node["marker"] == (0 if stamp == "zero" else node["id"])
    assert props_in_write_order(node) == props
    # One write per property with actor 1, dots (1, 1), (1, 2), ... in order.
    entries = node["properties"]["entries"]
    assert [single_dot(entries[k]["clock"]) for k, _ in props_in_write_order(node)] == [(1, i + 1) for i in range(len(props))]
    assert node["properties"]["clock"] == {"dots": {"1": len(props)}}


@pytest.mark.parametrize("second", ["same", "other"])
@pytest.mark.parametrize("write, prop, marker", [("upsert_core_identity", "identity_payload", "moves"),
                                                 ("update_psych_profile", "state_json", "zero")])
def test_a_second_write_of_a_document_adds_to_its_record(snap, write, prop, marker, second):
    # The record keeps its id; the write takes the next dot of actor 1, and
    # the text it adds carries that dot (a text written again moves to it).
    text = "P" if second == "same" else "Q"
    nodes, _, _ = snap(
        f"""
        z.{write}("d", "P")
        z.snapshot_arena()
        import shutil; shutil.copy(".zelk_arena.json", "first.json")
        z.{write}("d", {text!r})
        """
    )
    [first] = snap.live_nodes("first.json")
    [node] = nodes
    assert first["properties"]["clock"] == {"dots": {"1": 3}}
    assert first["properties"]["entries"][prop]["val"]["entries"] == {"P": {"dots": {"1": 3}}}
    assert node["properties"]["clock"] == {"dots": {"1": 4}}
    expected = {"P": {"dots": {"1": 3}}, "Q": {"dots": {"1": 4}}} if second == "other" else {"P": {"dots": {"1": 4}}}
    assert node["properties"]["entries"][prop]["val"]["entries"] == expected
    assert node["id"] == first["id"]
    if marker == "zero":
        assert first["marker"] == node["marker"] == 0
    else:
        assert node["marker"] >= first["marker"] > 0
