"""Core identity, psych profile and project goals."""

import json
import time
import uuid
from dataclasses import dataclass

import pytest

import zelk_graph as z


def uid(prefix="dev"):
    return f"{prefix}-{uuid.uuid4().hex}"


def now_ms():
    return time.time_ns() // 1_000_000


TEXTS = [
    '{"name": "Ada", "quote": "\\"hi\\"", "path": "C:\\\\x"}',
    "quote \" backslash \\ tab \t newline \n bell \x07 del \x7f",
    "nul \x00 inside",
    "non-ASCII: ñ Ω 日本 🚀",
    "",
    "not json at all {",
]

# --- core identity and psych profile -----------------------------------------------
#
# Each developer has at most one of each: a later write adds its text to the
# same record, and a fetch answers the text written last.


@dataclass(frozen=True)
class Document:
    write: str  # the function that writes it: (developer_id, text)
    fetch: str  # the function that reads it: (developer_id)
    field: str  # the member of the fetch answer that holds the text
    missing: str  # the fetch answer for a developer without one
    node_type: str
    prop: str  # the property that holds the text
    marker_moves: bool  # whether a write stamps the record's marker


IDENTITY = Document("upsert_core_identity", "fetch_core_identity", "identity_payload",
                    '{"identity_payload":"","status":"not_found"}', "CoreIdentity", "identity_payload", True)
PROFILE = Document("update_psych_profile", "fetch_psych_profile", "profile",
                   '{"profile":"{}","status":"success"}', "UserPsychProfile", "state_json", False)
DOCUMENTS = [pytest.param(IDENTITY, id="identity"), pytest.param(PROFILE, id="profile")]


def write(doc, dev, text):
    return getattr(z, doc.write)(dev, text)


def fetch(doc, dev):
    return getattr(z, doc.fetch)(dev)


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_document_missing(doc):
    assert fetch(doc, uid()) == doc.missing


@pytest.mark.parametrize(
    "doc, expected",
    [
        pytest.param(IDENTITY, [
            '{"msg":"Core identity upserted","status":"success"}',
            '{"identity_payload":"{\\"role\\":\\"dev\\"}","status":"success"}',
            '{"msg":"Core identity upserted","status":"success"}',
            '{"identity_payload":"Q","status":"success"}',
            '{"msg":"Core identity upserted","status":"success"}',
            '{"msg":"Rule inserted","node_key":"NodeKey(3v1)","status":"success"}',
            '{"identity_payload":"R","status":"success"}',
            '{"identity_payload":"","status":"not_found"}',
        ], id="identity"),
        pytest.param(PROFILE, [
            '{"status":"success"}',
            '{"key":"NodeKey(1v1)","profile":"{\\"role\\":\\"dev\\"}","status":"success"}',
            '{"status":"success"}',
            '{"key":"NodeKey(1v1)","profile":"Q","status":"success"}',
            '{"status":"success"}',
            '{"msg":"Rule inserted","node_key":"NodeKey(3v1)","status":"success"}',
            '{"key":"NodeKey(2v1)","profile":"R","status":"success"}',
            '{"profile":"{}","status":"success"}',
        ], id="profile"),
    ],
)
def test_document_write_and_fetch_exact(fresh, doc, expected):
    out = fresh(
        f"""
        write, fetch = z.{doc.write}, z.{doc.fetch}
        print(write("d", '{{"role":"dev"}}'))
        print(fetch("d"))
        print(write("d", "Q"))
        print(fetch("d"))
        print(write("e", "R"))
        # The third record created takes the next slot: the second write of d
        # changed d's record instead of creating one.
        print(z.insert_rule(None, "x", "probe"))
        print(fetch("e"))
        print(fetch("D"))
        """
    ).stdout.splitlines()
    assert out == expected


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("doc", DOCUMENTS)
def test_document_text_round_trips(doc, text):
    dev = uid()
    write(doc, dev, text)
    out = fetch(doc, dev)
    assert "\x00" not in out and "\n" not in out
    answer = json.loads(out)
    assert (answer[doc.field], answer["status"]) == (text, "success")


@pytest.mark.parametrize(
    "texts, latest",
    [
        (["P", "Q"], "Q"),
        (["P", "P"], "P"),
        (["P", "Q", "P"], "P"),  # re-adding an older value makes it the latest
        (["b", "a"], "a"),
        (["z", "a"], "a"),
        (["a", "b", "c", "b"], "b"),
    ],
)
@pytest.mark.parametrize("doc", DOCUMENTS)
def test_document_fetch_answers_the_latest_write(doc, texts, latest):
    dev = uid()
    for t in texts:
        write(doc, dev, t)
    assert json.loads(fetch(doc, dev))[doc.field] == latest


@pytest.mark.parametrize("doc, other", [(IDENTITY, PROFILE), (PROFILE, IDENTITY)], ids=["identity", "profile"])
def test_other_records_of_the_developer_are_not_the_document(doc, other):
    dev = uid()
    write(other, dev, "other")
    z.insert_rule(None, dev, "rule")
    assert fetch(doc, dev) == doc.missing
    write(doc, dev, "own")
    assert json.loads(fetch(doc, dev))[doc.field] == "own"
    assert json.loads(fetch(other, dev))[other.field] == "other"


# --- project goals ------------------------------------------------------------------

# Goals stored in a fresh graph, in this order (slot i+1 holds GOALS[i]).
GOALS = [
    ("g-none", "d1", None),
    ("g-w", "d1", "w"),
    ("g-W", "d1", "W"),
    ("g-global", "d1", "GLOBAL"),
    ("g-empty", "d1", ""),
    ("g-w-d2", "d2", "w"),
    ("g-w-2", "d1", "w"),
]


@pytest.mark.parametrize(
    "developer, workspace, expected",
    [
        ("d1", None, ["g-none"]),
        ("d1", "w", ["g-w", "g-w-2"]),
        ("d1", "W", ["g-W"]),
        # "GLOBAL" is no scope word for goals: it lists only goals stored under it.
        ("d1", "GLOBAL", ["g-global"]),
        ("d1", "", ["g-empty"]),
        ("d2", "w", ["g-w-d2"]),
        ("d2", None, []),
        ("D1", "w", []),
        ("d1", "x", []),
    ],
)
def test_fetch_goals_scope(fresh, developer, workspace, expected):
    out = fresh(
        f"""
        for text, dev, ws in {GOALS!r}:
            z.store_project_goal(dev, ws, text)
        print(z.fetch_project_goals({developer!r}, {workspace!r}))
        """
    ).json_lines()[0]
    assert out["status"] == "success"
    assert [g["goal_text"] for g in out["goals"]] == expected
    slots = {text: (i + 1, ws) for i, (text, _, ws) in enumerate(GOALS)}
    for g in out["goals"]:
        slot, ws = slots[g["goal_text"]]
        assert g["node_key"] == f"NodeKey({slot}v1)"
        assert g["workspace_id"] == ws


def test_goal_store_and_fetch_exact(fresh):
    before = now_ms()
    lines = fresh(
        """
        print(z.store_project_goal("d", "w", "ship v1"))
        print(z.store_project_goal("d", None, "learn C++"))
        print(z.fetch_project_goals("d", "w"))
        print(z.fetch_project_goals("d", None))
        """
    ).stdout.splitlines()
    after = now_ms()
    assert lines[0] == '{"node_key":"NodeKey(1v1)","status":"success"}'
    assert lines[1] == '{"node_key":"NodeKey(2v1)","status":"success"}'
    for line, key, text, ws in [(lines[2], "NodeKey(1v1)", "ship v1", '"w"'), (lines[3], "NodeKey(2v1)", "learn C++", "null")]:
        ts = json.loads(line)["goals"][0]["timestamp"]
        assert before <= ts <= after
        assert line == (
            f'{{"goals":[{{"goal_text":"{text}","node_key":"{key}","timestamp":{ts},'
            f'"workspace_id":{ws}}}],"status":"success"}}'
        )


def test_same_goal_twice_is_two_goals():
    dev = uid()
    keys = [json.loads(z.store_project_goal(dev, "w", "same"))["node_key"] for _ in range(2)]
    assert keys[0] != keys[1]
    assert [g["node_key"] for g in json.loads(z.fetch_project_goals(dev, "w"))["goals"]] == keys


@pytest.mark.parametrize("text", TEXTS)
def test_goal_text_round_trips(text):
    dev = uid()
    z.store_project_goal(dev, text, text)
    goals = json.loads(z.fetch_project_goals(dev, text))["goals"]
    assert [(g["goal_text"], g["workspace_id"]) for g in goals] == [(text, text)]


# --- arguments ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.upsert_core_identity("d"), "upsert_core_identity() missing 1 required positional argument: 'identity_payload'"),
        (lambda: z.upsert_core_identity(None, "p"), "argument 'developer_id': 'None' is not an instance of 'str'"),
        (lambda: z.upsert_core_identity("d", {}), "argument 'identity_payload': 'dict' object is not an instance of 'str'"),
        (lambda: z.fetch_core_identity(), "fetch_core_identity() missing 1 required positional argument: 'developer_id'"),
        (lambda: z.fetch_core_identity(1), "argument 'developer_id': 'int' object is not an instance of 'str'"),
        (lambda: z.update_psych_profile("d", None), "argument 'state_json': 'None' is not an instance of 'str'"),
        (lambda: z.update_psych_profile("d", "s", "x"), "update_psych_profile() takes 2 positional arguments but 3 were given"),
        (lambda: z.fetch_psych_profile(developer="d"), "fetch_psych_profile() got an unexpected keyword argument 'developer'"),
        (
            lambda: z.store_project_goal("d", goal_text="g"),
            "store_project_goal() missing 1 required positional argument: 'workspace_id'",
        ),
        (lambda: z.store_project_goal("d", 3, "g"), "argument 'workspace_id': 'int' object is not an instance of 'str'"),
        (lambda: z.store_project_goal("d", "w", None), "argument 'goal_text': 'None' is not an instance of 'str'"),
        (
            lambda: z.fetch_project_goals("d"),
            "fetch_project_goals() missing 1 required positional argument: 'workspace_id'",
        ),
        (lambda: z.fetch_project_goals(), "fetch_project_goals() missing 2 required positional arguments: 'developer_id' and 'workspace_id'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_refused_calls_store_nothing():
    dev = uid()
    with pytest.raises(TypeError):
        z.upsert_core_identity(dev, 1)
    with pytest.raises(TypeError):
        z.update_psych_profile(dev, 1)
    with pytest.raises(TypeError):
        z.store_project_goal(dev, "w", 1)
    assert json.loads(z.fetch_core_identity(dev))["status"] == "not_found"
    assert z.fetch_psych_profile(dev) == '{"profile":"{}","status":"success"}'
    assert json.loads(z.fetch_project_goals(dev, "w"))["goals"] == []


# --- stored node fields, seen through the generic listing ---------------------------


def nodes_of(kind, **match):
    nodes = json.loads(z.fetch_nodes_by_type(kind))["nodes"]
    return [n for n in nodes if all(n.get(k) == v for k, v in match.items())]


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_document_values_accumulate_in_one_record(doc):
    # One node: same key, every text kept once, oldest first; an identity's
    # marker is the time of its latest write, a profile's stays 0.
    dev = uid()
    t0 = now_ms()
    write(doc, dev, "P")
    t1 = now_ms()
    [node] = nodes_of(doc.node_type, developer_id=dev)
    assert node[doc.prop] == "P"
    assert t0 <= node["marker"] <= t1 if doc.marker_moves else node["marker"] == 0
    for text in ("P", "Q", "Q"):
        write(doc, dev, text)
    t2 = now_ms()
    [node2] = nodes_of(doc.node_type, developer_id=dev)
    assert node2["node_key"] == node["node_key"]
    assert node2[doc.prop] == ["P", "Q"]
    assert t1 <= node2["marker"] <= t2 if doc.marker_moves else node2["marker"] == 0


@pytest.mark.parametrize("doc", DOCUMENTS)
def test_document_after_delete_starts_fresh(doc):
    dev = uid()
    write(doc, dev, "old")
    [node] = nodes_of(doc.node_type, developer_id=dev)
    assert z.delete_node(node["node_key"]) == '{"msg":"Node deleted","status":"success"}'
    assert fetch(doc, dev) == doc.missing
    write(doc, dev, "new")
    [fresh_node] = nodes_of(doc.node_type, developer_id=dev)
    assert fresh_node[doc.prop] == "new"
    assert fresh_node["node_key"] != node["node_key"]
    assert json.loads(fetch(doc, dev))[doc.field] == "new"


def test_generic_nodes_of_these_kinds_have_no_developer():
    # A node inserted generically carries no developer id, so it is nobody's
    # identity, profile or goal.
    for kind in ("CoreIdentity", "UserPsychProfile", "ProjectGoal"):
        z.insert_node_with_edges(kind, "{}")
    assert json.loads(z.fetch_core_identity(""))["status"] == "not_found"
    assert z.fetch_psych_profile("") == '{"profile":"{}","status":"success"}'
    assert json.loads(z.fetch_project_goals("", None))["goals"] == []


def test_goal_timestamp_is_node_marker():
    dev = uid()
    key = json.loads(z.store_project_goal(dev, "w", "g"))["node_key"]
    [goal] = json.loads(z.fetch_project_goals(dev, "w"))["goals"]
    [node] = nodes_of("ProjectGoal", node_key=key)
    assert goal["timestamp"] == node["marker"]
    assert node["goal_text"] == "g" and node["developer_id"] == dev
