"""Core identity, psych profile and project goals."""

import json
import time
import uuid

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

# --- core identity -------------------------------------------------------------


def test_identity_missing():
    assert z.fetch_core_identity(uid()) == '{"identity_payload":"","status":"not_found"}'


def test_identity_upsert_and_fetch_exact():
    dev = uid()
    assert z.upsert_core_identity(dev, '{"role":"dev"}') == '{"msg":"Core identity upserted","status":"success"}'
    assert z.fetch_core_identity(dev) == '{"identity_payload":"{\\"role\\":\\"dev\\"}","status":"success"}'


@pytest.mark.parametrize("payload", TEXTS)
def test_identity_payload_round_trips(payload):
    dev = uid()
    z.upsert_core_identity(dev, payload)
    out = z.fetch_core_identity(dev)
    assert "\x00" not in out and "\n" not in out
    assert json.loads(out) == {"identity_payload": payload, "status": "success"}


@pytest.mark.parametrize(
    "payloads, latest",
    [
        (["P", "Q"], "Q"),
        (["P", "P"], "P"),
        (["P", "Q", "P"], "P"),  # re-adding an older value makes it the latest
        (["b", "a"], "a"),
        (["a", "b", "c", "b"], "b"),
    ],
)
def test_identity_fetch_answers_latest_upsert(payloads, latest):
    dev = uid()
    for p in payloads:
        z.upsert_core_identity(dev, p)
    assert json.loads(z.fetch_core_identity(dev))["identity_payload"] == latest


def test_identity_upserts_keep_one_record(fresh):
    out = fresh(
        """
        z.upsert_core_identity("d", "P")
        z.upsert_core_identity("d", "Q")
        z.upsert_core_identity("e", "R")
        # The third record created takes the next slot: the second upsert of d
        # changed d's record instead of creating one.
        print(z.insert_rule(None, "x", "probe"))
        print(z.fetch_core_identity("d"))
        print(z.fetch_core_identity("e"))
        print(z.fetch_core_identity("D"))
        """
    ).stdout.splitlines()
    assert out == [
        '{"msg":"Rule inserted","node_key":"NodeKey(3v1)","status":"success"}',
        '{"identity_payload":"Q","status":"success"}',
        '{"identity_payload":"R","status":"success"}',
        '{"identity_payload":"","status":"not_found"}',
    ]


def test_identity_is_not_another_kind():
    dev = uid()
    # Other kinds that carry the same developer id are not identities.
    z.update_psych_profile(dev, "state")
    z.insert_rule(None, dev, "rule")
    assert json.loads(z.fetch_core_identity(dev))["status"] == "not_found"


# --- psych profile ---------------------------------------------------------------


def test_profile_missing():
    assert z.fetch_psych_profile(uid()) == '{"profile":"{}","status":"success"}'


def test_profile_update_and_fetch_exact(fresh):
    out = fresh(
        """
        print(z.update_psych_profile("d", '{"mood":"calm"}'))
        print(z.fetch_psych_profile("d"))
        print(z.update_psych_profile("d", '{"mood":"busy"}'))
        print(z.fetch_psych_profile("d"))
        print(z.update_psych_profile("e", "x"))
        print(z.fetch_psych_profile("e"))
        print(z.fetch_psych_profile("f"))
        """
    ).stdout.splitlines()
    assert out == [
        '{"status":"success"}',
        '{"key":"NodeKey(1v1)","profile":"{\\"mood\\":\\"calm\\"}","status":"success"}',
        '{"status":"success"}',
        '{"key":"NodeKey(1v1)","profile":"{\\"mood\\":\\"busy\\"}","status":"success"}',
        '{"status":"success"}',
        '{"key":"NodeKey(2v1)","profile":"x","status":"success"}',
        '{"profile":"{}","status":"success"}',
    ]


@pytest.mark.parametrize("state", TEXTS)
def test_profile_round_trips(state):
    dev = uid()
    z.update_psych_profile(dev, state)
    out = json.loads(z.fetch_psych_profile(dev))
    assert out["profile"] == state and out["status"] == "success"


@pytest.mark.parametrize("states, latest", [(["s1", "s2"], "s2"), (["s1", "s2", "s1"], "s1"), (["z", "a"], "a")])
def test_profile_fetch_answers_latest_update(states, latest):
    dev = uid()
    for s in states:
        z.update_psych_profile(dev, s)
    assert json.loads(z.fetch_psych_profile(dev))["profile"] == latest


def test_profile_and_identity_are_separate():
    dev = uid()
    z.upsert_core_identity(dev, "identity")
    assert z.fetch_psych_profile(dev) == '{"profile":"{}","status":"success"}'
    z.update_psych_profile(dev, "profile")
    assert json.loads(z.fetch_core_identity(dev))["identity_payload"] == "identity"
    assert json.loads(z.fetch_psych_profile(dev))["profile"] == "profile"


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


def test_identity_values_accumulate_and_marker_moves():
    dev = uid()
    t0 = now_ms()
    z.upsert_core_identity(dev, "P")
    t1 = now_ms()
    [node] = nodes_of("CoreIdentity", developer_id=dev)
    assert node["identity_payload"] == "P"
    assert t0 <= node["marker"] <= t1
    z.upsert_core_identity(dev, "P")
    z.upsert_core_identity(dev, "Q")
    t2 = now_ms()
    [node2] = nodes_of("CoreIdentity", developer_id=dev)
    # One node: same key, both payloads kept oldest first, marker from the last upsert.
    assert node2["node_key"] == node["node_key"]
    assert node2["identity_payload"] == ["P", "Q"]
    assert t1 <= node2["marker"] <= t2


def test_identity_after_delete_starts_fresh():
    dev = uid()
    z.upsert_core_identity(dev, "old")
    [node] = nodes_of("CoreIdentity", developer_id=dev)
    assert z.delete_node(node["node_key"]) == '{"msg":"Node deleted","status":"success"}'
    assert json.loads(z.fetch_core_identity(dev))["status"] == "not_found"
    z.upsert_core_identity(dev, "new")
    [fresh_node] = nodes_of("CoreIdentity", developer_id=dev)
    assert fresh_node["identity_payload"] == "new"
    assert fresh_node["node_key"] != node["node_key"]
    assert z.fetch_core_identity(dev) == '{"identity_payload":"new","status":"success"}'


def test_profile_marker_stays_zero():
    dev = uid()
    z.update_psych_profile(dev, "s1")
    assert [(n["marker"], n["state_json"]) for n in nodes_of("UserPsychProfile", developer_id=dev)] == [(0, "s1")]
    z.update_psych_profile(dev, "s2")
    z.update_psych_profile(dev, "s2")
    assert [(n["marker"], n["state_json"]) for n in nodes_of("UserPsychProfile", developer_id=dev)] == [(0, ["s1", "s2"])]


def test_profile_after_delete_starts_fresh():
    dev = uid()
    z.update_psych_profile(dev, "old")
    key = json.loads(z.fetch_psych_profile(dev))["key"]
    z.delete_node(key)
    assert z.fetch_psych_profile(dev) == '{"profile":"{}","status":"success"}'
    z.update_psych_profile(dev, "new")
    out = json.loads(z.fetch_psych_profile(dev))
    assert out["profile"] == "new" and out["key"] != key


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
