"""Curated sources, research metrics, and the assistant's log and recommendations."""

import json
import time
import uuid

import pytest

import zelk_graph as z


def uid(prefix="dev"):
    return f"{prefix}-{uuid.uuid4().hex}"


def now_ms():
    return time.time_ns() // 1_000_000


# --- curated sources -----------------------------------------------------------


def test_source_store_and_fetch_exact(fresh):
    before = now_ms()
    lines = fresh(
        """
        print(z.store_curated_source("TrustedSource", "docs.python.org", "reference"))
        print(z.fetch_curated_sources("TrustedSource"))
        print(z.fetch_curated_sources("trustedsource"))
        print(z.fetch_curated_sources("BlacklistedSource"))
        """
    ).stdout.splitlines()
    after = now_ms()
    assert lines[0] == '{"node_key":"NodeKey(1v1)","status":"success"}'
    ts = json.loads(lines[1])["sources"][0]["timestamp"]
    assert before <= ts <= after
    assert lines[1] == (
        '{"sources":[{"description":"reference","node_key":"NodeKey(1v1)",'
        f'"timestamp":{ts},"url_or_domain":"docs.python.org"}}],"status":"success"}}'
    )
    assert lines[2] == lines[3] == '{"sources":[],"status":"success"}'


def test_sources_listed_in_slot_order_per_type():
    kind = uid("Type")
    keys = [json.loads(z.store_curated_source(kind, f"u{i}", f"d{i}"))["node_key"] for i in range(3)]
    z.store_curated_source(kind + "x", "other", "other")
    sources = json.loads(z.fetch_curated_sources(kind))["sources"]
    assert [(s["node_key"], s["url_or_domain"], s["description"]) for s in sources] == [
        (keys[0], "u0", "d0"),
        (keys[1], "u1", "d1"),
        (keys[2], "u2", "d2"),
    ]


@pytest.mark.parametrize("kind", ["TrustedSource", "BlacklistedSource"])
def test_delete_recognised_types(kind):
    key = json.loads(z.store_curated_source(kind, uid("u"), "d"))["node_key"]
    assert z.delete_curated_source(key) == '{"msg":"Curated source deleted","status":"success"}'
    assert z.delete_curated_source(key) == '{"msg":"Curated source not found","status":"error"}'
    assert key not in [s["node_key"] for s in json.loads(z.fetch_curated_sources(kind))["sources"]]


@pytest.mark.parametrize("kind", ["trustedsource", "TrustedSource ", "Blacklisted", "Rule", "", "ProjectGoal"])
def test_other_types_listed_but_not_deleted(kind):
    url = uid("u")
    key = json.loads(z.store_curated_source(kind, url, "d"))["node_key"]
    assert z.delete_curated_source(key) == '{"msg":"Curated source not found","status":"error"}'
    listed = [s for s in json.loads(z.fetch_curated_sources(kind))["sources"] if s["node_key"] == key]
    assert [(s["url_or_domain"], s["description"]) for s in listed] == [(url, "d")]


def test_delete_refuses_rule_key():
    dev = uid()
    key = json.loads(z.insert_rule(None, dev, "keep me"))["node_key"]
    assert z.delete_curated_source(key) == '{"msg":"Curated source not found","status":"error"}'
    assert [r["key"] for r in json.loads(z.fetch_rules(None, dev))["rules"]] == [key]


def test_listing_another_kind_reports_empty_fields(fresh):
    lines = fresh(
        """
        z.insert_rule("w", "d", "a rule")
        print(z.fetch_curated_sources("Rule"))
        """
    ).json_lines()
    [source] = lines[0]["sources"]
    assert (source["node_key"], source["url_or_domain"], source["description"]) == ("NodeKey(1v1)", "", "")
    assert isinstance(source["timestamp"], int)


@pytest.mark.parametrize(
    "text",
    ['a "quoted" \\ path', "ctl \x01\x02\x1b\t\n", "nul\x00", "ünïcödé 网站 🔗", ""],
)
def test_source_texts_round_trip(text):
    kind = uid("T") + text
    z.store_curated_source(kind, text, text)
    [s] = json.loads(z.fetch_curated_sources(kind))["sources"]
    assert (s["url_or_domain"], s["description"]) == (text, text)


# --- research metrics ------------------------------------------------------------


def test_metric_insert_exact(fresh):
    lines = fresh(
        """
        print(z.insert_research_metric("w", "d", "{}"))
        print(z.insert_research_metric(None, "d", "not json"))
        """
    ).stdout.splitlines()
    assert lines == [
        '{"msg":"Research metric inserted","node_key":"NodeKey(1v1)","status":"success"}',
        '{"msg":"Research metric inserted","node_key":"NodeKey(2v1)","status":"success"}',
    ]


def test_metrics_across_workspaces_in_slot_order():
    dev, other = uid(), uid()
    z.insert_research_metric("w1", dev, '{"n":1}')
    z.insert_research_metric(other, other, '{"n":99}')
    z.insert_research_metric(None, dev, '{"n":2}')
    z.insert_research_metric("GLOBAL", dev, '{"n":3}')
    z.insert_research_metric("w1", dev, '{"n":4}')
    assert json.loads(z.fetch_research_metrics(dev))["metrics"] == [{"n": 1}, {"n": 2}, {"n": 3}, {"n": 4}]
    assert json.loads(z.fetch_research_metrics(other))["metrics"] == [{"n": 99}]
    assert z.fetch_research_metrics(uid()) == '{"metrics":[],"status":"success"}'


def test_metrics_ignore_other_kinds():
    dev = uid()
    z.insert_rule(None, dev, "[1]")
    z.store_project_goal(dev, None, "[2]")
    z.upsert_core_identity(dev, "[3]")
    assert json.loads(z.fetch_research_metrics(dev))["metrics"] == []


# --- the assistant's log and recommendations -----------------------------------------


def test_orvane_exact_texts(fresh):
    lines = fresh(
        """
        print(z.store_orvane_log("2024-01-01T00:00:00Z", "hello"))
        print(z.store_orvane_log("2024-01-01T00:00:00Z", "hello"))
        print(z.store_orvane_recommendation("refactor", "split the module", "0.9"))
        print(z.fetch_curated_sources("OrvaneRecommendation"))
        print(z.fetch_curated_sources("OrvaneEpisodicLog"))
        """
    ).stdout.splitlines()
    assert lines[:3] == [
        '{"msg":"Orvane log written natively to GraphArena.","node_key":"NodeKey(1v1)","status":"success"}',
        '{"msg":"Orvane log written natively to GraphArena.","node_key":"NodeKey(2v1)","status":"success"}',
        '{"msg":"Orvane recommendation written.","node_key":"NodeKey(3v1)","status":"success"}',
    ]
    # The type listing shows the nodes by kind: one recommendation, two logs.
    assert [s["node_key"] for s in json.loads(lines[3])["sources"]] == ["NodeKey(3v1)"]
    assert [s["node_key"] for s in json.loads(lines[4])["sources"]] == ["NodeKey(1v1)", "NodeKey(2v1)"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.store_orvane_recommendation("t", "r", 0.9), "argument 'confidence': 'float' object is not an instance of 'str'"),
        (lambda: z.store_orvane_recommendation("t", "r"), "store_orvane_recommendation() missing 1 required positional argument: 'confidence'"),
        (lambda: z.store_orvane_recommendation(None, "r", "1"), "argument 'rec_type': 'None' is not an instance of 'str'"),
        (lambda: z.store_orvane_recommendation("t", 1, "1"), "argument 'recommendation': 'int' object is not an instance of 'str'"),
        (lambda: z.store_orvane_log(12, "i"), "argument 'timestamp': 'int' object is not an instance of 'str'"),
        (lambda: z.store_orvane_log("t", None), "argument 'interaction': 'None' is not an instance of 'str'"),
        (lambda: z.store_orvane_log(), "store_orvane_log() missing 2 required positional arguments: 'timestamp' and 'interaction'"),
        (lambda: z.store_curated_source("T", "u"), "store_curated_source() missing 1 required positional argument: 'description'"),
        (lambda: z.store_curated_source(None, "u", "d"), "argument 'source_type': 'None' is not an instance of 'str'"),
        (lambda: z.store_curated_source("T", 1, "d"), "argument 'url_or_domain': 'int' object is not an instance of 'str'"),
        (lambda: z.store_curated_source("T", "u", 1.0), "argument 'description': 'float' object is not an instance of 'str'"),
        (lambda: z.fetch_curated_sources(None), "argument 'source_type': 'None' is not an instance of 'str'"),
        (lambda: z.delete_curated_source(1), "argument 'node_key_str': 'int' object is not an instance of 'str'"),
        (
            lambda: z.insert_research_metric(developer_id="d", payload_json="{}"),
            "insert_research_metric() missing 1 required positional argument: 'workspace_id'",
        ),
        (lambda: z.insert_research_metric("w", "d", {"a": 1}), "argument 'payload_json': 'dict' object is not an instance of 'str'"),
        (lambda: z.insert_research_metric("w", None, "{}"), "argument 'developer_id': 'None' is not an instance of 'str'"),
        (lambda: z.fetch_research_metrics(None), "argument 'developer_id': 'None' is not an instance of 'str'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_refused_calls_store_nothing(fresh):
    lines = fresh(
        """
        for call in (lambda: z.store_orvane_recommendation("t", "r", 0.9),
                     lambda: z.store_orvane_log("t", b"i"),
                     lambda: z.store_curated_source("T", "u", None),
                     lambda: z.insert_research_metric("w", "d", 1)):
            try:
                call()
            except TypeError:
                pass
        print(z.store_orvane_recommendation("t", "r", "0.9"))
        """
    ).stdout.splitlines()
    assert lines == ['{"msg":"Orvane recommendation written.","node_key":"NodeKey(1v1)","status":"success"}']


# --- stored node fields, seen through the generic listing ---------------------------


def test_recommendation_node(fresh):
    lines = fresh(
        """
        z.store_orvane_log("t", "i")
        z.store_orvane_recommendation("refactor", "split", "0.9")
        print(z.fetch_nodes_by_type("OrvaneRecommendation"))
        print(z.fetch_nodes_by_type("OrvaneEpisodicLog"))
        print(z.fetch_nodes_by_type("EpisodicLog"))
        print(z.fetch_graph_metrics())
        """
    ).json_lines()
    [rec] = lines[0]["nodes"]
    assert rec == {
        "confidence": "0.9",
        "marker": rec["marker"],
        "node_key": "NodeKey(2v1)",
        "node_type": "OrvaneRecommendation",
        "recommendation": "split",
        "type": "refactor",
    }
    [log] = lines[1]["nodes"]
    assert (log["node_key"], log["timestamp"], log["interaction"]) == ("NodeKey(1v1)", "t", "i")
    assert lines[2]["nodes"] == []
    assert (lines[3]["episodic_logs"], lines[3]["total_nodes"]) == (0, 2)


def test_source_timestamp_is_node_marker():
    kind = "TrustedSource"
    key = json.loads(z.store_curated_source(kind, uid("u"), "d"))["node_key"]
    [source] = [s for s in json.loads(z.fetch_curated_sources(kind))["sources"] if s["node_key"] == key]
    [node] = [n for n in json.loads(z.fetch_nodes_by_type(kind))["nodes"] if n["node_key"] == key]
    assert source["timestamp"] == node["marker"]
    assert (node["url_or_domain"], node["description"]) == (source["url_or_domain"], "d")


def test_generic_source_node_listed_and_deletable(fresh):
    lines = fresh(
        """
        z.insert_node_with_edges("BlacklistedSource", "{}")
        print(z.fetch_curated_sources("BlacklistedSource"))
        print(z.delete_curated_source("NodeKey(1v1)"))
        print(z.fetch_curated_sources("BlacklistedSource"))
        """
    ).json_lines()
    [s] = lines[0]["sources"]
    assert (s["node_key"], s["url_or_domain"], s["description"]) == ("NodeKey(1v1)", "", "")
    assert lines[1] == {"msg": "Curated source deleted", "status": "success"}
    assert lines[2] == {"sources": [], "status": "success"}


def test_deleted_metric_is_no_longer_listed():
    dev = uid()
    key = json.loads(z.insert_research_metric(None, dev, "[1]"))["node_key"]
    z.insert_research_metric(None, dev, "[2]")
    z.delete_node(key)
    assert json.loads(z.fetch_research_metrics(dev))["metrics"] == [[2]]
