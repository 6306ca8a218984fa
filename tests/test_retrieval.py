"""Embedding traversal, persona match and hybrid search.

Most cases need nodes that only a snapshot can make (workspace and developer
properties, persona names, NaN embeddings); they write a binary snapshot into
the fresh interpreter's working directory and load it first. Hybrid search over
records written through the functions is tested on graphs those functions build.
"""

import json
import math
import re
import textwrap

import pytest
import zelk_graph as z

from arena_builder import DIMS, N, onehot, write_arena
from snapshot_edit import with_helpers

NAN = float("nan")
INF = float("inf")
Q1 = onehot([1.0])


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


@pytest.fixture
def arena(fresh, tmp_path):
    """Runs `body` in a fresh interpreter after loading an arena of `nodes`."""

    def run(nodes, body):
        write_arena(tmp_path, nodes)
        prelude = "nan, inf = float('nan'), float('inf')\nassert z.load_arena().startswith('{')\n"
        return fresh(prelude + textwrap.dedent(body)).stdout

    return run


# --- argument checks (no snapshot needed) --------------------------------------


@pytest.mark.parametrize("length", [0, 767, 769])
def test_traversal_and_persona_refuse_wrong_lengths(length):
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        z.semantic_subgraph_traversal([0.5] * length, 1)
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        z.calculate_persona_similarity([0.5] * length)


@pytest.mark.parametrize("length", [0, 1, 767])
def test_hybrid_search_refuses_short_embeddings(length):
    with pytest.raises(ValueError, match=r"^Embedding must be exactly 768 dimensions\.$"):
        z.hybrid_search("w", "d", "q", [0.5] * length, 0.5)


@pytest.mark.parametrize("alpha", [NAN, INF, -INF])
def test_hybrid_search_refuses_non_finite_alpha(alpha):
    with pytest.raises(ValueError, match=r"^alpha must be a finite number\.$"):
        z.hybrid_search("w", "d", "q", [0.5] * DIMS, alpha)


@pytest.mark.parametrize(
    "depth, error, message",
    [
        (256, OverflowError, "out of range integral type conversion attempted"),
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (1.0, TypeError, "argument 'depth': 'float' object is not an instance of 'int'"),
        (None, TypeError, "argument 'depth': 'None' is not an instance of 'int'"),
    ],
)
def test_traversal_depth_is_an_8_bit_integer(depth, error, message):
    with pytest.raises(error) as info:
        z.semantic_subgraph_traversal(Q1, depth)
    assert str(info.value) == message


def test_empty_arena_answers(fresh):
    out = fresh(
        f"""
        q = [0.0] * {DIMS}
        print(z.semantic_subgraph_traversal(q, 1))
        print(z.semantic_subgraph_traversal(q, 0, "w1"))
        print(z.calculate_persona_similarity(q))
        print(z.hybrid_search("w", "d", "anything", q, 0.5))
        """
    ).stdout.splitlines()
    assert out == [
        '{"context":"No relevant semantic insights found.","nodes_traversed":0,"status":"success","workspace_id":null}',
        '{"context":"No relevant semantic insights found.","nodes_traversed":0,"status":"success","workspace_id":"w1"}',
        '{"active_persona":"Productivity Partner"}',
        '{"items":[],"status":"success"}',
    ]


# --- semantic_subgraph_traversal --------------------------------------------------


def test_traversal_result_text(arena):
    nodes = [
        N([("semantic_insight", '{"b":2,"a":[1,2.50]}')], embedding=onehot([0.1])),
        N([("semantic_insight", "plain prose")], workspace="w2", embedding=onehot([0.5])),
        N([("semantic_insight", "no embedding")]),
        N([("node_type", "Note")], embedding=onehot([0.25])),  # no insight: counted, never listed
        N([("semantic_insight", '{"a":1} trailing')], workspace="w3", embedding=onehot([9.0])),
    ]
    out = arena(nodes, f"print(z.semantic_subgraph_traversal({Q1!r}, 2, 'w2'))").strip()
    items = '[{"insight":"plain prose","score":0.5},{"insight":{"a":[1,2.5],"b":2},"score":0.10000000149011612}]'
    assert out == (
        '{"context":"Retrieved 2 semantic insights: ' + items.replace('"', '\\"') + '",'
        '"nodes_traversed":5,"status":"success","workspace_id":"w2"}'
    )


def test_traversal_of_a_large_graph_gives_the_exact_best(fresh):
    """Embeddings of small integers make every 32-bit sum exact, so the best
    insights and their order (equal scores in slot order) can be worked out
    here. The graph is large enough for the traversal to prune by its sketches
    of the embeddings; then half the nodes are deleted and others, with new
    embeddings, take their storage, and the next traversal must not go by the
    old sketches."""
    out = fresh(
        f"""
        import random
        rng = random.Random(5)

        def vec():
            return [float(rng.randint(-3, 3)) for _ in range({DIMS})]

        def expected(q, k):
            listed = json.loads(z.fetch_all_knowledge_items("d"))["items"]  # slot order
            scored = [(-sum(a * b for a, b in zip(it["embedding"], q)), slot, it["payload"])
                      for slot, it in enumerate(listed)]
            return [[text, -neg] for neg, _, text in sorted(scored)[:k]]

        def traversed(q, depth):
            context = json.loads(z.semantic_subgraph_traversal(q, depth, "ws"))["context"]
            return [[it["insight"], it["score"]] for it in json.loads(context.split(": ", 1)[1])]

        for i in range(600):
            z.insert_node_with_edges("KnowledgeItem", f"first {{i}}", "ws", vec())
        for _ in range(3):
            q = vec()
            print(traversed(q, 3) == expected(q, 10), traversed(q, 1) == expected(q, 3))
        for i in range(1, 601, 2):
            assert json.loads(z.delete_node(f"NodeKey({{i}}v1)"))["status"] == "success"
        for i in range(300):
            z.insert_node_with_edges("KnowledgeItem", f"second {{i}}", "ws", vec())
        for _ in range(3):
            q = vec()
            print(traversed(q, 3) == expected(q, 10), traversed(q, 1) == expected(q, 3))
        """
    ).stdout.split()
    assert out == ["True"] * 12


def test_traversal_insight_forms(arena):
    texts = ['{"k":[true,null]}', "42", '"quoted"', "plain prose", '{"a":1} x', "[1,2", "", "  [3]  "]
    nodes = [N([("semantic_insight", t)], embedding=onehot([float(len(texts) - i)])) for i, t in enumerate(texts)]
    out = arena(nodes, f"print(z.semantic_subgraph_traversal({Q1!r}, 3))")
    context = json.loads(out)["context"]
    items = json.loads(context.split(": ", 1)[1])
    assert [it["insight"] for it in items] == [{"k": [True, None]}, 42, "quoted", "plain prose", '{"a":1} x', "[1,2", "", [3]]


@pytest.mark.parametrize("depth, count", [(0, 10), (1, 3), (2, 5), (3, 10), (7, 10), (255, 10)])
def test_traversal_depth_limits(arena, depth, count):
    nodes = [N([("semantic_insight", f"i{i}")], embedding=onehot([float(i)])) for i in range(12)]
    out = json.loads(arena(nodes, f"print(z.semantic_subgraph_traversal({Q1!r}, {depth}))"))
    head, array = out["context"].split(": ", 1)
    assert head == f"Retrieved {count} semantic insights"
    assert [it["insight"] for it in json.loads(array)] == [f"i{i}" for i in range(11, 11 - count, -1)]
    assert out["nodes_traversed"] == 12


@pytest.mark.parametrize("silent_count", [40, 400])
def test_traversal_passes_over_many_better_nodes_without_insight(arena, silent_count):
    # Nodes without an insight outscore every node that has one, so the best
    # few candidates hold no answer and the search has to look further (with
    # 400 of them, further than its widening tries reach).
    silent = [N([("node_type", "Note")], embedding=onehot([100.0 + i])) for i in range(silent_count)]
    scored = [N([("semantic_insight", f"s{i}")], embedding=onehot([float(i % 4)])) for i in range(8)]
    out = json.loads(arena(silent + scored, f"print(z.semantic_subgraph_traversal({Q1!r}, 2))"))
    items = json.loads(out["context"].split(": ", 1)[1])
    # equal scores keep slot order
    assert [it["insight"] for it in items] == ["s3", "s7", "s2", "s6", "s1"]
    assert out["nodes_traversed"] == silent_count + 8


def test_traversal_workspace_test(arena):
    nodes = [
        N([("semantic_insight", "in w2")], workspace="w2", embedding=Q1),
        N([("semantic_insight", "no workspace")], embedding=Q1),
        N([("semantic_insight", "GLOBAL")], workspace="GLOBAL", embedding=Q1),
        N([("semantic_insight", "lower global")], workspace="global", embedding=Q1),
        N([("semantic_insight", "W2")], workspace="W2", embedding=Q1),
        # A "workspace_id" property is not the field.
        N([("semantic_insight", "property only"), ("workspace_id", "w1")], workspace="w9", embedding=Q1),
    ]
    out = arena(
        nodes,
        f"""
        for ws in [None, "w1", "w2", "GLOBAL", "W2", "global"]:
            r = json.loads(z.semantic_subgraph_traversal({Q1!r}, 0, ws))
            items = json.loads(r["context"].split(": ", 1)[1]) if r["context"].startswith("Retrieved") else []
            print(json.dumps([ws, r["workspace_id"], r["nodes_traversed"], [i["insight"] for i in items]]))
        """,
    )
    seen = {ws: (echo, count, found) for ws, echo, count, found in map(json.loads, out.splitlines())}
    both = ["no workspace", "GLOBAL"]
    expected = {
        None: both,
        "w1": both,
        "w2": ["in w2"] + both,
        "GLOBAL": ["in w2", "no workspace", "GLOBAL", "lower global", "W2", "property only"],
        "W2": both + ["W2"],
        "global": both + ["lower global"],
    }
    for ws, found in expected.items():
        assert seen[ws] == (ws, 6, found), ws


def test_traversal_order_ties_and_non_finite_scores(arena):
    nodes = [
        N([("semantic_insight", "nan")], embedding=onehot([NAN])),
        N([("semantic_insight", "one-a")], embedding=onehot([1.0])),
        N([("semantic_insight", "two")], embedding=onehot([2.0])),
        N([("semantic_insight", "one-b")], embedding=onehot([1.0])),
        N([("semantic_insight", "minus-inf")], embedding=onehot([-INF])),
        N([("semantic_insight", "inf")], embedding=onehot([INF])),
        N([("semantic_insight", "zero")], embedding=onehot([0.0])),
        N([("semantic_insight", "neg-zero")], embedding=[-0.0] * DIMS),  # every product is -0.0
    ]
    out = json.loads(arena(nodes, f"print(z.semantic_subgraph_traversal({Q1!r}, 0))"))
    array = out["context"].split(": ", 1)[1]
    assert array == (
        '[{"insight":"inf","score":null},{"insight":"two","score":2.0},{"insight":"one-a","score":1.0},'
        '{"insight":"one-b","score":1.0},{"insight":"zero","score":0.0},{"insight":"neg-zero","score":-0.0},'
        '{"insight":"minus-inf","score":null},{"insight":"nan","score":null}]'
    )


def test_scores_are_32_bit_sums_in_index_order(arena):
    import numpy as np

    rng = np.random.default_rng(7)
    count = 37  # several blocks of vectors and a remainder
    vecs = rng.standard_normal((count, DIMS)).astype(np.float32)
    q = rng.standard_normal(DIMS).astype(np.float32)

    def in_order(a, b, init):
        s = np.float32(init)
        for x, y in zip(a, b):
            s = np.float32(s + np.float32(x * y))
        return s

    nodes = [rec(insight=f"v{i}", embedding=[float(x) for x in v]) for i, v in enumerate(vecs)]
    qs = [float(x) for x in q]
    lines = arena(nodes, f"""
        print(z.semantic_subgraph_traversal({qs!r}, 0))
        print(z.hybrid_search("w", "d", "zzz", {qs!r}, 1.0))
        """).splitlines()

    dots = [float(in_order(q, v, -0.0)) for v in vecs]
    top = sorted(range(count), key=lambda i: -dots[i])[:10]
    items = json.loads(json.loads(lines[0])["context"].split(": ", 1)[1])
    assert [(it["insight"], it["score"]) for it in items] == [(f"v{i}", dots[i]) for i in top]

    nq = in_order(q, q, 0.0)
    cos = [float(in_order(v, q, 0.0) / (np.sqrt(in_order(v, v, 0.0)) * np.sqrt(nq))) for v in vecs]
    lo, hi = min(cos), max(cos)
    norm = [(c - lo) / (hi - lo) for c in cos]
    want = sorted([(f"NodeKey({i + 1}v1)", s) for i, s in enumerate(norm) if s > 0.1], key=lambda h: -h[1])
    got = [(it["key"], it["score"]) for it in json.loads(lines[1])["items"]]
    assert got == want


# --- calculate_persona_similarity --------------------------------------------------


def persona(score, name=None, kind="PersonaNode", embedding=True):
    props = [("node_type", kind)] + ([("persona_name", name)] if name is not None else [])
    return N(props, embedding=onehot([score]) if embedding else None)


@pytest.mark.parametrize(
    "nodes, expected",
    [
        ([], "Productivity Partner"),
        ([persona(1.0, "Alpha"), persona(1.0, "Beta")], "Alpha"),  # a tie keeps the lower slot
        ([persona(1.0, "Alpha"), persona(3.0), persona(2.0, "Gamma")], "Alpha"),  # bar raised, name kept
        ([persona(3.0), persona(2.0, "Gamma")], "Productivity Partner"),
        ([persona(1.0, "Alpha"), persona(3.0), persona(4.0, "Delta")], "Delta"),
        ([persona(-5.0, "Negative")], "Negative"),
        ([persona(1.0, "Alpha"), persona(9.0, "Lower", kind="personanode"), persona(9.0, "Blank", kind="PersonaNode ")],
         "Alpha"),
        ([persona(NAN, "NaN"), persona(1.0, "Alpha"), persona(NAN, "NaN2")], "Alpha"),
        ([persona(1.0, "Alpha"), persona(9.0, "NoEmbedding", embedding=False)], "Alpha"),
        ([persona(-INF, "MinusInf")], "Productivity Partner"),
    ],
)
def test_persona_choice(arena, nodes, expected):
    out = arena(nodes, f"print(z.calculate_persona_similarity({Q1!r}))").strip()
    assert out == compact({"active_persona": expected})


# --- hybrid_search -----------------------------------------------------------------


def rec(ws="w", dev="d", payload=None, insight=None, embedding=None, field_ws=None, extra=()):
    props = []
    if ws is not None:
        props.append(("workspace_id", ws))
    if dev is not None:
        props.append(("developer_id", dev))
    if payload is not None:
        props.append(("payload", payload))
    if insight is not None:
        props.append(("semantic_insight", insight))
    props.extend(extra)
    return N(props, workspace=field_ws, embedding=embedding)


def search(arena, nodes, calls):
    """calls: (workspace, developer, query, embedding, alpha) tuples; answers parsed."""
    body = "".join(f"print(z.hybrid_search(*{c!r}))\n" for c in calls)
    return arena(nodes, body).splitlines()


def test_hybrid_candidates_and_result_text(arena):
    nodes = [
        rec(payload="rust borrow checker", embedding=onehot([1.0, 0.0])),
        rec(dev="global", payload="", insight="python garbage collector", embedding=onehot([0.0, 1.0])),
        rec(dev="GLOBAL", payload="rust borrow checker", embedding=onehot([1.0, 1.0])),
        rec(dev="Global", payload="rust borrow checker"),
        rec(ws=None, field_ws="w", payload="rust borrow checker"),  # workspace only in the field: found too
        rec(ws="W", payload="rust borrow checker"),
        rec(dev=None, payload="rust borrow checker"),
        rec(),  # no text, no embedding
    ]
    out = search(arena, nodes, [("w", "d", "borrow checker", onehot([1.0, 1.0]), 0.5),
                                ("w", "nobody", "borrow checker", onehot([1.0, 1.0]), 0.5),
                                ("x", "d", "borrow checker", onehot([1.0, 1.0]), 0.5)])
    assert out == [
        '{"items":[{"key":"NodeKey(1v1)","payload":"rust borrow checker","score":1.0},'
        '{"key":"NodeKey(2v1)","payload":"python garbage collector","score":0.5},'
        '{"key":"NodeKey(5v1)","payload":"rust borrow checker","score":0.5}],"status":"success"}',
        '{"items":[{"key":"NodeKey(2v1)","payload":"python garbage collector","score":1.0}],"status":"success"}',
        '{"items":[],"status":"success"}',
    ]


@pytest.mark.parametrize("alpha", [0.0, 0.3, 1.0, 2.5, -1.0])
@pytest.mark.parametrize("query", ["matching words", "nothing in common", "!!!"])
def test_hybrid_single_candidate_scores_one(arena, alpha, query):
    nodes = [rec(payload="matching words here", embedding=onehot([0.2, 0.7]))]
    out = search(arena, nodes, [("w", "d", query, onehot([0.9, -0.1]), alpha)])
    assert json.loads(out[0])["items"] == [
        {"key": "NodeKey(1v1)", "payload": "matching words here", "score": (1 - alpha) * 1.0 + alpha * 1.0}
    ]


def test_hybrid_signals(arena):
    nodes = [
        rec(payload="alpha beta", embedding=onehot([1.0, 0.0])),
        rec(payload="gamma", embedding=onehot([0.0, 1.0])),
        rec(payload="delta"),
        rec(payload="", insight="epsilon words", embedding=onehot([1.0, 1.0])),
        rec(payload=""),
    ]
    q = onehot([1.0, 0.0])
    out = [json.loads(line)["items"] for line in search(arena, nodes, [
        ("w", "d", "zzz unmatched", q, 0.0),  # no lexical match: every candidate at 1.0
        ("w", "d", "zzz unmatched", q, 1.0),  # semantic only: no embedding and the lowest similarity drop out
        ("w", "d", "alpha", q, 0.0),  # lexical only: the matching one at 1.0, the others at 0.0
    ])]
    assert [(i["key"], i["payload"], i["score"]) for i in out[0]] == [
        ("NodeKey(1v1)", "alpha beta", 1.0),
        ("NodeKey(2v1)", "gamma", 1.0),
        ("NodeKey(3v1)", "delta", 1.0),
        ("NodeKey(4v1)", "epsilon words", 1.0),
        ("NodeKey(5v1)", "", 1.0),
    ]
    cos45 = float(__import__("numpy").float32(1.0) / (__import__("numpy").float32(math.sqrt(2.0))))
    assert [(i["key"], i["score"]) for i in out[1]] == [("NodeKey(1v1)", 1.0), ("NodeKey(4v1)", cos45)]
    assert [(i["key"], i["score"]) for i in out[2]] == [("NodeKey(1v1)", 1.0)]


@pytest.mark.parametrize("alpha, kept", [(0.1, False), (0.10000000000000002, True)])
def test_hybrid_threshold_is_strict(arena, alpha, kept):
    # Node 1: lowest lexical, highest semantic, so its score is exactly alpha.
    nodes = [rec(payload="other", embedding=onehot([1.0, 0.0])), rec(payload="needle", embedding=onehot([0.0, 1.0]))]
    out = json.loads(search(arena, nodes, [("w", "d", "needle", onehot([1.0, 0.0]), alpha)])[0])
    keys = [i["key"] for i in out["items"]]
    assert keys == (["NodeKey(2v1)", "NodeKey(1v1)"] if kept else ["NodeKey(2v1)"])
    if kept:
        assert out["items"][1]["score"] == alpha


def test_hybrid_equal_scores_keep_slot_order(arena):
    nodes = [rec(payload="same text"), rec(payload="same text"), rec(payload="same same same"),
             rec(payload="same text"), rec(payload="unrelated words")]
    out = json.loads(search(arena, nodes, [("w", "d", "same", onehot([1.0]), 0.0)])[0])["items"]
    assert [i["key"] for i in out] == ["NodeKey(3v1)", "NodeKey(1v1)", "NodeKey(2v1)", "NodeKey(4v1)"]
    assert out[0]["score"] == 1.0
    assert out[1]["score"] == out[2]["score"] == out[3]["score"] < 1.0


def cosine32(e, q):
    """The cosine of two short vectors summed in float32 in index order."""
    import numpy as np

    f = np.float32
    dot, ne, nq = f(0.0), f(0.0), f(0.0)
    for a, b in zip(e, q):
        dot, ne, nq = dot + f(a) * f(b), ne + f(a) * f(a), nq + f(b) * f(b)
    return float(dot / (np.sqrt(ne) * np.sqrt(nq)))


@pytest.mark.parametrize("texts", [
    ["plain words", "", "more plain words"],
    ["ünïcode ✓", 'a "quote", a \\ and a\nnew line', "", "tab\there", "\u0001"],
])
def test_hybrid_many_candidates_match_a_reference(arena, texts):
    # Hundreds of candidates (the ranking takes its radix path), many equal
    # scores, texts that need escapes or are not ASCII, empty payloads that
    # fall back to the insight or to "".
    pairs = [(1.0, 0.0), (0.5, 0.5), (0.25, 1.0), (2.0, 0.5), (0.0, 1.0), (1.0, 1.0)]
    q = [1.0, 0.3]
    nodes, expected = [], []
    for i in range(400):
        e = pairs[(i * 7) % len(pairs)]
        payload = texts[i % len(texts)]
        insight = f"insight {i}" if i % 3 == 0 else None
        nodes.append(rec(payload=payload, insight=insight, embedding=onehot(e)))
        expected.append((f"NodeKey({i + 1}v1)", payload or insight or "", cosine32(e, q)))
    lo, hi = min(c for _, _, c in expected), max(c for _, _, c in expected)
    ranked = [(k, t, (c - lo) / (hi - lo)) for k, t, c in expected if (c - lo) / (hi - lo) > 0.1]
    ranked.sort(key=lambda r: -r[2])  # stable: slot order among equal scores
    out = search(arena, nodes, [("w", "d", "words", onehot(q), 1.0)])[0]
    items = [{"key": k, "payload": t, "score": s} for k, t, s in ranked]
    assert out == json.dumps({"items": items, "status": "success"}, separators=(",", ":"), ensure_ascii=False)
    assert len(items) > 256


def test_hybrid_long_embedding_uses_first_768(arena):
    nodes = [rec(payload="a", embedding=onehot([1.0, 0.0])), rec(payload="b", embedding=onehot([0.5, 0.5])),
             rec(payload="c", embedding=onehot([0.0, 1.0]))]
    q = onehot([1.0, 0.2])
    out = search(arena, nodes, [("w", "d", "x", q, 1.0), ("w", "d", "x", q + [99.0, -4.0, NAN], 1.0)])
    assert out[0] == out[1]
    assert len(json.loads(out[0])["items"]) == 2


def test_hybrid_non_finite_embeddings(arena):
    # A NaN in an embedding makes its squared norm NaN, which is not above 0,
    # so the node counts as having no similarity; an infinite one makes the
    # cosine NaN, and a NaN score is never listed.
    nodes = [rec(payload="a", embedding=onehot([NAN])), rec(payload="b", embedding=onehot([1.0, 0.0])),
             rec(payload="c", embedding=onehot([0.0, 1.0])), rec(payload="d", embedding=onehot([INF]))]
    out = [[(i["key"], i["score"]) for i in json.loads(line)["items"]]
           for line in search(arena, nodes, [("w", "d", "x", onehot([1.0, 0.0]), a) for a in (0.0, 0.5, 1.0)])]
    assert out == [
        [("NodeKey(1v1)", 1.0), ("NodeKey(2v1)", 1.0), ("NodeKey(3v1)", 1.0)],
        [("NodeKey(2v1)", 1.0), ("NodeKey(1v1)", 0.5), ("NodeKey(3v1)", 0.5)],
        [("NodeKey(2v1)", 1.0)],
    ]


# --- hybrid_search over records written through the module --------------------------

LOG = json.dumps({"event": "deploy failed"})


def tagged(ws, drop_developer=False):
    """Snapshot lines giving node 1 a "workspace_id" property of `ws`."""
    return [
        "arena = snapshot()",
        f"set_values(node(arena, 1), 'workspace_id', [{ws!r}])",
        *(["drop_key(node(arena, 1), 'developer_id')"] if drop_developer else []),
        "load(arena)",
    ]


# Each case writes one record and searches workspace "w" with a query that
# matches nothing and alpha 0: every candidate then scores 1.0, so the answer
# lists exactly the candidates.
@pytest.mark.parametrize(
    "writes, developer, found",
    [
        pytest.param([f"z.insert_episodic_log('w', 'd', {LOG!r})"], "d", [LOG], id="own log"),
        pytest.param([f"z.insert_episodic_log('w', 'global', {LOG!r})"], "d", [LOG], id="log of 'global'"),
        pytest.param([f"z.insert_episodic_log('w', 'Global', {LOG!r})"], "d", [], id="log of 'Global'"),
        pytest.param([f"z.insert_episodic_log('w', 'e', {LOG!r})"], "d", [], id="another developer's log"),
        pytest.param([f"z.insert_episodic_log('W', 'd', {LOG!r})"], "d", [], id="log of another workspace"),
        pytest.param(["z.insert_episodic_log('w', 'd', '{}', [0.5] * 768)"], "d", ["{}"], id="no words, an embedding"),
        pytest.param(["z.insert_episodic_log('w', 'd', '{}')"], "d", [], id="no words, no embedding"),
        pytest.param(["z.insert_node_with_edges('Note', 'rollback steps', 'w')"], "anyone", ["rollback steps"],
                     id="generic node, no developer"),
        pytest.param(["z.insert_node_with_edges('Note', 'rollback steps')"], "d", [], id="generic node, no workspace"),
        pytest.param(["z.insert_rule('w', 'd', 'deploy on fridays')"], "d", [], id="rule"),
        pytest.param(["z.store_project_goal('d', 'w', 'ship the deploy')"], "d", [], id="goal"),
        # A "workspace_id" property decides, as it always has.
        pytest.param([f"z.insert_episodic_log('elsewhere', 'd', {LOG!r})", *tagged("w")], "d", [LOG],
                     id="property names the workspace"),
        pytest.param([f"z.insert_episodic_log('w', 'd', {LOG!r})", *tagged("x")], "d", [],
                     id="property names another workspace"),
        pytest.param([f"z.insert_episodic_log('elsewhere', 'd', {LOG!r})", *tagged("w", drop_developer=True)], "d", [],
                     id="property and no developer"),
        pytest.param(["z.insert_rule('elsewhere', 'd', 'deploy on fridays')", *tagged("w")], "d", [""],
                     id="property on a rule"),
    ],
)
def test_hybrid_candidates_of_module_records(fresh, writes, developer, found):
    body = with_helpers("\n".join(writes + [f"print(z.hybrid_search('w', {developer!r}, 'zzz', {Q1!r}, 0.0))"]))
    items = json.loads(fresh(body).stdout)["items"]
    assert [(i["key"], i["payload"], i["score"]) for i in items] == [("NodeKey(1v1)", text, 1.0) for text in found]


def test_hybrid_ranks_module_records_like_any_others(fresh):
    # Two logs and a note are candidates; another developer's log shapes the
    # lexical statistics but is not one, and a rule of the workspace is
    # neither indexed nor listed (its zero similarity would lower the
    # semantic minimum if it were a candidate).
    texts = [
        json.dumps({"tool": "pytest", "result": "3 failed"}),
        json.dumps({"tool": "pytest", "result": "all passed"}),
        "Refunds retry failed payouts twice with backoff",
        json.dumps({"result": "failed"}),
    ]
    embeddings = [onehot([1.0, 0.2]), onehot([0.3, 1.0]), onehot([1.0, 1.0])]
    q = [1.0, 0.0]
    alphas = [0.0, 0.5, 1.0]
    out = fresh(
        f"""
        texts, embeddings = {texts!r}, {embeddings!r}
        z.insert_episodic_log("w", "d", texts[0], embeddings[0])
        z.insert_rule("w", "d", "failed builds block merges")
        z.insert_episodic_log("w", "d", texts[1], embeddings[1])
        z.insert_node_with_edges("Note", texts[2], "w", embeddings[2])
        z.insert_episodic_log("w", "e", texts[3])
        for alpha in {alphas!r}:
            print(z.hybrid_search("w", "d", "failed", {onehot(q)!r}, alpha))
        """
    ).stdout.splitlines()

    keys = ["NodeKey(1v1)", "NodeKey(3v1)", "NodeKey(4v1)"]
    lexical = reference_scores(texts, "failed")[:3]
    semantic = [cosine32(e[:2], q) for e in embeddings]
    for alpha, line in zip(alphas, out):
        lo_l, hi_l = min(lexical), max(lexical)
        lo_s, hi_s = min(semantic), max(semantic)
        blended = [(1 - alpha) * (x - lo_l) / (hi_l - lo_l) + alpha * (y - lo_s) / (hi_s - lo_s)
                   for x, y in zip(lexical, semantic)]
        want = sorted([(k, t, b) for k, t, b in zip(keys, texts, blended) if b > 0.1], key=lambda h: -h[2])
        got = [(i["key"], i["payload"], i["score"]) for i in json.loads(line)["items"]]
        assert [g[:2] for g in got] == [w[:2] for w in want], alpha
        assert [g[2] for g in got] == pytest.approx([w[2] for w in want], rel=1e-6), alpha
        assert got  # every alpha lists something


# --- lexical scores against an independent BM25 -------------------------------------

CORPUS = [
    ("w", "d", "The borrow checker enforces ownership rules at compile time."),
    ("w", "d", "Garbage collection pauses can hurt tail latency in Java services."),
    ("w", "global", "Ownership and borrowing let Rust avoid a garbage collector."),
    ("w", "d", "Compile times grow with heavy use of generics and macros."),
    ("other", "d", "Rust ownership, borrowing and lifetimes explained for Java developers."),
    ("w", "d", "A cache stampede happens when many requests miss the cache at once."),
    ("w", "d", "Tail latency improves when the cache is warmed before traffic arrives."),
    ("w", "someone", "Lifetimes tie references to the data they borrow."),
    ("w", "d", "Use a read-write lock when reads outnumber writes; writers wait for readers."),
    ("w", "d", "Benchmarks: latency p99 dropped from 120 ms to 35 ms after the cache change."),
    ("w", "d", "It's the borrow checker, again: mutable borrow while an immutable borrow lives."),
]

QUERIES = ["borrow checker", "cache latency", "Rust garbage collector", "java", "lifetimes borrow borrow",
           "ms 120", "nothing matches here", "writes readers lock"]


def tokens(text):
    out = []
    for piece in text.lower().split():
        kept = "".join(c for c in piece if c.isalnum())
        if kept:
            out.append(kept)
    return out


def reference_scores(docs, query):
    """Okapi BM25 (k1 1.5, b 0.75, idf ln((N - df + 0.5) / (df + 0.5) + 1) floored at 0)."""
    toks = [tokens(d) for d in docs]
    n = len(toks)
    avg = sum(len(t) for t in toks) / n
    df = {}
    for t in toks:
        for term in set(t):
            df[term] = df.get(term, 0) + 1
    out = []
    for t in toks:
        norm = 1.5 * (0.25 + 0.75 * (len(t) / avg))
        s = 0.0
        for term in tokens(query):
            if term not in df:
                continue
            idf = max(0.0, math.log((n - df[term] + 0.5) / (df[term] + 0.5) + 1.0))
            tf = t.count(term)
            s += idf * ((2.5 * tf) / (norm + tf))
        out.append(s)
    return out


def reference_search(query):
    raw = reference_scores([text for _, _, text in CORPUS], query)
    cands = [i for i, (ws, dev, _) in enumerate(CORPUS) if ws == "w" and dev in ("d", "global")]
    lex = [raw[i] for i in cands]
    lo, hi = min(lex), max(lex)
    lex = [(x - lo) / (hi - lo) for x in lex] if hi > lo else [1.0] * len(lex)
    hits = [(f"NodeKey({i + 1}v1)", CORPUS[i][2], s) for i, s in zip(cands, lex) if s > 0.1]
    return sorted(hits, key=lambda h: -h[2])


def test_lexical_scores_match_an_independent_bm25(arena):
    nodes = [rec(ws=ws, dev=dev, insight=text) for ws, dev, text in CORPUS]
    out = search(arena, nodes, [("w", "d", q, onehot([1.0]), 0.0) for q in QUERIES])
    for query, line in zip(QUERIES, out):
        got = [(i["key"], i["payload"], i["score"]) for i in json.loads(line)["items"]]
        want = reference_search(query)
        assert [g[:2] for g in got] == [w[:2] for w in want], query
        assert [g[2] for g in got] == pytest.approx([w[2] for w in want], rel=1e-12, abs=1e-15), query
