"""The companion's search: every word of a logged event found on its own
(also after a load), scores that say how well a record matched (and no hits
for a query that matches nothing), words or meaning alone, the candidates
chosen before ranking, and an embedder given once.

Searches whose answers depend on every record in memory run in a fresh
interpreter; the embedder's refusals run here, since a refused call must
change nothing."""

import json
import math

import pytest

import zelk_graph as z

from companion_session import runner

from zelk import Memory  # noqa: E402  (after companion_session, which finds it)


@pytest.fixture
def run(fresh, monkeypatch):
    go = runner(fresh, monkeypatch)
    return lambda *parts: go(*parts).json_lines()


def vec(*weights):
    """A 768-value embedding: (place, value) pairs, or places holding 1.0."""
    v = [0.0] * 768
    for w in weights:
        place, value = w if isinstance(w, tuple) else (w, 1.0)
        v[place] = value
    return v


# --- every word of an event is a word of its own ----------------------------------

# Each event with the words a user would try, one at a time: keys and values
# at any depth, numbers, words after a newline or a tab, quoted words,
# non-ASCII letters (found in any case).
EVENTS = [
    ({"tool": "pytest", "result": "3 failed"}, ["tool", "pytest", "result", "3", "failed"]),
    ({"run": {"suite": "payments", "steps": [{"name": "lint", "ok": True}, {"name": "unit", "failures": [
        "test_refund", "test_payout"]}]}},
     ["run", "suite", "payments", "steps", "name", "lint", "ok", "true", "unit", "failures", "test_refund",
      "test_payout"]),
    (["deploy", "rollback", 42, 2.5, None, False], ["deploy", "rollback", "42", "2.5", "null", "false"]),
    ({"output": "3 failed\nFAILED tests/test_x.py::test_y\tE assert 0"},
     ["output", "failed", "FAILED", "tests/test_x.py::test_y", "E", "assert", "0"]),
    ({"cmd": 'grep "refund" C:\\logs', "404": "not found"}, ["cmd", "grep", "refund", "C:\\logs", "404", "not"]),
    ({"résumé": "naïve café", "Σύνοψη": "ΓΕΙΑ σου", "日本": "東京 大阪"},
     ["résumé", "RÉSUMÉ", "naïve", "café", "σύνοψη", "γεια", "σου", "日本", "東京", "大阪"]),
    ("just a sentence of words", ["just", "sentence", "words"]),
]


@pytest.mark.parametrize("event, words", EVENTS, ids=[json.dumps(e[0], ensure_ascii=False)[:30] for e in EVENTS])
def test_every_word_of_an_event_is_found_alone(run, tmp_path, event, words):
    before, after = run(
        f"""
        event, words = {event!r}, {words!r}
        mem = Memory.open({str(tmp_path / "memory")!r})
        target = mem.logs.add(event, workspace="w", developer="ada")
        mem.logs.add({{"unrelated": "entry"}}, workspace="w", developer="ada")
        def found():
            return {{w: [h.key for h in mem.search(w, workspace="w", developer="ada", alpha=0.0)] for w in words}}
        out([target, found()])
        # a load files each record's text again, from what it stored
        mem.save()
        mem.load()
        out([target, found()])
        """)
    for target, found in (before, after):
        assert found == {w: [target] for w in words}


def test_the_event_is_kept_as_given_and_the_glued_words_are_gone(run):
    (line,) = run(
        """
        key = mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="w", developer="ada")
        glued = mem.search("toolpytestresult3", workspace="w", developer="ada")
        out([glued, mem.logs.recent(workspace="w")[0].text, json.loads(mem._native.fetch_episodic_logs("w", 1))])
        """)
    glued, text, fetched = line
    assert glued == []
    assert text == '{"tool":"pytest","result":"3 failed"}'
    assert fetched["logs"][0]["payload"] == {"result": "3 failed", "tool": "pytest"}


# --- what a score is ---------------------------------------------------------------------

def test_a_query_that_matches_nothing_answers_no_hits(run):
    words, meaning, both = run(
        f"""
        for i in range(3):
            mem.logs.add({{"tool": "pytest", "n": i}}, workspace="w", developer="ada", embedding={vec(0)!r})
        out(mem.search("xyzzy plugh", workspace="w", developer="ada"))
        out(mem.search(None, {vec(1)!r}, workspace="w", developer="ada"))  # orthogonal: cosine 0
        out(mem.search("xyzzy plugh", {vec(1)!r}, workspace="w", developer="ada"))
        """)
    assert (words, meaning, both) == ([], [], [])


def test_words_score_relative_to_the_best_match(run):
    (hits,) = run(
        """
        mem.logs.add({"msg": "refund failed"}, workspace="w", developer="ada")
        mem.logs.add({"msg": "refund failed again: refund retried, refund failed"}, workspace="w", developer="ada")
        mem.logs.add({"msg": "payout ok"}, workspace="w", developer="ada")
        out(mem.search("refund", workspace="w", developer="ada"))
        """)
    assert [h["key"] for h in hits] == ["NodeKey(2v1)", "NodeKey(1v1)"]  # no hit without the word
    assert hits[0]["lexical"] == 1.0 and 0.0 < hits[1]["lexical"] < 1.0
    assert all(h["score"] == h["lexical"] and h["semantic"] == 0.0 for h in hits)  # words only: alpha 0


def test_meaning_scores_are_cosines(run):
    (hits,) = run(
        f"""
        mem.knowledge.add("same", workspace="w", embedding={vec(0)!r})
        mem.knowledge.add("half way", workspace="w", embedding={vec(0, 1)!r})
        mem.knowledge.add("opposite", workspace="w", embedding={vec((0, -1.0))!r})
        mem.knowledge.add("no embedding", workspace="w")
        out(mem.search(embedding={vec((0, 3.0))!r}, workspace="w", developer="ada"))
        """)
    assert [(h["text"], h["kind"]) for h in hits] == [("same", "note"), ("half way", "note")]
    assert hits[0]["semantic"] == 1.0 and hits[1]["semantic"] == pytest.approx(1 / math.sqrt(2), rel=1e-6)
    assert all(h["score"] == h["semantic"] and h["lexical"] == 0.0 for h in hits)  # meaning only: alpha 1


@pytest.mark.parametrize("alpha, expected", [
    (None, 0.5),  # both given: an even blend
    (0.25, 0.25),
])
def test_a_score_blends_words_and_meaning(run, alpha, expected):
    (hits,) = run(
        f"""
        mem.logs.add({{"msg": "refund failed"}}, workspace="w", developer="ada", embedding={vec(0)!r})
        mem.logs.add({{"msg": "payout failed"}}, workspace="w", developer="ada", embedding={vec(1)!r})
        mem.logs.add({{"msg": "all good"}}, workspace="w", developer="ada", embedding={vec(0, 1)!r})
        out(mem.search("refund", {vec(0)!r}, workspace="w", developer="ada", alpha={alpha!r}))
        """)
    assert [h["key"] for h in hits] == ["NodeKey(1v1)", "NodeKey(3v1)"]
    for h in hits:
        assert h["score"] == pytest.approx((1 - expected) * h["lexical"] + expected * h["semantic"], abs=1e-12)
    assert hits[0]["score"] == 1.0 and hits[1]["lexical"] == 0.0


# --- the candidates, chosen before any is ranked ---------------------------------------

def test_kinds_and_times_choose_candidates_before_ranking(run):
    (lines,) = run(
        """
        import time
        keys = []
        for text in ("refund refund refund", "refund refund", "refund"):
            keys.append(mem.logs.add({"msg": text}, workspace="w", developer="ada"))
            time.sleep(0.005)  # each its own millisecond
        note = mem.knowledge.add("refund refund refund refund", workspace="w")
        every = mem.search("refund", workspace="w", developer="ada")
        middle = next(h for h in every if h.key == keys[1]).time
        def ranked(**kw):
            return [[h.key, h.score] for h in mem.search("refund", workspace="w", developer="ada", **kw)]
        out({"all": [h.key for h in every], "logs": ranked(kinds=["log"]), "notes": ranked(kinds=("note",)),
             "none": ranked(kinds=[]), "since": ranked(kinds=["log"], since=middle),
             "until": ranked(kinds=["log"], until=middle), "keys": keys + [note]})
        """)
    keys = lines["keys"]
    assert lines["all"] == [keys[3], keys[0], keys[1], keys[2]]
    assert [k for k, _ in lines["logs"]] == keys[:3] and lines["logs"][0][1] == 1.0  # the best log leads
    assert lines["notes"] == [[keys[3], 1.0]] and lines["none"] == []
    assert [k for k, _ in lines["since"]] == keys[1:3] and lines["since"][0][1] == 1.0  # at or after
    assert lines["until"] == [[keys[0], 1.0]]  # before


def test_workspaces_and_developers(run):
    (found,) = run(
        f"""
        log_here = mem.logs.add({{"msg": "refund"}}, workspace="payments", developer="ada")
        log_none = mem.logs.add({{"msg": "refund"}}, workspace=None, developer="ada")
        log_bob = mem.logs.add({{"msg": "refund"}}, workspace="payments", developer="bob")
        note_here = mem.knowledge.add("refund", workspace="payments")
        note_none = mem.knowledge.add("refund", workspace=None)
        note_global = mem.knowledge.add("refund", workspace="GLOBAL")
        note_other = mem.knowledge.add("refund", workspace="search")
        mem._native.insert_node_with_edges("Checklist", "refund steps", "payments")
        node = mem.search("steps", workspace="payments", developer="ada", kinds=["node"])[0].key
        names = {{k: n for n, k in dict(globals()).items() if isinstance(k, str) and k.startswith("NodeKey(")}}
        def keys(ws, dev):
            return sorted(names[h.key] for h in mem.search("refund", workspace=ws, developer=dev))
        out({{"payments/ada": keys("payments", "ada"), "payments/bob": keys("payments", "bob"),
              "none/ada": keys(None, "ada"), "GLOBAL/ada": keys("GLOBAL", "ada"),
              "kinds": sorted(h.kind for h in mem.search("refund", workspace="payments", developer="ada"))}})
        """)
    notes_everywhere = ["note_global", "note_none"]
    assert found["payments/ada"] == sorted(["log_here", "node", "note_here", *notes_everywhere])
    assert found["payments/bob"] == sorted(["log_bob", "node", "note_here", *notes_everywhere])
    assert found["none/ada"] == sorted(["log_none", *notes_everywhere])
    assert found["GLOBAL/ada"] == sorted(["note_here", "note_other", *notes_everywhere])  # every note
    assert found["kinds"] == ["log", "node", "note", "note", "note"]


def test_another_records_hit_and_limits(run):
    (hits, limited) = run(
        """
        mem._native.insert_node_with_edges("Checklist", '{"steps": ["refund"]}', "w")
        for i in range(5):
            mem.logs.add({"msg": "refund", "n": i}, workspace="w", developer="ada")
        out(mem.search("steps", workspace="w", developer="ada"))
        out([len(mem.search("refund", workspace="w", developer="ada", limit=n)) for n in (0, 1, 3, 10)])
        """)
    assert [(h["kind"], h["payload"], h["developer"], h["workspace"]) for h in hits] == [
        ("node", {"steps": ["refund"]}, None, "w")]
    assert limited == [0, 1, 3, 6]


def test_a_hit_carries_the_whole_record(run):
    (hit,) = run(
        """
        key = mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="payments", developer="ada")
        (h,) = mem.search("failed", workspace="payments", developer="ada")
        entry = mem.get(key)
        out({**dataclasses.asdict(h), "time": h.time.isoformat(), "same_time": h.time == entry.time,
             "same_key": h.key == key})
        """)
    assert hit["kind"] == "log" and hit["workspace"] == "payments" and hit["developer"] == "ada"
    assert hit["payload"] == {"tool": "pytest", "result": "3 failed"}
    assert hit["text"] == '{"tool":"pytest","result":"3 failed"}'
    assert hit["time"].endswith("+00:00") and hit["same_time"] and hit["same_key"]
    assert isinstance(hit["timestamp_ms"], int) and hit["timestamp_ms"] > 1_600_000_000_000


def test_a_log_with_an_embedding_takes_part_in_traversal_by_its_words(run):
    (traversal,) = run(
        f"""
        mem.logs.add({{"tool": "pytest"}}, workspace="w", developer="ada", embedding={vec(0)!r})
        mem.knowledge.add("a note", workspace="w", embedding={vec((0, 0.5))!r})
        out(mem.traverse({vec(0)!r}, workspace="w"))
        """)
    assert [h["insight"] for h in traversal["hits"]] == ["tool pytest", "a note"]


# --- an embedder given once ----------------------------------------------------------------

EMBEDDER = """
calls = []
def embed(texts):
    calls.append(list(texts))
    vectors = []
    for t in texts:
        v = [0.0] * 768
        for w in t.lower().split():
            v[sum(w.encode()) % 768] += 1.0
        vectors.append(v)
    return vectors
mem = Memory(embed=embed)
"""


def test_an_embedder_embeds_what_is_added_and_searched(run):
    calls, hits, words_only = run(
        EMBEDDER,
        f"""
        mem.logs.add({{"tool": "pytest", "result": "3 failed"}}, workspace="w", developer="ada")
        mem.knowledge.add("Refunds are retried.", workspace="w")
        mem.logs.add({{"given": "vector"}}, workspace="w", developer="ada", embedding={vec(7)!r})
        hits = mem.search("pytest failed", workspace="w", developer="ada")
        words_only = mem.search("pytest", workspace="w", developer="ada", alpha=0.0)
        out(calls)
        out([[h.kind, h.lexical > 0, h.semantic > 0] for h in hits])
        out([len(calls), len(words_only)])
        """)
    # one text per call, in a list: the event's words, the note, the query;
    # the explicit embedding and the words-only search called nothing
    assert calls == [["tool pytest result 3 failed"], ["Refunds are retried."], ["pytest failed"]]
    assert hits == [["log", True, True]]
    assert words_only == [3, 1]


def test_an_embedder_is_given_to_open(run, tmp_path):
    (lines,) = run(
        EMBEDDER,
        f"""
        mem = Memory.open({str(tmp_path / "m")!r}, embed=embed)
        mem.knowledge.add("refunds retried", workspace="w")
        out([calls, [h.semantic for h in mem.search("retried refunds", workspace="w", developer="ada")]])
        """)
    assert lines == [[["refunds retried"], ["retried refunds"]], [1.0]]


def _wrong_count(texts):
    return [[0.0] * 768 for _ in range(len(texts) + 1)]


def _short(texts):
    return [[0.0] * 384 for _ in texts]


def _not_finite(texts):
    return [[0.0] * 767 + [float("nan")] for _ in texts]


def _failing(texts):
    raise ConnectionError("embedding service unreachable")


@pytest.mark.parametrize("embed, kind, message", [
    (_wrong_count, ValueError, "embed() answered 2 embeddings for 1 text(s); it takes a list of texts and answers "
                               "one embedding of 768 values for each"),
    (lambda text: [0.5] * 768, ValueError, "embed() answered 768 embeddings for 1 text(s); it takes a list of texts "
                                           "and answers one embedding of 768 values for each"),
    (_short, ValueError, "embed()[0] has 384 values; 768 expected"),
    (_not_finite, ValueError, "embed()[0][767] is nan; every value must be a finite 32-bit number"),
    (lambda texts: "vectors", TypeError, "embed() must answer a sequence of embeddings, got str"),
    (_failing, ConnectionError, "embedding service unreachable"),
])
@pytest.mark.parametrize("add", ["log", "note"])
def test_an_embedders_mistake_stores_nothing(embed, kind, message, add):
    mem = Memory(embed=embed)
    before = mem.stats()
    with pytest.raises(kind) as caught:
        if add == "log":
            mem.logs.add({"x": 1}, workspace="w", developer="d")
        else:
            mem.knowledge.add("x", workspace="w")
    assert str(caught.value) == message
    assert mem.stats() == before
