"""The companion's record API: every add answers the new record's key, and
`Memory.get` reads any record back by its key, typed by its kind, before
and after a restart; `workspace=None` means no workspace everywhere."""

import pytest

from companion_session import runner

from zelk import Memory  # noqa: E402  (after companion_session, which finds it)


@pytest.fixture
def run(fresh, monkeypatch):
    go = runner(fresh, monkeypatch)
    return lambda *parts, **kw: go(*parts, **kw).json_lines()


# Each add, and what get(key) answers for the key it gave: the type's name
# and the fields that identify the record.
ADDS = [
    ('mem.rules.add("Prefer small commits.", workspace=None, developer="ada")',
     "Rule", {"text": "Prefer small commits.", "workspace": None}),
    ('mem.goals.add("Ship refunds.", workspace="payments", developer="ada")',
     "Goal", {"text": "Ship refunds.", "workspace": "payments"}),
    ('mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="payments", developer="ada")',
     "LogEntry", {"payload": {"tool": "pytest", "result": "3 failed"}, "workspace": "payments", "developer": "ada",
                  "text": '{"tool":"pytest","result":"3 failed"}'}),
    ('mem.logs.add("no workspace", workspace=None, developer="ada")',
     "LogEntry", {"payload": "no workspace", "workspace": None}),
    ('mem.insights.add("Tests are green.", workspace="payments", developer="ada")',
     "Insight", {"developer": "ada", "workspace": "payments", "text": "Tests are green.", "delivered": False}),
    ('mem.knowledge.add("Refunds retry three times.", workspace=None, embedding=[0.5] * 768)',
     "KnowledgeItem", {"text": "Refunds retry three times.", "workspace": None, "embedding": [0.5] * 768}),
    ('mem.knowledge.cache("rust async", {"answer": "tokio"}, workspace=None, developer="ada", '
     'expires=datetime.timedelta(hours=1))',
     "CachedResult", {"developer": "ada", "query": "rust async", "result": {"answer": "tokio"}}),
    ('mem.access.authorize("ada@example.com")', "AuthorizedEmail", {"email": "ada@example.com"}),
    ('mem.access.provision(developer="uid-ada", team="payments", token_hash="h" * 64, device_id="laptop", '
     'device_name="Ada\'s laptop")',
     "DeviceAccount", {"developer": "uid-ada", "team": "payments", "device_id": "laptop", "hostname": "",
                       "ide": ""}),
    ('mem.markers.add("release-1")', "Marker", {"uuid": "release-1"}),
    ('mem.research.add_source("docs.python.org", kind="trusted", description="The reference.")',
     "Source", {"url_or_domain": "docs.python.org", "description": "The reference."}),
    ('mem.research.add_metric({"latency_ms": 12}, workspace="w1", developer="ada")',
     "Metric", {"developer": "ada", "workspace": "w1", "document": {"latency_ms": 12}}),
    ('json.loads(mem._native.query_graph(json.dumps({"action": "SCHEDULE_LABOR", "payload": {"job": 1}})))["node_key"]',
     "OtherRecord", {"node_type": "LaborRegistry", "properties": {"payload": '{"job":1}'}}),
]


def test_every_add_answers_a_key_that_get_reads_back_also_after_a_restart(run, tmp_path):
    store = str(tmp_path / "memory")
    lines = run(
        f"""
        mem = Memory.open({store!r})
        keys = [{", ".join(add for add, _, _ in ADDS)}]
        out(keys)
        out([[type(mem.get(k)).__name__, mem.get(k)] for k in keys])
        mem.save()
        """)
    keys, before = lines
    assert len(set(keys)) == len(ADDS) and all(k.startswith("NodeKey(") for k in keys)
    (after,) = run(
        f"""
        mem = Memory.open({store!r})
        out([[type(mem.get(k)).__name__, mem.get(k)] for k in {keys!r}])
        """)
    assert after == before
    for (_, kind, fields), key, (name, record) in zip(ADDS, keys, before):
        assert name == kind
        assert {f: record[f] for f in fields} == fields
        if "key" in record:
            assert record["key"] == key
    assert "h" * 64 not in str(before)  # a device key's hash is never answered


def test_identity_and_profile_records(run):
    (records,) = run(
        """
        mem.identity.set({"name": "Ada"}, developer="ada")
        mem.identity.set_profile({"mood": "focused"}, developer="ada")
        profile = mem.identity.profile(developer="ada")
        identity_key = next(n["node_key"] for n in json.loads(mem._native.fetch_nodes_by_type("CoreIdentity"))["nodes"])
        out([mem.get(identity_key), mem.get(profile.key) == profile])
        """)
    assert records == [{"developer": "ada", "document": {"name": "Ada"}, "text": '{"name":"Ada"}'}, True]


@pytest.mark.parametrize("key", ["NodeKey(99v1)", "NodeKey(1v3)", "NodeKey(1v1) ", "nodekey(1v1)", ""])
def test_get_of_a_key_that_names_nothing_is_none(run, key):
    (found,) = run(
        f"""
        mem.rules.add("r", workspace=None, developer="ada")
        out(mem.get({key!r}))
        """)
    assert found is None


def test_a_forgotten_record_is_gone_for_get_and_delete(run):
    (line,) = run(
        """
        note = mem.knowledge.add("n", workspace="w")
        goal = mem.goals.add("g", workspace="w", developer="ada")
        out([mem.goals.delete(note), mem.knowledge.delete(goal),  # another kind's key is left alone
             mem.forget(note), mem.get(note), mem.knowledge.delete(note), mem.get(goal) is not None])
        """)
    assert line == [False, False, True, None, False, True]


def test_insight_records_say_whether_they_were_delivered(run):
    (line,) = run(
        """
        key = mem.insights.add("Tests are green.", workspace=None, developer="ada")
        before = mem.get(key).delivered
        mem.insights.deliver(developer="ada")
        out([before, mem.get(key).delivered])
        """)
    assert line == [False, True]


def test_workspace_none_means_no_workspace_in_every_group(run):
    (seen,) = run(
        """
        mem.rules.add("everywhere", workspace=None, developer="ada")
        mem.rules.add("here", workspace="w", developer="ada")
        mem.goals.add("no workspace", workspace=None, developer="ada")
        mem.goals.add("here", workspace="w", developer="ada")
        mem.logs.add("no workspace", workspace=None, developer="ada")
        mem.logs.add("here", workspace="w", developer="ada")
        mem.knowledge.add("no workspace", workspace=None)
        mem.knowledge.add("global", workspace="GLOBAL")
        mem.knowledge.add("here", workspace="w")
        def texts(items):
            return sorted(getattr(i, "text") for i in items)
        out({
            "rules": [texts(mem.rules.list(workspace=ws, developer="ada")) for ws in (None, "w")],
            "goals": [texts(mem.goals.list(workspace=ws, developer="ada")) for ws in (None, "w")],
            "logs": [[e.payload for e in mem.logs.recent(workspace=ws)] for ws in (None, "w")],
            "notes": [texts(mem.knowledge.recent(workspace=ws, limit=10)) for ws in (None, "w")],
            "notes limited": len(mem.knowledge.recent(workspace=None, limit=1)),
            "search": [sorted(h.text for h in mem.search("no workspace here global", workspace=ws,
                                                           developer="ada", kinds=["log", "note"]))
                       for ws in (None, "w")],
        })
        """)
    assert seen == {
        "rules": [["everywhere"], ["everywhere", "here"]],
        "goals": [["no workspace"], ["here"]],
        "logs": [["no workspace"], ["here"]],
        "notes": [["global", "no workspace"], ["global", "here", "no workspace"]],
        "notes limited": 1,
        "search": [['"no workspace"', "global", "no workspace"], ['"here"', "global", "here", "no workspace"]],
    }


def test_keys_in_hand_type_check(tmp_path):
    # In this process: get answers the Record union, narrowed by isinstance.
    import zelk

    mem = Memory()
    key = mem.markers.add(f"typed-{tmp_path.name}")
    record = mem.get(key)
    assert isinstance(record, zelk.Marker) and isinstance(record, zelk.Record)
    assert record.uuid == f"typed-{tmp_path.name}"
