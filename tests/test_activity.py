"""Episodic logs and proactive insights."""

import json
import time
import uuid

import pytest

import zelk_graph as z
from snapshot_edit import with_helpers

LOG_WRITTEN = '{"msg":"Episodic log written natively to GraphArena.","status":"success"}'
NO_LOGS = '{"logs":[],"status":"success"}'
NO_INSIGHTS = '{"insights":[],"status":"success"}'


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex}"


def total_nodes():
    return json.loads(z.fetch_graph_metrics())["total_nodes"]


def next_millisecond():
    """Waits until the wall clock shows a later millisecond, so that the next
    record gets a later marker than the previous one."""
    start = time.time_ns() // 1_000_000
    while time.time_ns() // 1_000_000 == start:
        pass


def logs(workspace, limit=None):
    r = z.fetch_episodic_logs(workspace) if limit is None else z.fetch_episodic_logs(workspace, limit)
    return json.loads(r)["logs"]


# --- inserting logs ----------------------------------------------------------------


def test_insert_answers_fixed_text_and_adds_one_node_counted_as_a_log():
    before = json.loads(z.fetch_graph_metrics())
    assert z.insert_episodic_log(unique("w"), "d", '{"a":1}') == LOG_WRITTEN
    assert z.insert_episodic_log(unique("w"), "d", '{"a":1}', [1.0] * 768) == LOG_WRITTEN
    after = json.loads(z.fetch_graph_metrics())
    assert after["total_nodes"] == before["total_nodes"] + 2
    assert after["episodic_logs"] == before["episodic_logs"] + 2


@pytest.mark.parametrize("length", [0, 767, 769])
def test_wrong_embedding_length_is_refused_and_changes_nothing(length):
    w = unique("w")
    before = total_nodes()
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        z.insert_episodic_log(w, "d", '{"a":1}', [0.0] * length)
    assert total_nodes() == before
    assert logs(w) == []
    assert z.insert_episodic_log(w, "d", '{"a":1}', [0.0] * 768) == LOG_WRITTEN


@pytest.mark.parametrize(
    "args, name",
    [
        ((1, "d", "{}"), "workspace_id"),
        (("w", None, "{}"), "developer_id"),
        (("w", "d", b"{}"), "payload_json"),
        (("w", "d", "{}", "0" * 768), "embedding"),
        (("w", "d", "{}", [0.0] * 767 + ["x"]), "embedding"),
    ],
)
def test_argument_errors_name_the_argument_and_change_nothing(args, name):
    before = total_nodes()
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        z.insert_episodic_log(*args)
    assert total_nodes() == before


def test_string_embedding_is_refused_by_conversion():
    with pytest.raises(TypeError, match=r"^argument 'embedding': Can't extract `str` to `Vec`$"):
        z.insert_episodic_log("w", "d", "{}", "abc")


# --- fetching logs -----------------------------------------------------------------


def test_seven_logs_default_limit_gives_five_newest_oldest_first():
    w = unique("w")
    for i in range(7):
        next_millisecond()
        z.insert_episodic_log(w, "d", json.dumps({"i": i}))
    got = logs(w)
    assert [e["payload"]["i"] for e in got] == [2, 3, 4, 5, 6]
    stamps = [e["timestamp"] for e in got]
    assert stamps == sorted(stamps) and len(set(stamps)) == 5


@pytest.mark.parametrize("limit, expected", [(0, []), (1, [4]), (3, [2, 3, 4]), (5, [0, 1, 2, 3, 4]), (2**64 - 1, [0, 1, 2, 3, 4])])
def test_limit(limit, expected):
    w = unique("w")
    for i in range(5):
        next_millisecond()
        z.insert_episodic_log(w, "d", json.dumps(i))
    assert [e["payload"] for e in logs(w, limit)] == expected
    assert [e["payload"] for e in json.loads(z.fetch_episodic_logs_global(developer_id="d", limit=0))["logs"]] == []


def test_ties_and_limits_follow_the_newest_first_rule(fresh):
    # Whatever the clock does, the listing is: candidates sorted newest first
    # (a later slot is newer within a tie), the first `limit` kept, then
    # reversed. A new graph, so that the logs take ascending slots.
    w = unique("w")
    out = fresh(
        f"""
        for i in range(40):
            z.insert_episodic_log({w!r}, "d", json.dumps(i))
        for limit in (1000, 0, 1, 5, 17, 40, 41):
            print(z.fetch_episodic_logs({w!r}, limit))
        """
    ).stdout.splitlines()
    everything = json.loads(out[0])["logs"]
    stamp = {e["payload"]: e["timestamp"] for e in everything}
    assert sorted(stamp) == list(range(40))
    newest_first = sorted(range(40), key=lambda i: (-stamp[i], -i))
    assert [e["payload"] for e in everything] == list(range(40))  # written in order, listed in order
    for limit, line in zip((0, 1, 5, 17, 40, 41), out[1:]):
        got = json.loads(line)["logs"]
        expected = list(reversed(newest_first[:limit]))
        assert [e["payload"] for e in got] == expected
        assert [e["timestamp"] for e in got] == [stamp[i] for i in expected]


def test_two_logs_in_one_millisecond_come_back_in_the_order_written(fresh):
    # Pairs are written until one pair shares a millisecond (each pair in a
    # workspace and under a developer of its own); that pair is then listed.
    out = fresh(
        """
        for attempt in range(100000):
            w, d = f"w{attempt}", f"d{attempt}"
            z.insert_episodic_log(w, d, '"first"')
            z.insert_episodic_log(w, d, '"second"')
            stamps = {e["timestamp"] for e in json.loads(z.fetch_episodic_logs(w, 2))["logs"]}
            if len(stamps) == 1:
                break
        else:
            sys.exit("no two inserts landed in one millisecond")
        for limit in (1, 2):
            print(z.fetch_episodic_logs(w, limit))
            print(z.fetch_episodic_logs_global(d, limit))
        """
    ).stdout.splitlines()
    payloads = [[e["payload"] for e in json.loads(line)["logs"]] for line in out]
    assert payloads == [["second"], ["second"], ["first", "second"], ["first", "second"]]


def test_workspace_and_developer_views():
    w1, w2, d, other = unique("w1"), unique("w2"), unique("d"), unique("o")
    z.insert_episodic_log(w1, d, '"d in w1"')
    z.insert_episodic_log(w2, d, '"d in w2"')
    z.insert_episodic_log(w1, other, '"other in w1"')
    assert sorted(e["payload"] for e in logs(w1)) == ["d in w1", "other in w1"]
    assert [e["payload"] for e in logs(w2)] == ["d in w2"]
    mine = json.loads(z.fetch_episodic_logs_global(d))
    assert sorted(e["payload"] for e in mine["logs"]) == ["d in w1", "d in w2"]
    assert mine["status"] == "success"
    assert z.fetch_episodic_logs(unique("nobody")) == NO_LOGS
    assert z.fetch_episodic_logs_global(unique("nobody")) == NO_LOGS


def test_workspace_match_is_exact_and_ignores_other_node_kinds():
    w = unique("W")
    z.insert_episodic_log(w, "d", "1")
    # A rule of the same workspace has no payload: not a log.
    z.insert_rule(w, "d", "be nice")
    z.insert_node_with_edges("EpisodicLog", '{"typed": true}', w)
    assert [e["payload"] for e in logs(w)] == [1]
    assert logs(w.lower()) == []
    assert logs(w + " ") == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: z.fetch_episodic_logs("w", -1),
        lambda: z.fetch_episodic_logs_global("d", -5),
        lambda: z.fetch_episodic_logs("w", 2**64),
    ],
)
def test_limit_out_of_range_is_overflow(call):
    with pytest.raises(OverflowError):
        call()


@pytest.mark.parametrize("limit", ["5", 5.0, None])
def test_limit_of_wrong_type_is_type_error(limit):
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        z.fetch_episodic_logs("w", limit)


def test_fetch_on_a_new_arena(fresh):
    out = fresh(
        """
        print(z.fetch_episodic_logs("w"))
        print(z.fetch_episodic_logs_global("d", 100))
        """
    ).stdout.splitlines()
    assert out == [NO_LOGS, NO_LOGS]


# --- proactive insights -------------------------------------------------------------


def insights(dev):
    r = z.fetch_undelivered_insights(dev)
    return json.loads(r)["insights"]


def test_insight_insert_text_and_single_delivery(fresh):
    out = fresh(
        """
        print(z.insert_proactive_insight("w", "d", '{"text": "take a break", "delivered": false, "z": [1, 2.0]}'))
        print(z.fetch_undelivered_insights("d"))
        print(z.fetch_undelivered_insights("d"))
        print(z.fetch_undelivered_insights("d"))
        print(json.dumps(json.loads(z.fetch_nodes_by_type("ProactiveInsight"))["nodes"][0]["insight_json"]))
        """
    ).stdout.splitlines()
    assert out[0] == '{"msg":"Proactive insight inserted","node_key":"NodeKey(1v1)","status":"success"}'
    assert out[1] == '{"insights":["take a break"],"status":"success"}'
    assert out[2] == NO_INSIGHTS
    assert out[3] == NO_INSIGHTS
    assert json.loads(out[4]) == [
        '{"text": "take a break", "delivered": false, "z": [1, 2.0]}',
        '{"delivered":true,"text":"take a break","z":[1,2.0]}',
    ]


@pytest.mark.parametrize(
    "doc",
    [
        '{"text": "t"}',
        '{"text": "t", "delivered": "false"}',
        '{"text": "t", "delivered": true}',
        '{"text": "t", "delivered": 0}',
        '{"text": "t", "delivered": null}',
        '{"text": "t", "delivered": [false]}',
        '[{"text": "t", "delivered": false}]',
        '"delivered false"',
        "not json",
        '{"text": "t", "delivered": false',
        "",
    ],
)
def test_not_deliverable_is_never_returned(doc):
    d = unique("d")
    r = json.loads(z.insert_proactive_insight(None, d, doc))
    assert r["status"] == "success"
    assert insights(d) == []
    assert insights(d) == []


@pytest.mark.parametrize(
    "doc, text",
    [
        ('{"delivered": false}', None),
        ('{"delivered": false, "text": {"b": 1, "a": [1.5]}}', {"a": [1.5], "b": 1}),
        ('{"delivered": false, "text": 7}', 7),
        ('{"delivered": true, "delivered": false, "text": "last wins"}', "last wins"),
        ('{"delivered": false, "text": "\\u0000 nul \\" quote"}', '\x00 nul " quote'),
    ],
)
def test_text_member_is_returned_as_is_and_marked_once(doc, text):
    d = unique("d")
    z.insert_proactive_insight("w", d, doc)
    assert insights(d) == [text]
    assert insights(d) == []


def test_insights_belong_to_their_developer_and_workspace_is_ignored():
    a, b = unique("a"), unique("b")
    z.insert_proactive_insight("w1", a, '{"delivered": false, "text": "for a"}')
    z.insert_proactive_insight(None, a, '{"delivered": false, "text": "for a too"}')
    assert insights(b) == []
    assert insights(a) == ["for a", "for a too"]
    assert insights(a) == []


def test_insights_come_in_slot_order_not_time_order():
    d = unique("d")
    first = json.loads(z.insert_proactive_insight(None, d, '{"delivered": false, "text": "old"}'))["node_key"]
    z.insert_proactive_insight(None, d, '{"delivered": false, "text": "middle"}')
    assert z.delete_node(first) == '{"msg":"Node deleted","status":"success"}'
    # The freed slot is reused, so the newest insight sits before "middle".
    z.insert_proactive_insight(None, d, '{"delivered": false, "text": "new"}')
    assert insights(d) == ["new", "middle"]


def test_insight_argument_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'insight_json'"):
        z.insert_proactive_insight(None, "d")
    with pytest.raises(TypeError, match=r"^argument 'developer_id': "):
        z.insert_proactive_insight(None, 5, "{}")
    with pytest.raises(TypeError, match=r"^argument 'developer_id': "):
        z.fetch_undelivered_insights(None)


def test_any_node_with_a_payload_is_a_log_and_every_value_counts(fresh):
    out = fresh(
        with_helpers(
            """
            z.insert_episodic_log("w", "d", '"plain log"')
            z.insert_node_with_edges("Note", "x", "w")
            z.insert_episodic_log("w", "d", '"several"')
            z.insert_episodic_log("w", "d", '"no payload"')
            arena = snapshot()
            for idx, m in [(1, 10), (2, 20), (3, 30), (4, 40)]:
                node(arena, idx)["marker"] = m
            set_values(node(arena, 2), "payload", ['{"from": "note"}'])
            set_values(node(arena, 3), "payload", ["[1]", "not json", "[2]"])
            drop_key(node(arena, 4), "payload")
            load(arena)
            print(z.fetch_episodic_logs("w", 100))
            print(z.fetch_episodic_logs("w", 2))
            print(z.fetch_episodic_logs_global("d"))
            """
        )
    ).stdout.splitlines()
    # Values of one node share its timestamp and are visited oldest write
    # first; the one visited later is the newer, so they are listed in the
    # order written.
    assert out[0] == (
        '{"logs":[{"payload":"plain log","timestamp":10},{"payload":{"from":"note"},"timestamp":20},'
        '{"payload":[1],"timestamp":30},{"payload":[2],"timestamp":30}],"status":"success"}'
    )
    assert out[1] == '{"logs":[{"payload":[1],"timestamp":30},{"payload":[2],"timestamp":30}],"status":"success"}'
    # The note has no developer_id, so the global view does not see it.
    assert json.loads(out[2])["logs"] == [
        {"payload": "plain log", "timestamp": 10},
        {"payload": [1], "timestamp": 30},
        {"payload": [2], "timestamp": 30},
    ]
