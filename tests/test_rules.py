"""Rules: scope words, listing order, deletion by key text."""

import json
import uuid

import pytest

import zelk_graph as z


def uid(prefix):
    return f"{prefix}-{uuid.uuid4().hex}"


# Rules stored in a fresh graph, in this order (slot i+1 holds RULES[i]).
RULES = [
    ("A", None, "SYSTEM"),  # every workspace, every developer
    ("B", "w1", "d1"),
    ("C", "GLOBAL", "d1"),  # every workspace, developer d1
    ("D", "global", "d1"),  # lower case: an ordinary workspace name
    ("E", "w1", "System"),  # mixed case: an ordinary developer name
    ("F", "GLOBAL ", "d1"),  # trailing blank: an ordinary workspace name
    ("G", None, "d2"),
]


@pytest.mark.parametrize(
    "workspace, developer, expected",
    [
        ("w1", "d1", "ABC"),
        ("GLOBAL", "d1", "ABCDF"),
        ("w2", "d1", "AC"),
        (None, "d1", "AC"),
        ("w1", "d2", "AG"),
        (None, "d2", "AG"),
        ("global", "d1", "ACD"),
        ("GLOBAL ", "d1", "ACF"),
        ("w1", "System", "AE"),
        ("w1", "SYSTEM", "A"),
        ("GLOBAL", "nobody", "A"),
        ("", "", "A"),
    ],
)
def test_fetch_rules_scope(fresh, workspace, developer, expected):
    out = fresh(
        f"""
        for text, ws, dev in {RULES!r}:
            z.insert_rule(ws, dev, text)
        print(z.fetch_rules({workspace!r}, {developer!r}))
        """
    ).json_lines()[0]
    assert out["status"] == "success"
    assert "".join(r["rule"] for r in out["rules"]) == expected
    by_text = {text: (i + 1, ws) for i, (text, ws, _) in enumerate(RULES)}
    for r in out["rules"]:
        slot, ws = by_text[r["rule"]]
        assert r["key"] == f"NodeKey({slot}v1)"
        assert r["workspace_id"] == ws


def test_insert_and_fetch_exact_texts(fresh):
    out = fresh(
        """
        print(z.insert_rule("w1", "d1", "first"))
        print(z.insert_rule(None, "d1", "second"))
        print(z.fetch_rules("w1", "d1"))
        print(z.fetch_rules("w1", "d9"))
        """
    ).stdout.splitlines()
    assert out == [
        '{"msg":"Rule inserted","node_key":"NodeKey(1v1)","status":"success"}',
        '{"msg":"Rule inserted","node_key":"NodeKey(2v1)","status":"success"}',
        '{"rules":[{"key":"NodeKey(1v1)","rule":"first","workspace_id":"w1"},'
        '{"key":"NodeKey(2v1)","rule":"second","workspace_id":null}],"status":"success"}',
        '{"rules":[],"status":"success"}',
    ]


def test_listing_follows_slots_after_reuse(fresh):
    out = fresh(
        """
        keys = [json.loads(z.insert_rule("w", "d", t))["node_key"] for t in ("r1", "r2", "r3")]
        print(z.delete_rule(keys[0]))
        print(z.insert_rule("w", "d", "r4"))
        print(z.fetch_rules("w", "d"))
        """
    ).json_lines()
    assert out[1]["node_key"] == "NodeKey(1v3)"
    assert [(r["key"], r["rule"]) for r in out[2]["rules"]] == [
        ("NodeKey(1v3)", "r4"),
        ("NodeKey(2v1)", "r2"),
        ("NodeKey(3v1)", "r3"),
    ]


def test_same_text_twice_is_two_rules():
    dev = uid("dev")
    k1 = json.loads(z.insert_rule("w", dev, "same"))["node_key"]
    k2 = json.loads(z.insert_rule("w", dev, "same"))["node_key"]
    assert k1 != k2
    rules = json.loads(z.fetch_rules("w", dev))["rules"]
    # Slot order: in the shared graph a freed lower slot may hold the second.
    by_slot = sorted([k1, k2], key=lambda k: int(k[len("NodeKey(") :].split("v")[0]))
    assert [(r["key"], r["rule"]) for r in rules] == [(k, "same") for k in by_slot]


def test_delete_twice():
    dev = uid("dev")
    key = json.loads(z.insert_rule("w", dev, "gone"))["node_key"]
    assert z.delete_rule(key) == '{"msg":"Rule deleted","status":"success"}'
    assert z.delete_rule(key) == '{"msg":"Rule not found","status":"error"}'
    assert json.loads(z.fetch_rules("w", dev))["rules"] == []


@pytest.mark.parametrize("text", ["", "NodeKey(0v0)", "NodeKey(1)", "nodekey(1v1)", "NodeKey(01v1)", "NodeKey(99999v1)"])
def test_delete_unknown_key_text(text):
    assert z.delete_rule(text) == '{"msg":"Rule not found","status":"error"}'


def test_delete_refuses_other_kinds():
    dev = uid("dev")
    goal = json.loads(z.store_project_goal(dev, "w", "ship it"))["node_key"]
    source = json.loads(z.store_curated_source("TrustedSource", "example.org", "docs"))["node_key"]
    assert z.delete_rule(goal) == '{"msg":"Rule not found","status":"error"}'
    assert z.delete_rule(source) == '{"msg":"Rule not found","status":"error"}'
    assert [g["node_key"] for g in json.loads(z.fetch_project_goals(dev, "w"))["goals"]] == [goal]
    assert source in [s["node_key"] for s in json.loads(z.fetch_curated_sources("TrustedSource"))["sources"]]
    assert z.delete_curated_source(source) == '{"msg":"Curated source deleted","status":"success"}'


def test_stale_key_does_not_reach_reused_slot(fresh):
    out = fresh(
        """
        old = json.loads(z.insert_rule("w", "d", "old"))["node_key"]
        print(z.delete_rule(old))
        new = json.loads(z.insert_rule("w", "d", "new"))["node_key"]
        print(json.dumps([old, new]))
        print(z.delete_rule(old))
        print(z.fetch_rules("w", "d"))
        """
    ).json_lines()
    old, new = out[1]
    assert (old, new) == ("NodeKey(1v1)", "NodeKey(1v3)")
    assert out[2] == {"msg": "Rule not found", "status": "error"}
    assert [r["rule"] for r in out[3]["rules"]] == ["new"]


TEXTS = [
    'quote " and backslash \\ and slash /',
    "controls \b\f\n\r\t \x01\x1f\x7f",
    "nul \x00 inside",
    "non-ASCII: é ß 漢字 🙂",
    "",
    '{"looks":"like json"}',
]


@pytest.mark.parametrize("text", TEXTS)
def test_rule_text_round_trips(text):
    dev = uid("dev")
    z.insert_rule(None, dev, text)
    out = z.fetch_rules(None, dev)
    assert "\n" not in out and "\x00" not in out
    assert [r["rule"] for r in json.loads(out)["rules"]] == [text]


@pytest.mark.parametrize("text", TEXTS)
def test_scope_values_round_trip(text):
    # Workspace and developer texts are compared byte for byte, whatever they hold.
    z.insert_rule(text, text + "!", "r")
    rules = json.loads(z.fetch_rules(text, text + "!"))["rules"]
    assert any(r["workspace_id"] == text and r["rule"] == "r" for r in rules)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: z.insert_rule("w", "d"), TypeError, "insert_rule() missing 1 required positional argument: 'rule_text'"),
        (
            lambda: z.insert_rule(developer_id="d", rule_text="t"),
            TypeError,
            "insert_rule() missing 1 required positional argument: 'workspace_id'",
        ),
        (lambda: z.insert_rule(1, "d", "t"), TypeError, "argument 'workspace_id': 'int' object is not an instance of 'str'"),
        (lambda: z.insert_rule("w", None, "t"), TypeError, "argument 'developer_id': 'None' is not an instance of 'str'"),
        (lambda: z.insert_rule("w", "d", b"t"), TypeError, "argument 'rule_text': 'bytes' object is not an instance of 'str'"),
        (lambda: z.insert_rule("w", "d", "t", "x"), TypeError, "insert_rule() takes 3 positional arguments but 4 were given"),
        (lambda: z.fetch_rules("w"), TypeError, "fetch_rules() missing 1 required positional argument: 'developer_id'"),
        (lambda: z.fetch_rules("w", "d", wsp="x"), TypeError, "fetch_rules() got an unexpected keyword argument 'wsp'"),
        (lambda: z.fetch_rules("w", "d", workspace_id="x"), TypeError, "fetch_rules() got multiple values for argument 'workspace_id'"),
        (lambda: z.delete_rule(None), TypeError, "argument 'node_key_str': 'None' is not an instance of 'str'"),
        (lambda: z.delete_rule(), TypeError, "delete_rule() missing 1 required positional argument: 'node_key_str'"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_refused_insert_stores_nothing():
    dev = uid("dev")
    with pytest.raises(TypeError):
        z.insert_rule("w", dev, 5)
    assert json.loads(z.fetch_rules("w", dev))["rules"] == []


def test_rule_node_fields_and_generic_rules(fresh):
    lines = fresh(
        """
        z.insert_rule("w", "d", "typed")
        z.insert_node_with_edges("Rule", "generic", "w")
        nodes = json.loads(z.fetch_nodes_by_type("Rule"))["nodes"]
        print(json.dumps(sorted(nodes, key=lambda n: n["node_key"])))
        print(z.fetch_rules("GLOBAL", "d"))
        print(z.delete_rule("NodeKey(2v1)"))
        print(z.fetch_nodes_by_type("Rule"))
        """
    ).json_lines()
    typed, generic = lines[0]
    assert typed["node_key"] == "NodeKey(1v1)"
    assert {k: typed[k] for k in ("developer_id", "node_type", "rule_text")} == {
        "developer_id": "d",
        "node_type": "Rule",
        "rule_text": "typed",
    }
    assert typed["marker"] > 0
    # The generic node has no developer and no text, so no listing shows it ...
    assert [r["key"] for r in lines[1]["rules"]] == ["NodeKey(1v1)"]
    # ... but it is of kind "Rule", so delete_rule may remove it.
    assert lines[2] == {"msg": "Rule deleted", "status": "success"}
    assert [n["node_key"] for n in lines[3]["nodes"]] == ["NodeKey(1v1)"]
