"""The companion package `zelk`: each group's round trip, search, traversal,
and the argument errors raised before the memory is called.

Round trips run in a fresh interpreter (exact keys, an empty memory); the
error table runs here, since a refused call must change nothing."""

import datetime
import json
import sys
import uuid

import pytest

import zelk_graph as z

from companion_session import runner

import zelk  # noqa: E402  (after companion_session, which finds it)
from zelk import Memory  # noqa: E402


@pytest.fixture
def run(fresh, monkeypatch):
    """Runs a body in a fresh interpreter with `mem = Memory()`; answers the
    JSON lines it printed with `out(...)`."""
    go = runner(fresh, monkeypatch)
    return lambda *parts: go(*parts).json_lines()


def vec(*hot):
    """A 768-value embedding with 1.0 at the given places."""
    v = [0.0] * 768
    for i in hot:
        v[i] = 1.0
    return v


# --- round trips, one group at a time ------------------------------------------


def test_rules_round_trip(run):
    listed, deleted, again, wrong_kind, goals = run(
        """
        everywhere = mem.rules.add("Prefer small commits.", workspace=None, developer="ada")
        here = mem.rules.add("Refunds need an audit line.", workspace="payments", developer="ada")
        mem.rules.add("Never commit secrets.", workspace=zelk.GLOBAL, developer=zelk.SYSTEM)
        mem.rules.add("Someone else's rule.", workspace="payments", developer="bob")
        goal = mem.goals.add("Ship refunds.", workspace="payments", developer="ada")
        out(mem.rules.list(workspace="payments", developer="ada"))
        out(mem.rules.delete(here))
        out(mem.rules.delete(here))
        out(mem.rules.delete(goal))  # a goal's key: not a rule, left alone
        out(mem.goals.list(workspace="payments", developer="ada"))
        """)
    assert listed == [
        {"key": "NodeKey(1v1)", "text": "Prefer small commits.", "workspace": None},
        {"key": "NodeKey(2v1)", "text": "Refunds need an audit line.", "workspace": "payments"},
        {"key": "NodeKey(3v1)", "text": "Never commit secrets.", "workspace": "GLOBAL"},
    ]
    assert (deleted, again, wrong_kind) == (True, False, False)
    assert [g["text"] for g in goals] == ["Ship refunds."]


def test_goals_round_trip(run):
    here, nowhere, other_dev, after, rule_kept = run(
        """
        g1 = mem.goals.add("Ship refunds.", workspace="payments", developer="ada")
        g2 = mem.goals.add("Learn Rust.", workspace=None, developer="ada")
        mem.goals.add("Bob's goal.", workspace="payments", developer="bob")
        rule = mem.rules.add("A rule.", workspace="payments", developer="ada")
        out(mem.goals.list(workspace="payments", developer="ada"))
        out(mem.goals.list(workspace=None, developer="ada"))
        out([mem.goals.delete(g1), mem.goals.delete(g1), mem.goals.delete(rule)])
        out(mem.goals.list(workspace="payments", developer="ada"))
        out([r.key for r in mem.rules.list(workspace="payments", developer="ada")] == [rule])
        """)
    assert [(g["key"], g["text"], g["workspace"]) for g in here] == [("NodeKey(1v1)", "Ship refunds.", "payments")]
    assert isinstance(here[0]["timestamp_ms"], int) and here[0]["timestamp_ms"] > 1_600_000_000_000
    assert [g["text"] for g in nowhere] == ["Learn Rust."]
    assert other_dev == [True, False, False]
    assert after == [] and rule_kept is True


def test_identity_and_profile_round_trip(run):
    lines = run(
        """
        out(mem.identity.get(developer="ada"))
        mem.identity.set({"name": "Ada", "editor": "vim"}, developer="ada")
        mem.identity.set({"name": "Ada", "editor": "helix", "langs": ["c++", "python"]}, developer="ada")
        out(mem.identity.get(developer="ada"))
        out(mem.identity.profile(developer="ada"))
        mem.identity.set_profile({"mood": "focused"}, developer="ada")
        mem.identity.set_profile("tired", developer="ada")
        out(mem.identity.profile(developer="ada"))
        mem.identity.set({"name": "Bob"}, developer="bob")
        out([mem.identity.delete(developer="ada"), mem.identity.delete(developer="ada")])
        out([mem.identity.get(developer="ada"), mem.identity.get(developer="bob").document])
        out([mem.identity.delete_profile(developer="ada"), mem.identity.profile(developer="ada")])
        """)
    assert lines[0] is None
    assert lines[1] == {"developer": "ada", "document": {"editor": "helix", "langs": ["c++", "python"], "name": "Ada"},
                        "text": '{"name":"Ada","editor":"helix","langs":["c++","python"]}'}
    assert lines[2] is None  # no profile yet
    assert lines[3]["state"] == "tired" and lines[3]["text"] == '"tired"'
    assert lines[4] == [True, False]
    assert lines[5] == [None, {"name": "Bob"}]  # only ada's identity went
    assert lines[6] == [True, None]


def test_stored_text_that_is_not_json(run):
    # Written through the low-level function: the companion keeps the text and
    # says the document is not JSON rather than failing.
    (identity,) = run(
        """
        mem._native.upsert_core_identity("ada", "plain words")
        out(mem.identity.get(developer="ada"))
        """)
    assert identity == {"developer": "ada", "document": None, "text": "plain words"}


def test_logs_round_trip(run):
    keys, recent, two, by_dev, nowhere, stats = run(
        """
        keys = [mem.logs.add({"step": i, "ok": i != 1}, workspace="payments", developer="ada") for i in range(3)]
        keys.append(mem.logs.add(["elsewhere"], workspace="search", developer="ada"))
        keys.append(mem.logs.add("bob's", workspace="payments", developer="bob"))
        keys.append(mem.logs.add({"where": None}, workspace=None, developer="ada"))
        out(keys)
        out(mem.logs.recent(workspace="payments", limit=10))
        out(mem.logs.recent(workspace="payments", limit=2))
        out(mem.logs.recent_by_developer(developer="ada", limit=4))
        out(mem.logs.recent(workspace=None))
        out(mem.stats())
        """)
    assert keys == [f"NodeKey({i}v1)" for i in range(1, 7)]
    assert [(e["key"], e["payload"], e["developer"], e["workspace"]) for e in recent] == [
        (keys[0], {"ok": True, "step": 0}, "ada", "payments"), (keys[1], {"ok": False, "step": 1}, "ada", "payments"),
        (keys[2], {"ok": True, "step": 2}, "ada", "payments"), (keys[4], "bob's", "bob", "payments")]
    assert recent[0]["text"] == '{"step":0,"ok":true}'  # as stored
    assert [e["key"] for e in two] == [keys[2], keys[4]]
    # the newest four of ada's five, across workspaces (and none), oldest first
    assert [e["key"] for e in by_dev] == [keys[i] for i in (1, 2, 3, 5)]
    assert [(e["key"], e["workspace"]) for e in nowhere] == [(keys[5], None)]
    assert all(isinstance(e["timestamp_ms"], int) for e in recent)
    assert stats == {"total_nodes": 6, "total_edges": 0, "knowledge_items": 0, "episodic_logs": 6}


def test_insights_round_trip(run):
    first, second, bobs, deleted = run(
        """
        key = mem.insights.add("The refund tests are green again.", workspace=None, developer="ada")
        mem.insights.add('Quotes " and \\\\ backslashes', workspace="payments", developer="ada")
        mem.insights.add("For Bob.", workspace="payments", developer="bob")
        out(mem.insights.deliver(developer="ada"))
        out(mem.insights.deliver(developer="ada"))
        out(mem.insights.deliver(developer="bob"))
        out([mem.insights.delete(key), mem.insights.delete(key), mem.stats().total_nodes])
        """)
    assert first == ["The refund tests are green again.", 'Quotes " and \\ backslashes']
    assert second == [] and bobs == ["For Bob."]
    assert deleted == [True, False, 2]


def test_knowledge_round_trip(run):
    recent, everything, lookup, cached, deletes, after = run(
        f"""
        mem.knowledge.add("Refunds are retried three times.", workspace="payments", embedding={vec(1)!r})
        mem.knowledge.add("Search ranks with BM25.", workspace="search")
        mem.knowledge.add("Shared everywhere.", workspace=None)
        hour = datetime.timedelta(hours=1)
        mine = mem.knowledge.cache("rust async", {{"answer": "tokio"}}, workspace=None, developer="ada", expires=hour)
        mem.knowledge.cache("rust async", [1, 2], workspace="payments", developer="ada",
                            expires=datetime.datetime.now(datetime.timezone.utc) + hour)
        mem.knowledge.cache("rust async", "stale", workspace=None, developer="ada", expires=-hour)
        mem.knowledge.cache("news", "for all", workspace=None, developer=zelk.GLOBAL_BACKGROUND_WORKER, expires=hour)
        mem.knowledge.cache("rust async", "bob's", workspace=None, developer="bob", expires=hour)
        out(mem.knowledge.recent(workspace="payments"))
        out(mem.knowledge.all())
        out(mem.knowledge.lookup("rust async", developer="ada"))
        out(mem.knowledge.cached(developer="ada"))
        note = next(i.key for i in mem.knowledge.recent(workspace="payments") if i.text.startswith("Refunds"))
        rule = mem.rules.add("r", workspace=None, developer="ada")
        out([mem.knowledge.delete(note), mem.knowledge.delete(mine), mem.knowledge.delete(note),
             mem.knowledge.delete(rule)])
        out([[i.text for i in mem.knowledge.all()], mem.knowledge.lookup("rust async", developer="ada")])
        """)
    # the shared note is visible in every workspace (newest first, so the order
    # depends on the clock when both were stored in the same millisecond)
    assert sorted((i["text"], i["workspace"]) for i in recent) == [
        ("Refunds are retried three times.", "payments"), ("Shared everywhere.", None)]
    assert [i["embedding"] is None for i in recent] == [True, True]
    assert [i["text"] for i in everything] == ["Refunds are retried three times.", "Search ranks with BM25.",
                                               "Shared everywhere."]
    assert everything[0]["embedding"] == vec(1) and everything[1]["embedding"] is None
    assert lookup == [{"answer": "tokio"}, [1, 2]]  # the expired entry is left out
    assert [(c["developer"], c["query"], c["result"]) for c in cached] == [
        ("ada", "rust async", {"answer": "tokio"}), ("ada", "rust async", [1, 2]),
        ("GLOBAL_BACKGROUND_WORKER", "news", "for all")]
    assert deletes == [True, True, False, False]
    assert after == [["Search ranks with BM25.", "Shared everywhere."], [[1, 2]]]


def test_access_round_trip(run):
    lines = run(
        """
        key = mem.access.authorize("ada@example.com")
        mem.access.authorize("ada@example.com")
        out([key, mem.access.is_authorized("ada@example.com"), mem.access.is_authorized("ADA@example.com")])
        h1, h2 = "a" * 64, "b" * 64
        mem.access.provision(developer="uid-ada", team="payments", token_hash=h1, device_id="laptop",
                             device_name="Ada's laptop")
        mem.access.provision(developer="uid-ada", team="payments", token_hash=h2, device_id="desktop",
                             device_name="Ada's desktop")
        out([mem.access.validate(h1), mem.access.validate("c" * 64)])
        out([mem.access.update_device(h1, hostname="ada-tp", ide="vim"),
             mem.access.update_device("c" * 64, hostname="x", ide="y")])
        out(mem.access.roster())
        out([mem.access.revoke_device("laptop"), mem.access.validate(h1), mem.access.validate(h2)])
        out([mem.access.revoke_developer(developer="uid-ada"), mem.access.validate(h2)])
        out([mem.access.revoke("ada@example.com"), mem.access.is_authorized("ada@example.com"),
             mem.access.roster()])
        """)
    assert lines[0] == ["NodeKey(1v1)", True, False]
    assert lines[1] == [{"developer": "uid-ada", "team": "payments"}, None]
    assert lines[2] == [True, False]
    assert lines[3] == {"emails": ["ada@example.com", "ada@example.com"], "accounts": [
        {"developer": "uid-ada", "team": "payments", "device_id": "laptop", "device_name": "Ada's laptop",
         "hostname": "ada-tp", "ide": "vim"},
        {"developer": "uid-ada", "team": "payments", "device_id": "desktop", "device_name": "Ada's desktop",
         "hostname": "", "ide": ""}]}
    assert "a" * 64 not in json.dumps(lines)  # no hash in any answer
    assert lines[4] == [1, None, {"developer": "uid-ada", "team": "payments"}]
    assert lines[5] == [1, None]
    assert lines[6] == [2, False, {"emails": [], "accounts": []}]


def test_markers(run):
    (answers,) = run(
        """
        mem.markers.add("release-2026-12")
        out([mem.markers.has("release-2026-12"), mem.markers.has("release-2026-1")])
        """)
    assert answers == [True, False]


def test_research_round_trip(run):
    trusted, blocked, deletes, metrics = run(
        """
        docs = mem.research.add_source("docs.python.org", kind="trusted", description="The reference.")
        spam = mem.research.add_source("spam.example", kind="blocked", description="Copies.")
        out(mem.research.sources(kind="trusted"))
        out([s.url_or_domain for s in mem.research.sources(kind="blocked")])
        rule = mem.rules.add("r", workspace=None, developer="ada")
        out([mem.research.delete_source(spam), mem.research.delete_source(spam), mem.research.delete_source(rule),
             [s.key for s in mem.research.sources(kind="trusted")] == [docs]])
        mem.research.add_metric({"b": 1, "a": [2.5]}, workspace="w1", developer="ada")
        mem.research.add_metric("words", workspace=None, developer="ada")
        mem.research.add_metric({"other": True}, workspace="w1", developer="bob")
        out(mem.research.metrics(developer="ada"))
        """)
    assert [(s["key"], s["url_or_domain"], s["description"]) for s in trusted] == [
        ("NodeKey(1v1)", "docs.python.org", "The reference.")]
    assert blocked == ["spam.example"]
    assert deletes == [True, False, False, True]
    assert metrics == [{"a": [2.5], "b": 1}, "words"]


def test_research_kind_is_checked():
    with pytest.raises(ValueError, match=r"^kind must be 'trusted' or 'blocked', got 'TrustedSource'$"):
        Memory().research.sources(kind="TrustedSource")  # type: ignore[arg-type]


# --- search and traversal ----------------------------------------------------------


def test_search_hits_can_be_forgotten(run):
    before, after, stats = run(
        """
        mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="w", developer="ada")
        mem.logs.add({"tool": "ruff", "result": "clean"}, workspace="w", developer="ada")
        q = [0.0] * 767 + [1.0]
        hits = mem.search("pytest failed", q, workspace="w", developer="ada", alpha=0.0, limit=1)
        out([h.text for h in hits])
        out([mem.forget(hits[0].key), mem.forget(hits[0].key)])
        out(mem.logs.recent(workspace="w"))
        """)
    assert before == ['{"tool":"pytest","result":"3 failed"}']
    assert after == [True, False]
    assert [e["payload"]["tool"] for e in stats] == ["ruff"]


def test_every_call_goes_through_the_native_attribute(run):
    # A memory of its own in place of the module: what the companion writes
    # and reads is all there, and the module's memory is left untouched.
    (line,) = run(
        """
        mem._native = z._Store()
        before = z.fetch_graph_metrics()
        rule = mem.rules.add("r", workspace=None, developer="ada")
        log = mem.logs.add({"tool": "pytest"}, workspace="w", developer="ada")
        note = mem.knowledge.add("pytest notes", workspace="w", embedding=[1.0] * 768)
        marker = mem.markers.add("m")
        mem.identity.set({"name": "Ada"}, developer="ada")
        seen = [type(mem.get(k)).__name__ for k in (rule, log, note, marker)]
        hits = [h.key for h in mem.search("pytest", workspace="w", developer="ada")]
        recent = [e.key for e in mem.logs.recent(workspace="w")]
        traversal = len(mem.traverse([1.0] * 768, workspace="w").hits)
        out([seen, hits == [log, note] or hits == [note, log], recent == [log], traversal,
             mem.identity.get(developer="ada").document, mem.forget(marker), mem.stats().total_nodes,
             z.fetch_graph_metrics() == before, mem.get(rule) is not None, Memory().get(rule)])
        """)
    assert line == [["Rule", "LogEntry", "KnowledgeItem", "Marker"], True, True, 1, {"name": "Ada"}, True, 4, True,
                    True, None]


def test_traverse_parses_the_insights(run):
    empty, found, deep = run(
        f"""
        out(mem.traverse({vec(0)!r}, workspace="w"))
        mem.knowledge.add('{{"fact": "refunds retry", "n": 3}}', workspace="w", embedding={vec(0, 1)!r})
        mem.knowledge.add("plain words: with a colon", workspace=None, embedding={vec(0)!r})
        mem.knowledge.add("another workspace", workspace="x", embedding={vec(0, 1, 2)!r})
        out(mem.traverse({vec(0, 1)!r}, workspace="w"))
        for i in range(12):
            mem.knowledge.add(f"note {{i}}", workspace="GLOBAL", embedding={vec(5)!r})
        out([len(mem.traverse({vec(5)!r}, workspace="w", depth=d).hits) for d in (0, 1, 2, 3)])
        """)
    assert empty == {"hits": [], "nodes_traversed": 0}
    assert found == {"hits": [{"insight": {"fact": "refunds retry", "n": 3}, "score": 2.0},
                              {"insight": "plain words: with a colon", "score": 1.0}], "nodes_traversed": 3}
    assert deep == [10, 3, 5, 10]


# --- argument errors: named, expected against got, before any call ---------------


def _m():
    return Memory()


E = [0.0] * 768

ERRORS = [
    (lambda m: m.rules.add("t", workspace=1, developer="d"), TypeError, "workspace must be str or None, got int"),
    (lambda m: m.rules.add(b"t", workspace=None, developer="d"), TypeError, "text must be str, got bytes"),
    (lambda m: m.goals.list(workspace="w", developer=None), TypeError, "developer must be str, got NoneType"),
    (lambda m: m.logs.add({}, workspace=b"w", developer="d"), TypeError, "workspace must be str or None, got bytes"),
    (lambda m: m.logs.add({}, workspace="w", developer="d", embedding=[0.0] * 384), ValueError,
     "embedding has 384 values; 768 expected"),
    (lambda m: m.logs.add({}, workspace="w", developer="d", embedding="x" * 768), TypeError,
     "embedding must be a sequence of 768 numbers, got str"),
    (lambda m: m.logs.add({}, workspace="w", developer="d", embedding=iter(E)), TypeError,
     "embedding must be a sequence of 768 numbers, got list_iterator"),
    (lambda m: m.logs.add({}, workspace="w", developer="d", embedding=E[:700] + [float("nan")] + E[701:]),
     ValueError, "embedding[700] is nan; every value must be a finite 32-bit number"),
    (lambda m: m.knowledge.add("t", workspace="w", embedding=E[:767] + [1e300]), ValueError,
     "embedding[767] is 1e+300; every value must be a finite 32-bit number"),
    (lambda m: m.knowledge.add("t", workspace="w", embedding=E[:3] + ["0.5"] + E[4:]), TypeError,
     "embedding[3] must be a number, got str"),
    # CPython's json names the value in this message from 3.12 on.
    (lambda m: m.logs.add(float("inf"), workspace="w", developer="d"), ValueError,
     "event cannot be written as JSON: Out of range float values are not JSON compliant"
     + (": inf" if sys.version_info >= (3, 12) else "")),
    (lambda m: m.logs.add({"when": object()}, workspace="w", developer="d"), TypeError,
     "event cannot be written as JSON: values of type object are not JSON"),
    (lambda m: m.logs.recent(workspace="w", limit=-1), ValueError, "limit must be 0 or more, got -1"),
    (lambda m: m.logs.recent(workspace="w", limit=2.0), TypeError, "limit must be int, got float"),
    (lambda m: m.logs.recent(workspace="w", limit=True), TypeError, "limit must be int, got bool"),
    (lambda m: m.search("q", E[:767], workspace="w", developer="d"), ValueError,
     "embedding has 767 values; 768 expected"),
    (lambda m: m.search("q", E, workspace="w", developer="d", alpha=1.5), ValueError,
     "alpha must be between 0 and 1, got 1.5"),
    (lambda m: m.search("q", E, workspace="w", developer="d", alpha=float("nan")), ValueError,
     "alpha must be between 0 and 1, got nan"),
    (lambda m: m.search("q", E, workspace="w", developer=7), TypeError, "developer must be str, got int"),
    (lambda m: m.search(workspace="w", developer="d"), TypeError, "search() needs a query, an embedding, or both"),
    (lambda m: m.search("q", workspace="w", developer="d", alpha=1.0), ValueError,
     "alpha=1.0 ranks by meaning alone, but no embedding was given and this Memory has no embedder "
     "(Memory.open(path, embed=fn))"),
    (lambda m: m.search(None, E, workspace="w", developer="d", alpha=0), ValueError,
     "alpha=0.0 ranks by words alone, but query is None"),
    (lambda m: m.search("q", workspace=7, developer="d"), TypeError, "workspace must be str or None, got int"),
    (lambda m: m.search("q", workspace="w", developer="d", kinds="log"), TypeError,
     "kinds must be an iterable of names, got str"),
    (lambda m: m.search("q", workspace="w", developer="d", kinds=["logs"]), ValueError,
     "kinds holds 'logs'; each must be one of 'log', 'note', 'node'"),
    (lambda m: m.search("q", workspace="w", developer="d", since=1_700_000_000), TypeError,
     "since must be datetime, got int"),
    (lambda m: m.search("q", workspace="w", developer="d", until=datetime.datetime(2030, 1, 1)), ValueError,
     "until must be timezone-aware (for example datetime.now(timezone.utc)), got a naive datetime"),
    (lambda m: m.get(5), TypeError, "key must be str, got int"),
    (lambda m: Memory(embed="model"), TypeError, "embed must be a function of a list of texts, got str"),
    (lambda m: m.traverse(E, workspace=None, depth=256), ValueError, "depth must be 0 to 255, got 256"),
    (lambda m: m.access.validate("short"), ValueError,
     "token_hash has 5 bytes; at least 10 expected (pass the hash of the key)"),
    (lambda m: m.knowledge.cache("q", 1, workspace=None, developer="d", expires=3600), TypeError,
     "expires must be datetime or timedelta, got int"),
    (lambda m: m.forget(4), TypeError, "key must be str, got int"),
    (lambda m: Memory.open(None), TypeError, "directory must be str or os.PathLike, got NoneType"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_argument_errors(call, kind, message):
    mem = Memory()
    before = mem.stats()
    with pytest.raises(kind) as caught:
        call(mem)
    assert str(caught.value) == message
    assert mem.stats() == before  # refused before anything was stored


def test_naive_expiry_is_refused_with_what_to_do():
    with pytest.raises(ValueError, match=r"expires must be timezone-aware \(for example datetime.now\(timezone.utc\)"):
        Memory().knowledge.cache("q", 1, workspace=None, developer="d", expires=datetime.datetime(2030, 1, 1))


def test_keyword_only_workspace_and_developer():
    # The low-level functions disagree on the order of workspace and developer;
    # the companion takes both only by name.
    with pytest.raises(TypeError):
        Memory().rules.add("t", "w", "d")  # type: ignore[misc]
    with pytest.raises(TypeError):
        Memory().goals.add("t", "d", "w")  # type: ignore[misc]


def test_numpy_embeddings_are_accepted():
    np = pytest.importorskip("numpy")
    ws = f"np-{uuid.uuid4().hex}"
    mem = Memory()
    mem.knowledge.add("numpy note", workspace=ws, embedding=np.ones(768, dtype=np.float32))
    hits = mem.traverse(np.ones(768), workspace=ws, depth=1)
    assert hits.hits[0].insight == "numpy note" and hits.hits[0].score == 768.0
    with pytest.raises(ValueError, match=r"^embedding has 2 values; 768 expected$"):
        mem.traverse(np.ones((2, 768)), workspace=ws)
