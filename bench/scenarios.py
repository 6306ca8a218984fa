"""Benchmark scenarios: zelk_graph against the peers a user would otherwise
assemble (faiss, bm25s + numpy, SQLite, orjson, plain Python).

Each scenario runs in its own interpreter (bench/run.py starts one per
scenario and size), so the process-wide graph starts empty every time.
Invoked as

    python3 bench/scenarios.py NAME --n N [--reps R] [--threads 1|all] [--quick]

it prints one JSON object on its last line of standard output:
{"rows": [...], "series": [...]}. A row is one line of the results table; a
series point is one (function, size, ours, peer) latency for the plot.

Thread counts: with --threads 1 (the default) every thread pool of the peers
(numpy's BLAS, faiss's OpenMP) is limited to one thread with threadpoolctl,
faiss also through faiss.omp_set_num_threads(1), and run.py sets ZELK_THREADS=1
for ours; the run fails if any pool is found with more. With --threads all,
both sides keep their defaults.

Timing: ours and the peers alternate within every repetition (ours, peer,
ours, peer, ...), and each row keeps every repetition's value, its min,
median and max, and the per-repetition ratios.
"""

import argparse
import collections
import gc
import json
import math
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

DIM = 768
SEED = 20240611
# "1": every side on one thread; "all": every side on its default thread count
THREADS = "1"


# --------------------------------------------------------------------------
# helpers


def alternating_times(fns, reps, warmup=1, after=None):
    """Wall times of each of `fns` over `reps` rounds, as one list per
    function. Every round runs the functions once each, in order, so ours
    (first) and its peers alternate: ours, peer, ours, peer, ... A burst of
    load from elsewhere on a shared machine therefore falls on both sides of a
    ratio, and time i of one list pairs with time i of another. `after`, if
    given, holds one untimed clean-up per function (or None), run after it."""
    after = after or [None] * len(fns)
    for _ in range(warmup):
        for fn, tidy in zip(fns, after):
            fn()
            if tidy:
                tidy()
    times = [[] for _ in fns]
    for _ in range(reps):
        for fn, tidy, ts in zip(fns, after, times):
            t0 = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t0)
            if tidy:
                tidy()
    return times


def batch(fn, k):
    def run():
        for _ in range(k):
            fn()

    return run


def calls_per_batch(fns, seconds=2e-3):
    """How many calls of the slowest of `fns` take about `seconds`."""
    slowest = 0.0
    for fn in fns:
        t0 = time.perf_counter()
        for _ in range(20):
            fn()
        slowest = max(slowest, (time.perf_counter() - t0) / 20)
    return max(1, min(100_000, int(seconds / slowest))) if slowest else 100_000


def rates(work, times):
    """Per-repetition speeds: `work` (bytes, documents) over each time."""
    return [work / t for t in times]


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def row(scenario, size, ours, peer, unit, better, target, same, peer_name, note=""):
    """One table row. `ours` and `peer` are the per-repetition values (times
    in seconds for unit "s", else speeds or sizes in `unit`), paired by index
    as alternating_times returns them. The ratio is ours / peer of the
    medians, for times (lower is better) and speeds (higher is better) alike;
    its min and max are those of the per-repetition ratios ours[i] / peer[i],
    which is the spread a reader should believe."""
    assert len(ours) == len(peer) and ours, (len(ours), len(peer))
    o, p = spread(ours), spread(peer)
    ratio = o["median"] / p["median"] if p["median"] else float("inf")
    paired = [a / b if b else float("inf") for a, b in zip(ours, peer)]
    met = ratio <= target if better == "lower" else ratio >= target
    return {
        "scenario": scenario,
        "size": size,
        "threads": THREADS,
        "reps": len(ours),
        "ours": o["median"],
        "ours_min": o["min"],
        "ours_max": o["max"],
        "peer": p["median"],
        "peer_min": p["min"],
        "peer_max": p["max"],
        "ratio": ratio,
        "ratio_min": min(paired),
        "ratio_max": max(paired),
        "ours_samples": list(ours),
        "peer_samples": list(peer),
        "peer_name": peer_name,
        "unit": unit,
        "better": better,
        "target": target,
        "met": bool(met),
        "same": bool(same),
        "note": note,
    }


def point(function, size, ours, peer, peer_name):
    """One latency point of the scale plot: min, median and max of the
    per-call times of both sides at one graph size."""
    o, p = spread(ours), spread(peer)
    return {"function": function, "size": size, "threads": THREADS, "peer_name": peer_name,
            "ours": o["median"], "ours_min": o["min"], "ours_max": o["max"],
            "peer": p["median"], "peer_min": p["min"], "peer_max": p["max"]}


def words(rng, count):
    """`count` distinct lowercase ASCII words of 3 to 8 letters."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    out, seen = [], set()
    while len(out) < count:
        k = int(rng.integers(3, 9))
        w = "".join(letters[i] for i in rng.integers(0, 26, size=k))
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def texts(rng, n, length, vocab_size=5000):
    """n texts of `length` words drawn from a Zipf-like vocabulary: plain
    lowercase ASCII words separated by single spaces, so our tokeniser and
    bm25s's regular expression split them identically."""
    import numpy as np

    vocab = words(rng, vocab_size)
    weights = 1.0 / np.arange(1, vocab_size + 1) ** 1.07
    weights /= weights.sum()
    picks = rng.choice(vocab_size, size=(n, length), p=weights)
    return vocab, [" ".join(vocab[j] for j in r) for r in picks]


def import_module():
    import zelk_graph

    return zelk_graph


def missing(z, *names):
    return [n for n in names if not hasattr(z, n)]


def skipped(scenario, size, names):
    return {
        "rows": [
            {
                "scenario": scenario,
                "size": size,
                "skipped": "not available in this build: " + ", ".join(names),
            }
        ],
        "series": [],
    }


def key_slot(key):
    m = re.fullmatch(r"NodeKey\((\d+)v(\d+)\)", key)
    return int(m.group(1))


# --------------------------------------------------------------------------
# 1. exact vector scan


def same_topk(ids_a, ids_b, exact, rel=1e-5):
    """Two top-k lists agree when they hold the same ids in the same order,
    or when they differ only among scores that are equal up to float32
    summation order (their exact scores match position by position)."""
    if list(ids_a) == list(ids_b):
        return True
    if len(ids_a) != len(ids_b):
        return False
    sa = [exact[i] for i in ids_a]
    sb = [exact[i] for i in ids_b]
    scale = max(1.0, max(abs(x) for x in sa + sb))
    return all(abs(x - y) <= rel * scale for x, y in zip(sa, sb))


def scenario_vector(n, reps, quick):
    import numpy as np
    import faiss

    if THREADS == "1":
        faiss.omp_set_num_threads(1)
    z = import_module()
    gone = missing(z, "semantic_subgraph_traversal")
    if gone:
        return skipped("vector scan", n, gone)

    rng = np.random.default_rng(SEED)
    index = faiss.IndexFlatIP(DIM)
    chunk = 10_000  # bounds the Python float lists made for the inserts
    for start in range(0, n, chunk):
        block = rng.standard_normal((min(chunk, n - start), DIM), dtype=np.float32)
        index.add(block)
        for i, vec in enumerate(block.tolist()):
            z.insert_node_with_edges("KnowledgeItem", f"item-{start + i}", "ws", vec)
        del block
    xb = faiss.rev_swig_ptr(index.get_xb(), n * DIM).reshape(n, DIM)
    q = rng.standard_normal(DIM, dtype=np.float32)
    qlist = q.tolist()
    q2 = q.reshape(1, DIM)
    dst = np.empty_like(xb)

    answers = {"ours": [], "peer": []}

    def ours():
        answers["ours"].append(z.semantic_subgraph_traversal(qlist, 3, "ws"))

    def peer():
        answers["peer"].append(index.search(q2, 10))

    def copy():
        np.copyto(dst, xb)

    # The first call of each side, timed on its own: ours makes the byte
    # sketches of the embeddings then (later calls read them).
    first_ours, first_peer = alternating_times([ours, peer], 1, warmup=0)
    # ours, faiss, copy, ours, faiss, copy, ...: each peer alternates with ours
    t_ours, t_peer, t_copy = alternating_times([ours, peer, copy], reps)
    del dst

    # exact (float64) scores, in chunks to bound memory
    exact = np.empty(n)
    q64 = q.astype(np.float64)
    for start in range(0, n, chunk):
        exact[start : start + chunk] = xb[start : start + chunk].astype(np.float64) @ q64

    def ours_ids(text):
        doc = json.loads(text)
        ids = [int(item["insight"].split("-")[1]) for item in json.loads(doc["context"].split(": ", 1)[1])]
        return doc["nodes_traversed"], ids

    # every answer of every repetition is checked, not only the last
    same = True
    for text, (_, peer_idx) in zip(answers["ours"], answers["peer"]):
        traversed, ids = ours_ids(text)
        peer_ids = [int(i) for i in peer_idx[0]]
        same = same and traversed == n and len(ids) == min(10, n) and same_topk(ids, peer_ids, exact)

    # bandwidth: the bytes of all embeddings over the scan's time, against
    # one numpy copy of as many bytes (which reads them and writes them again).
    # Ours covers the embeddings without reading them all: it reads their
    # byte sketches and scores exactly only those that can reach the top.
    nbytes = n * DIM * 4
    first = f"first call: ours {first_ours[0] * 1e3:.3g} ms (sketches made), faiss {first_peer[0] * 1e3:.3g} ms"
    rows = [
        row("vector scan: semantic_subgraph_traversal top 10", n, t_ours, t_peer, "s", "lower", 0.7, same,
            "faiss IndexFlatIP.search k=10", first),
        row("vector scan: bandwidth", n, rates(nbytes / 1e6, t_ours), rates(nbytes / 1e6, t_copy), "MB/s", "higher",
            1.6, same, "numpy one-call copy of N x 768 float32",
            "embedding bytes covered per second: sketches read, few embeddings scored exactly"),
    ]
    series = [point("semantic_subgraph_traversal", n, t_ours, t_peer, "faiss IndexFlatIP k=10")]
    return {"rows": rows, "series": series}


# --------------------------------------------------------------------------
# 2. hybrid search over nodes restored from a snapshot


def _vv(counter):
    # version vector {1: counter}: count, then (actor, counter)
    return struct.pack("<QQQ", 1, 1, counter)


def _str(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def _property_map(props):
    """Binary property map for `props` (list of (key, value) in write order,
    actor 1): each key's entry, set and member clocks hold its write's dot."""
    entries = []
    for dot, (key, value) in enumerate(props, start=1):
        entries.append((key.encode(), key, value, dot))
    entries.sort()
    out = [_vv(len(props)), struct.pack("<Q", len(entries))]
    for _, key, value, dot in entries:
        out.append(_str(key))
        out.append(_vv(dot))  # entry clock
        out.append(_vv(dot))  # set clock
        out.append(struct.pack("<Q", 1))
        out.append(_str(value))
        out.append(_vv(dot))  # member clock
        out.append(struct.pack("<Q", 0))  # set deferred
    out.append(struct.pack("<Q", 0))  # map deferred
    return b"".join(out)


def minmax(x):
    lo, hi = x.min(), x.max()
    if hi > lo:
        return (x - lo) / (hi - lo)
    return x * 0 + 1.0


def scenario_hybrid(n, reps, quick):
    import numpy as np
    import bm25s

    z = import_module()
    gone = missing(z, "hybrid_search", "load_arena")
    if gone:
        return skipped("hybrid search", n, gone)

    rng = np.random.default_rng(SEED + 2)
    vocab, corpus = texts(rng, n, 10)
    emb = rng.standard_normal((n, DIM), dtype=np.float32)
    devs = ["dev1", "global"]

    def props(i):
        return [("payload", corpus[i]), ("developer_id", devs[i % 2]), ("workspace_id", "ws")]

    nodes = ((i + 1, None, i + 1, emb[i].tobytes(), props(i)) for i in range(n))
    write_node_snapshot(".zelk_arena.bin", nodes, n)
    answer = z.load_arena()
    loaded = json.loads(answer)["msg"] == "Arena loaded from binary disk"

    # the peer: bm25s over the same texts, numpy float32 cosine on rows
    # normalised once at index time
    tokens = bm25s.tokenize(corpus, stopwords=None, stemmer=None, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numpy")
    retriever.index(tokens, show_progress=False)
    norms = np.sqrt(np.einsum("ij,ij->i", emb, emb, dtype=np.float32))
    emb /= norms[:, None]
    unit_rows = emb
    token_re = re.compile(r"(?u)\b\w\w+\b")

    query = " ".join(vocab[j] for j in (40, 300, 1200))
    q = rng.standard_normal(DIM, dtype=np.float32)
    qlist = q.tolist()
    alpha = 0.5

    def agree(text, peer_answer):
        order, scores = peer_answer
        items = json.loads(text)["items"]
        ours_ids = [key_slot(it["key"]) - 1 for it in items]
        ours_scores = {i: it["score"] for i, it in zip(ours_ids, items)}
        if not all(items[k]["payload"] == corpus[i] for k, i in enumerate(ours_ids[:50])):
            return False, len(items)
        # same ranking: the same candidates above the threshold (up to those
        # whose score sits within float32 rounding of it), in an order that
        # sorts our scores, with swaps allowed only between scores equal up
        # to rounding
        eps = 1e-5
        peer_ids = [int(i) for i in order]
        peer_set = {i for i, s in zip(peer_ids, scores) if s > 0.1 + eps}
        ours_set = {i for i in ours_ids if ours_scores[i] > 0.1 + eps}
        common = [i for i in peer_ids if i in ours_scores]
        ok = (peer_set == ours_set
              and all(ours_scores[a] >= ours_scores[b] - eps for a, b in zip(common, common[1:]))
              and all(abs(ours_scores[i] - float(s)) <= eps for i, s in zip(peer_ids, scores) if i in ours_scores))
        return ok, len(items)

    answers = {"agree": True, "results": set()}

    def peer():
        toks = token_re.findall(query.lower())
        lex = retriever.get_scores(toks)
        sem = unit_rows @ (q / np.sqrt(np.dot(q, q)))
        s = (1 - alpha) * minmax(lex) + alpha * minmax(sem)
        kept = np.flatnonzero(s > 0.1)
        order = kept[np.argsort(-s[kept], kind="stable")]
        answers["peer"] = (order, s[order])

    def ours():
        answers["ours"] = z.hybrid_search("ws", "dev1", query, qlist, alpha)

    # untimed, after each round's peer call: that round's two answers are
    # compared (one pair kept at a time: at a million candidates our answer
    # is 125 MB of text)
    def compare():
        ok, count = agree(answers.pop("ours"), answers.pop("peer"))
        answers["agree"] = answers["agree"] and ok
        answers["results"].add(count)

    t_ours, t_peer = alternating_times([ours, peer], reps, after=[None, compare])
    same = loaded and answers["agree"] and len(answers["results"]) == 1
    (count,) = answers["results"] or {0}

    rows = [
        row("hybrid search: hybrid_search, alpha 0.5", n, t_ours, t_peer, "s", "lower", 1.0, same,
            "bm25s lucene + numpy float32 cosine + min-max + blend + stable sort",
            f"{count} results"),
    ]
    series = [point("hybrid_search", n, t_ours, t_peer, "bm25s + numpy")]
    return {"rows": rows, "series": series}


# --------------------------------------------------------------------------
# 3. lexical indexing

_INDEX_CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    sys.path.insert(0, {here!r})
    import scenarios
    import zelk_graph as z
    _, corpus = scenarios.texts(np.random.default_rng({seed}), {n}, 30)
    ins = z.insert_episodic_log
    t0 = time.perf_counter()
    for t in corpus:
        ins("ws", "dev1", t)
    t = time.perf_counter() - t0
    total = json.loads(z.fetch_graph_metrics())["total_nodes"]
    print(json.dumps({{"time": t, "total": total}}))
    """
)


def scenario_indexing(n, reps, quick):
    import numpy as np
    import bm25s
    import sqlite3

    # ours: every repetition in a fresh interpreter, so each indexes into an
    # empty graph exactly as the peers do; each repetition runs ours, then
    # both peers, so outside load falls on all three alike
    here = os.path.dirname(os.path.abspath(__file__))
    code = _INDEX_CHILD.format(here=here, seed=SEED + 3, n=n)
    _, corpus = texts(np.random.default_rng(SEED + 3), n, 30)
    counts = {"ours": [], "bm25s": [], "fts5": []}

    def ours():
        # the child's own clock: the interpreter's start and import are not
        # indexing
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        counts["ours"].append(res["total"])
        return res["time"]

    def peer_bm25s():
        t0 = time.perf_counter()
        tok = bm25s.tokenize(corpus, stopwords=None, stemmer=None, show_progress=False)
        r = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numpy")
        r.index(tok, show_progress=False)
        took = time.perf_counter() - t0
        counts["bm25s"].append(r.scores["num_docs"])
        return took

    def peer_fts5():
        t0 = time.perf_counter()
        conn = sqlite3.connect(":memory:")
        conn.execute("CREATE VIRTUAL TABLE logs USING fts5(payload)")
        with conn:
            conn.executemany("INSERT INTO logs(payload) VALUES (?)", ((t,) for t in corpus))
        took = time.perf_counter() - t0
        counts["fts5"].append(conn.execute("SELECT count(*) FROM logs").fetchone()[0])
        conn.close()
        return took

    # ours, bm25s, FTS5, ours, bm25s, FTS5, ...
    times = {"ours": [], "bm25s": [], "fts5": []}
    for _ in range(reps):
        for name, fn in (("ours", ours), ("bm25s", peer_bm25s), ("fts5", peer_fts5)):
            times[name].append(fn())
    same_ours = all(c == n for c in counts["ours"])
    same_b = same_ours and all(c == n for c in counts["bm25s"])
    same_f = same_ours and all(c == n for c in counts["fts5"])
    speed = {k: rates(n, v) for k, v in times.items()}
    rows = [
        row("lexical indexing: insert_episodic_log vs bm25s", n, speed["ours"], speed["bm25s"], "docs/s", "higher",
            1.0, same_b, "bm25s tokenize + index (lucene)"),
        row("lexical indexing: insert_episodic_log vs FTS5", n, speed["ours"], speed["fts5"], "docs/s", "higher",
            4.0, same_f, "SQLite FTS5 executemany, one transaction"),
    ]
    return {"rows": rows, "series": []}


# --------------------------------------------------------------------------
# 4. record look-ups


def _opt_str(s):
    return b"\x00" if s is None else b"\x01" + _str(s)


def write_node_snapshot(path, nodes, n):
    """Writes a binary arena snapshot of n nodes in slots 1..n (slot 0 free)
    and no edges. `nodes` yields (id, workspace or None, marker, embedding
    bytes or None, [(key, value), ...] in write order)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", n + 1))
        f.write(b"\x00" + struct.pack("<I", 0))
        buf = []
        for count, (node_id, ws, marker, emb, props) in enumerate(nodes, start=1):
            buf.append(b"\x01" + struct.pack("<Q", node_id) + _opt_str(ws) + b"\x00" + struct.pack("<q", marker))
            buf.append(b"\x00" if emb is None else b"\x01" + emb)
            buf.append(_property_map(props))
            buf.append(struct.pack("<I", 1))
            if len(buf) >= 4096:
                f.write(b"".join(buf))
                buf.clear()
        assert count == n
        f.write(b"".join(buf))
        f.write(struct.pack("<Q", 1))
        f.write(b"\x00" + struct.pack("<I", 0))


KINDS = ["rule"] * 20 + ["goal"] * 30 + ["identity"] * 10 + ["marker"] * 10 + ["account"] * 10 + ["email"] * 10 + [
    "source"
] * 10


def record_nodes(n, rng):
    """n mixed records in a seeded random order, as snapshot nodes exactly as
    the record operations build them (fields, properties in write order,
    actor 1), plus the same records as rows per kind, each row starting with
    its slot. Nodes are restored from a snapshot rather than stored one call
    at a time because an identity upsert scans the whole graph first, which
    makes building a million records with it quadratic."""
    seq = [KINDS[i] for i in rng.integers(0, len(KINDS), size=n)]
    n_rules = seq.count("rule")
    n_goals = seq.count("goal")
    rule_devs = max(1, n_rules // 1000)  # 10 workspaces x ~100 rules per (developer, workspace)
    goal_devs = max(1, n_goals // 150)  # ~15 goals per (developer, workspace)
    tables = {k: [] for k in ("rule", "goal", "identity", "marker", "account", "email")}
    counters = dict.fromkeys(KINDS, 0)
    ws_pick = rng.integers(0, 10, size=n)
    dev_pick = rng.integers(0, 1 << 30, size=n)
    base_ms = 1_760_000_000_000
    nodes = []
    for slot0, kind in enumerate(seq):
        slot = slot0 + 1
        ms = base_ms + slot0
        c = counters[kind]
        counters[kind] = c + 1
        ws = f"ws{ws_pick[slot0]}"
        if kind == "rule":
            dev = f"rdev{dev_pick[slot0] % rule_devs}"
            text = f"rule {c} keep functions short"
            nodes.append((ms, ws, ms, None, [("node_type", "Rule"), ("developer_id", dev), ("rule_text", text)]))
            tables["rule"].append((slot, ws, dev, text))
        elif kind == "goal":
            dev = f"gdev{dev_pick[slot0] % goal_devs}"
            text = f"goal {c} ship the release"
            nodes.append((ms, ws, ms, None, [("node_type", "ProjectGoal"), ("developer_id", dev), ("goal_text", text)]))
            tables["goal"].append((slot, dev, ws, text, ms))
        elif kind == "identity":
            dev = f"idev{c}"
            payload = json.dumps({"name": f"dev {c}", "tz": "UTC"})
            nodes.append((ms, None, ms, None,
                          [("node_type", "CoreIdentity"), ("developer_id", dev), ("identity_payload", payload)]))
            tables["identity"].append((slot, dev, payload))
        elif kind == "marker":
            uuid = f"uuid-{c:08d}"
            nodes.append((ms * 1_000_000, "system", 0, None, [("node_type", "DeploymentMarker"), ("uuid", uuid)]))
            tables["marker"].append((slot, uuid))
        elif kind == "account":
            acct = (f"uid{c}", f"team{c % 50}", f"tokenhash-{c:012d}", f"device-{c}", f"laptop {c}")
            keys = ("google_uid", "team_id", "token_hash", "device_id", "device_name")
            nodes.append((ms, None, 0, None, [("node_type", "DeveloperAccount")] + list(zip(keys, acct))))
            tables["account"].append((slot,) + acct)
        elif kind == "email":
            email = f"user{c}@example.com"
            nodes.append((ms, None, 0, None, [("node_type", "AuthorizedEmail"), ("email", email)]))
            tables["email"].append((slot, email))
        else:
            nodes.append((ms, None, ms, None, [("node_type", "TrustedSource"),
                                               ("url_or_domain", f"site{c}.example.org"),
                                               ("description", "reference docs")]))
    return nodes, tables


def build_sqlite(tables):
    import sqlite3

    conn = sqlite3.connect(":memory:")
    conn.executescript(
        """
        CREATE TABLE rules(slot INTEGER PRIMARY KEY, workspace_id TEXT, developer_id TEXT, rule_text TEXT);
        CREATE INDEX rules_dev_ws ON rules(developer_id, workspace_id);
        CREATE TABLE goals(slot INTEGER PRIMARY KEY, developer_id TEXT, workspace_id TEXT, goal_text TEXT,
                           marker INTEGER);
        CREATE INDEX goals_dev_ws ON goals(developer_id, workspace_id);
        CREATE TABLE identities(slot INTEGER PRIMARY KEY, developer_id TEXT, identity_payload TEXT);
        CREATE INDEX identities_dev ON identities(developer_id);
        CREATE TABLE markers(slot INTEGER PRIMARY KEY, uuid TEXT);
        CREATE INDEX markers_uuid ON markers(uuid);
        CREATE TABLE accounts(slot INTEGER PRIMARY KEY, google_uid TEXT, team_id TEXT, token_hash TEXT,
                              device_id TEXT, device_name TEXT);
        CREATE INDEX accounts_token ON accounts(token_hash);
        CREATE TABLE emails(slot INTEGER PRIMARY KEY, email TEXT);
        CREATE INDEX emails_email ON emails(email);
        """
    )
    with conn:
        conn.executemany("INSERT INTO rules VALUES (?,?,?,?)", tables["rule"])
        conn.executemany(
            "INSERT INTO goals VALUES (?,?,?,?,?)", tables["goal"])
        conn.executemany("INSERT INTO identities VALUES (?,?,?)", tables["identity"])
        conn.executemany("INSERT INTO markers VALUES (?,?)", tables["marker"])
        conn.executemany("INSERT INTO accounts VALUES (?,?,?,?,?,?)", tables["account"])
        conn.executemany("INSERT INTO emails VALUES (?,?)", tables["email"])
    conn.execute("ANALYZE")
    return conn


def scenario_lookups(n, reps, quick):
    import numpy as np

    z = import_module()
    rng = np.random.default_rng(SEED + 4)
    gone = missing(z, "load_arena")
    if gone:
        return skipped("look-up", n, gone)
    nodes, tables = record_nodes(n, rng)
    write_node_snapshot(".zelk_arena.bin", nodes, n)
    del nodes
    loaded = json.loads(z.load_arena())["msg"] == "Arena loaded from binary disk"
    conn = build_sqlite(tables)

    def key(slot):
        return f"NodeKey({slot}v1)"

    # the queried records: the most common (developer, workspace) pairs and
    # the last record of each kind, so a scan must visit almost every node
    rule_pair = collections.Counter((r[2], r[1]) for r in tables["rule"]).most_common(1)[0][0]
    goal_dev, goal_ws = tables["goal"][-1][1], tables["goal"][-1][2]
    ident_dev = tables["identity"][-1][1]
    marker_uuid = tables["marker"][-1][1]
    token = tables["account"][-1][3]
    email = tables["email"][-1][1]

    # (function, our call, SQL, parameters, fetch "all" or "one", answer check)
    queries = [
        (
            "fetch_rules",
            lambda: z.fetch_rules(rule_pair[1], rule_pair[0]),
            # without the hint the planner walks the whole table in rowid
            # order to skip the final sort, which is far slower
            "SELECT slot, rule_text, workspace_id FROM rules INDEXED BY rules_dev_ws "
            "WHERE developer_id IN (?, 'SYSTEM') AND "
            "(workspace_id IS NULL OR workspace_id = 'GLOBAL' OR workspace_id = ? OR ? = 'GLOBAL') ORDER BY slot",
            (rule_pair[0], rule_pair[1], rule_pair[1]),
            "all",
            lambda ours, rows: json.loads(ours)
            == {"rules": [{"key": key(s), "rule": t, "workspace_id": w} for s, t, w in rows], "status": "success"},
        ),
        (
            "fetch_project_goals",
            lambda: z.fetch_project_goals(goal_dev, goal_ws),
            "SELECT slot, goal_text, marker, workspace_id FROM goals WHERE developer_id = ? AND workspace_id = ? "
            "ORDER BY slot",
            (goal_dev, goal_ws),
            "all",
            lambda ours, rows: json.loads(ours)
            == {
                "goals": [
                    {"goal_text": g, "node_key": key(s), "timestamp": m, "workspace_id": w} for s, g, m, w in rows
                ],
                "status": "success",
            },
        ),
        (
            "fetch_core_identity",
            lambda: z.fetch_core_identity(ident_dev),
            "SELECT identity_payload FROM identities WHERE developer_id = ? ORDER BY slot LIMIT 1",
            (ident_dev,),
            "one",
            lambda ours, r: json.loads(ours) == {"identity_payload": r[0], "status": "success"},
        ),
        (
            "check_deployment_marker",
            lambda: z.check_deployment_marker(marker_uuid),
            "SELECT 1 FROM markers WHERE uuid = ? LIMIT 1",
            (marker_uuid,),
            "one",
            lambda ours, r: ours is True and r == (1,),
        ),
        (
            "validate_developer_token",
            lambda: z.validate_developer_token(token),
            "SELECT google_uid, team_id FROM accounts WHERE token_hash = ? ORDER BY slot LIMIT 1",
            (token,),
            "one",
            lambda ours, r: json.loads(ours) == {"developer_id": r[0], "status": "success", "team_id": r[1]},
        ),
        (
            "is_email_authorized",
            lambda: z.is_email_authorized(email),
            "SELECT 1 FROM emails WHERE email = ? LIMIT 1",
            (email,),
            "one",
            lambda ours, r: ours is True and r == (1,),
        ),
    ]

    def peer_call(sql, params, fetch):
        if fetch == "all":
            return lambda: conn.execute(sql, params).fetchall()
        return lambda: conn.execute(sql, params).fetchone()

    cases = []
    for name, ours_fn, sql, params, fetch, check in queries:
        # every query must be answered through an index, not a table scan
        plan = [str(r[-1]) for r in conn.execute("EXPLAIN QUERY PLAN " + sql, params)]
        reads = [step for step in plan if step.startswith(("SCAN", "SEARCH"))]
        if not reads or not all(step.startswith("SEARCH") and "INDEX" in step for step in reads):
            raise RuntimeError(f"{name}: SQLite reads its table without an index: {plan}")
        cases.append((name, ours_fn, peer_call(sql, params, fetch), check))

    rows, series = [], []
    for name, ours_fn, peer_fn, check in cases:
        same = loaded and check(ours_fn(), peer_fn())
        if name == "fetch_rules":
            matches = len(json.loads(ours_fn())["rules"])
        # a look-up takes from a quarter of a microsecond, too short to time
        # one by one, so each repetition times a batch of calls on each side
        k = calls_per_batch([ours_fn, peer_fn])
        t_ours, t_peer = alternating_times([batch(ours_fn, k), batch(peer_fn, k)], reps)
        t_ours, t_peer = [t / k for t in t_ours], [t / k for t in t_peer]
        # the graph and the tables are not changed by the calls: asked again,
        # both sides still agree
        same = same and check(ours_fn(), peer_fn())
        note = f"{matches} matches; " if name == "fetch_rules" else ""
        rows.append(row(f"look-up: {name}", n, t_ours, t_peer, "s", "lower", 1.0, same, "SQLite in memory, indexed",
                        note + f"{k} calls per timing"))
        series.append(point(name, n, t_ours, t_peer, "SQLite (indexed)"))
    return {"rows": rows, "series": series}


# --------------------------------------------------------------------------
# 5. snapshots


def write_durably(path, data):
    """One write call into a new file, then fsync, as our snapshot files are
    synced. (Linux moves at most about 2 GB per write call; the rest, if any,
    goes in further calls.)"""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)


def read_all(path):
    """The whole file in one read call into a new bytes object (fresh memory:
    an allocation this large is mapped anew by malloc every time)."""
    with open(path, "rb", buffering=0) as f:
        return f.read()


def remove_quietly(*paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def scenario_snapshots(n, reps, quick):
    import numpy as np
    import orjson

    z = import_module()
    gone = missing(z, "snapshot_arena", "load_arena")
    if gone:
        return skipped("snapshots", n, gone)

    rng = np.random.default_rng(SEED + 5)
    chunk = 10_000
    for start in range(0, n, chunk):
        block = rng.standard_normal((min(chunk, n - start), DIM), dtype=np.float32)
        for i, vec in enumerate(block.tolist()):
            z.insert_node_with_edges("KnowledgeItem", f"item-{start + i}", "ws", vec)
    del block
    gc.collect()

    # The files our first save writes are the bytes every peer works on.
    saved = json.loads(z.snapshot_arena())["status"] == "success"
    bin_bytes = read_all(".zelk_arena.bin")
    json_bytes = read_all(".zelk_arena.json")
    total_mb = (len(bin_bytes) + len(json_bytes)) / 1e6
    bin_mb, json_mb = len(bin_bytes) / 1e6, len(json_bytes) / 1e6
    tree = orjson.loads(json_bytes)

    def unchanged_files():
        return read_all(".zelk_arena.bin") == bin_bytes and read_all(".zelk_arena.json") == json_bytes

    # --- saving. Ours, then each peer, in turn. Every peer writes new files
    # beside ours (deleted, untimed, after each round), synced as ours are.
    # The cyclic garbage collector is paused for the whole loop: orjson
    # builds or walks tens of millions of objects and the collector's full
    # passes would otherwise dominate its time (that favours the peer).
    files_same = []

    def ours_save():
        z.snapshot_arena()

    def after_ours_save():
        files_same.append(unchanged_files())

    def raw_write():
        write_durably("peer.bin", bin_bytes)
        write_durably("peer.json", json_bytes)

    def orjson_write():
        write_durably("peer.json", orjson.dumps(tree))
        write_durably("peer.bin", bin_bytes)

    dumped_same = []

    def after_orjson_write():
        dumped_same.append(orjson.loads(read_all("peer.json")) == tree)
        remove_quietly("peer.bin", "peer.json")

    def after_raw_write():
        remove_quietly("peer.bin", "peer.json")

    gc.disable()
    try:
        t_save, t_raw_write, t_orjson_write = alternating_times(
            [ours_save, raw_write, orjson_write], reps, warmup=0,
            after=[after_ours_save, after_raw_write, after_orjson_write])
    finally:
        gc.enable()
    same_save = saved and all(files_same)

    # --- loading the binary file: load_arena (which checks the trailer and
    # rebuilds the lexical index) against one read of the file.
    answers = {"ours": [], "read": []}

    def ours_load_bin():
        answers["ours"].append(z.load_arena())

    def raw_read():
        answers["read"].append(read_all(".zelk_arena.bin"))

    def after_raw_read():
        answers["read"][-1] = answers["read"][-1] == bin_bytes

    t_load_bin, t_raw_read = alternating_times([ours_load_bin, raw_read], reps, after=[None, after_raw_read])
    same_load_bin = (all(json.loads(a)["msg"] == "Arena loaded from binary disk" for a in answers["ours"])
                     and all(answers["read"])
                     and json.loads(z.fetch_graph_metrics())["knowledge_items"] == n)
    # restored from the binary file, the graph saves the very same two files
    z.snapshot_arena()
    same_load_bin = same_load_bin and unchanged_files()

    # --- loading the JSON file (the binary file moved aside): load_arena
    # against one read of the same file and orjson.loads of its bytes.
    os.rename(".zelk_arena.bin", "held.bin")
    loaded_json, parsed_same = [], []

    def ours_load_json():
        loaded_json.append(z.load_arena())

    def orjson_read():
        parsed_same.append(orjson.loads(read_all(".zelk_arena.json")))

    def after_orjson_read():
        parsed_same[-1] = parsed_same[-1] == tree

    gc.disable()
    try:
        t_load_json, t_orjson_read = alternating_times([ours_load_json, orjson_read], reps,
                                                       after=[None, after_orjson_read])
    finally:
        gc.enable()
    os.rename("held.bin", ".zelk_arena.bin")
    # restored from the JSON file, the graph saves the very same two files
    z.snapshot_arena()
    same_load_json = (all(json.loads(a)["msg"] == "Arena hydrated from JSON fallback disk" for a in loaded_json)
                      and all(parsed_same) and unchanged_files())

    files = f"binary {bin_mb:.0f} MB + JSON {json_mb:.0f} MB"
    rows = [
        row("snapshots: snapshot_arena vs raw write of both files", n, rates(total_mb, t_save),
            rates(total_mb, t_raw_write), "MB/s", "higher", 0.5, same_save,
            "one write + fsync of each file's exact bytes, new files in the same directory",
            f"{files}; MB/s of both files on both sides"),
        row("snapshots: snapshot_arena vs orjson save (JSON part)", n, rates(total_mb, t_save),
            rates(total_mb, t_orjson_write), "MB/s", "higher", 1.0, same_save and all(dumped_same),
            "orjson.dumps of the same tree + write + fsync, plus one write + fsync of the binary bytes",
            "ours is the whole save, binary encoding included"),
        row("snapshots: load_arena from binary", n, rates(bin_mb, t_load_bin), rates(bin_mb, t_raw_read), "MB/s",
            "higher", 0.7, same_load_bin, "one read of the file into fresh memory",
            "load checks the trailer and rebuilds the lexical index"),
        row("snapshots: load_arena from JSON", n, rates(json_mb, t_load_json), rates(json_mb, t_orjson_read), "MB/s",
            "higher", 1.0, same_load_json, "file read + orjson.loads of the same file"),
    ]
    return {"rows": rows, "series": []}


# --------------------------------------------------------------------------
# 6. the call boundary


def scenario_boundary(n, reps, quick):
    import timeit

    z = import_module()
    calls = [
        ("is_node_synchronized()", "is_node_synchronized", (), 1.2, True),
        ("memory_status()", "memory_status", (), 1.2, "zelk-ffi: Natively bound zero-copy interface established."),
        ('check_deployment_marker("x"), empty graph', "check_deployment_marker", ("x",), 2.0, False),
    ]

    def per_call(stmt, fn):
        # the callable is bound to a local name on both sides, so neither pays
        # an attribute look-up inside the timed loop; ours and the peer take
        # turns, as in alternating_times
        ours = timeit.Timer(stmt, globals={"f": fn})
        peer = timeit.Timer("isnan(0.0)", globals={"isnan": math.isnan})
        times = ([], [])
        for _ in range(reps):
            times[0].append(ours.timeit(number=n) / n)
            times[1].append(peer.timeit(number=n) / n)
        return times

    rows = []
    for label, name, args, target, expected in calls:
        fn = getattr(z, name)
        stmt = "f()" if not args else "f(%s)" % ", ".join(repr(a) for a in args)
        t_ours, t_peer = per_call(stmt, fn)
        same = fn(*args) == expected
        rows.append(row(f"boundary: {label}", n, t_ours, t_peer, "s", "lower", target, same, "math.isnan(0.0)",
                        f"{n} calls per repetition"))
    return {"rows": rows, "series": []}


# --------------------------------------------------------------------------
# 6b. the journal: durable writes against SQLite, and against the disk itself


def _log_payload(i):
    return json.dumps({"tool": "pytest", "run": i, "result": "3 failed", "detail": "x" * 150})


def _fdatasync_rate(path, count):
    """One writer's 200-byte appends, each followed by fdatasync, per second:
    the disk's own limit for writes that wait for stable storage alone."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    data = b"x" * 200
    t0 = time.perf_counter()
    for _ in range(count):
        os.write(fd, data)
        os.fdatasync(fd)
    took = time.perf_counter() - t0
    os.close(fd)
    os.remove(path)
    return count / took


def _sqlite_log_rate(path, synchronous, count, threads, embedding_bytes):
    """SQLite in WAL mode, one insert per transaction, `threads` threads with a
    connection each: committed inserts per second."""
    import sqlite3

    setup = sqlite3.connect(path)
    setup.execute("PRAGMA journal_mode=WAL")
    setup.execute("CREATE TABLE IF NOT EXISTS logs(workspace TEXT, developer TEXT, payload TEXT, embedding BLOB)")
    setup.commit()
    setup.close()

    def work(k, base):
        c = sqlite3.connect(path, timeout=600, isolation_level=None, check_same_thread=False)
        c.execute(f"PRAGMA synchronous={synchronous}")
        for i in range(k):
            c.execute("BEGIN IMMEDIATE")
            c.execute("INSERT INTO logs VALUES (?, ?, ?, ?)", ("w", "d", _log_payload(base + i), embedding_bytes))
            c.execute("COMMIT")
        c.close()

    return _threads_rate(work, count, threads)


def _threads_rate(work, count, threads):
    """Runs work(k, base) on `threads` threads, each its share of `count`,
    and answers how many per second they did together."""
    import threading

    per = count // threads
    ts = [threading.Thread(target=work, args=(per, t * per)) for t in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return per * threads / (time.perf_counter() - t0)


def _store_log_rate(z, path, level, count, threads, embedding):
    """Our log writes into a memory directory at `level`, `threads` threads
    on one store: acknowledged writes per second, and the journal's bytes."""
    store = z._Store(path, durability=level)

    def work(k, base):
        for i in range(k):
            store.insert_episodic_log("w", "d", _log_payload(base + i), embedding)

    rate = _threads_rate(work, count, threads)
    stats = json.loads(store._journal_stats())
    store.close()
    return rate, stats["journal_bytes"] - 32, count // threads * threads


def scenario_journal(n, reps, quick):
    import shutil

    z = import_module()
    if missing(z, "_Store"):
        return skipped("journal", n, ["_Store"])
    embedding = [math.sin(j * 0.1) for j in range(DIM)]
    blob = struct.pack(f"<{DIM}f", *embedding)
    scratch = os.path.abspath("journal-bench")
    os.makedirs(scratch, exist_ok=True)
    counter = iter(range(10 ** 9))

    def fresh(name):
        path = os.path.join(scratch, f"{name}-{next(counter)}")
        shutil.rmtree(path, ignore_errors=True)
        return path

    sync_one = 40 if quick else 400
    sync_eight = 160 if quick else 4000
    batch_n = 500 if quick else 15_000  # below the journal's checkpoint bound
    rows = []

    # 1. one writer, every write on stable storage before the call returns
    ours, peer, probe = [], [], []
    for _ in range(reps):
        ours.append(_store_log_rate(z, fresh("sync1"), "sync", sync_one, 1, embedding)[0])
        peer.append(_sqlite_log_rate(fresh("full1") + ".db", "FULL", sync_one, 1, blob))
        probe.append(_fdatasync_rate(fresh("probe"), sync_one))
    rows.append(row("journal: durable log writes, sync, 1 thread", sync_one, ours, peer, "writes/s", "higher", 1.2,
                    True, "SQLite WAL synchronous=FULL, one insert per transaction",
                    f"fdatasync probe: {spread(probe)['median']:,.0f} appends+syncs/s"))

    # 2 and 3. eight writers on one store share syncs
    ours, peer, probe = [], [], []
    for _ in range(reps):
        ours.append(_store_log_rate(z, fresh("sync8"), "sync", sync_eight, 8, embedding)[0])
        peer.append(_sqlite_log_rate(fresh("full8") + ".db", "FULL", sync_eight // 10, 8, blob))
        probe.append(_fdatasync_rate(fresh("probe"), sync_one))
    rows.append(row("journal: durable log writes, sync, 8 threads", sync_eight, ours, peer, "writes/s", "higher",
                    10.0, True, "SQLite WAL synchronous=FULL, 8 threads, a connection each"))
    rows.append(row("journal: 8 threads vs the disk's sync rate", sync_eight, ours, probe, "writes/s", "higher", 4.0,
                    True, "one writer's 200-byte append + fdatasync"))

    # 4. one writer, synced in batches
    ours, peer, sizes, payloads = [], [], [], []
    for _ in range(reps):
        rate, journal_bytes, count = _store_log_rate(z, fresh("batch"), "batch", batch_n, 1, embedding)
        ours.append(rate)
        sizes.append(journal_bytes / count)
        payloads.append(sum(len(_log_payload(i)) for i in range(count)) / count + len(blob))
        peer.append(_sqlite_log_rate(fresh("normal") + ".db", "NORMAL", batch_n, 1, blob))
    rows.append(row("journal: log writes, batch, 1 thread", batch_n, ours, peer, "writes/s", "higher", 3.0, True,
                    "SQLite WAL synchronous=NORMAL, one insert per transaction"))
    rows.append(row("journal: bytes per log record", batch_n, sizes, payloads, "B", "lower", 1.2, True,
                    "the record's payload and embedding bytes"))

    # 5. what the door costs with no journal
    off = z._Store(fresh("off"), durability="off")
    k = 200 if quick else 2000
    t_ours, t_peer = alternating_times(
        [lambda: [off.insert_episodic_log("w", "d", _log_payload(i), embedding) for i in range(k)],
         lambda: [z.insert_episodic_log("w", "d", _log_payload(i), embedding) for i in range(k)]], reps)
    off.close()
    rows.append(row("journal: in-memory log writes, journal off", k, rates(k, t_ours), rates(k, t_peer), "writes/s",
                    "higher", 0.97, True, "insert_episodic_log (the module's memory)"))

    # 6. recovery: N logs, the last tenth in the journal, against a checkpoint alone
    def build(path, journaled):
        store = z._Store(path, durability="batch")
        for i in range(n - journaled):
            store.insert_episodic_log("w", "d", _log_payload(i), None)
        store.checkpoint()
        for i in range(journaled):
            store.insert_episodic_log("w", "d", _log_payload(i), None)
        store.close()

    with_journal, checkpoint_only = fresh("recover-j"), fresh("recover-c")
    build(with_journal, n // 10)
    build(checkpoint_only, 0)
    replayed = json.loads(z._Store(with_journal)._recovery())["records_replayed"]

    def open_close(path):
        return lambda: z._Store(path).close()

    t_ours, t_peer = alternating_times([open_close(with_journal), open_close(checkpoint_only)], reps)
    rows.append(row("journal: recovery, a tenth of the logs in the journal", n, t_ours, t_peer, "s", "lower", 1.5,
                    replayed == n // 10, "opening the same logs from a checkpoint alone",
                    "logs without embeddings"))
    shutil.rmtree(scratch, ignore_errors=True)
    return {"rows": rows, "series": []}


# --------------------------------------------------------------------------
# 7. memory per record

_MEMORY_CHILD = textwrap.dedent(
    """
    import gc, json, os, sys
    kind, n = sys.argv[1], int(sys.argv[2])
    page = os.sysconf("SC_PAGE_SIZE")
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page
    devs = [f"gdev{{i}}" for i in range(100)]
    wss = [f"ws{{i}}" for i in range(10)]
    if kind == "ours":
        import zelk_graph as z
        z.store_project_goal("warm", "up", "x" * 40)
    gc.collect()
    before = rss()
    if kind == "ours":
        put = z.store_project_goal
        for i in range(n):
            put(devs[i % 100], wss[i % 10], f"goal {{i:09d}} - ship the next release!!")
        check = len(json.loads(z.fetch_project_goals("gdev7", "ws7"))["goals"])
    else:
        records = []
        for i in range(n):
            records.append({{"node_type": "ProjectGoal", "developer_id": devs[i % 100],
                            "workspace_id": wss[i % 10], "goal_text": f"goal {{i:09d}} - ship the next release!!"}})
        check = sum(1 for r in records if r["developer_id"] == "gdev7" and r["workspace_id"] == "ws7")
    gc.collect()
    print(json.dumps({{"bytes": rss() - before, "check": check}}))
    """
)


def scenario_memory(n, reps, quick):
    assert len(f"goal {0:09d} - ship the next release!!") == 40
    per_record = {"ours": [], "dicts": []}
    checks = {"ours": set(), "dicts": set()}
    # each repetition is two fresh processes, ours then the peer's
    for _ in range(reps):
        for kind in ("ours", "dicts"):
            out = subprocess.run(
                [sys.executable, "-c", _MEMORY_CHILD.format(), kind, str(n)], capture_output=True, text=True,
                check=True
            )
            res = json.loads(out.stdout.strip().splitlines()[-1])
            per_record[kind].append(res["bytes"] / n)
            checks[kind].add(res["check"])
    same = len(checks["ours"]) == 1 and checks["ours"] == checks["dicts"]
    return {
        "rows": [
            row("memory: bytes per project goal (RSS growth)", n, per_record["ours"], per_record["dicts"],
                "bytes/record", "lower", 0.6, same, "list of Python dicts of str", "40-byte goal text")
        ],
        "series": [],
    }


# --------------------------------------------------------------------------

SCENARIOS = {
    "vector": scenario_vector,
    "hybrid": scenario_hybrid,
    "indexing": scenario_indexing,
    "lookups": scenario_lookups,
    "snapshots": scenario_snapshots,
    "boundary": scenario_boundary,
    "memory": scenario_memory,
    "journal": scenario_journal,
}


def pin_threads(mode):
    """Sets how many threads the peers may use. "1": every thread pool that
    threadpoolctl finds (numpy's BLAS, faiss's OpenMP, ...) is limited to one
    thread; the libraries are loaded first, since a pool loaded after the
    limit is not limited. Ours reads ZELK_THREADS, which run.py sets to 1 in
    this mode. "all": nothing is limited. Returns the limiter, which must be
    kept alive."""
    global THREADS
    THREADS = mode
    import numpy  # noqa: F401
    import threadpoolctl

    for name in ("faiss", "bm25s", "scipy.sparse"):
        try:
            __import__(name)
        except ImportError:
            pass
    if mode == "1":
        return threadpoolctl.threadpool_limits(1)
    return None


def thread_pools():
    import threadpoolctl

    return [{"api": p["internal_api"], "prefix": p["prefix"], "threads": p["num_threads"]}
            for p in threadpoolctl.threadpool_info()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name", choices=sorted(SCENARIOS))
    ap.add_argument("--n", type=int, required=True)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--threads", choices=("1", "all"), default="1")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    limiter = pin_threads(args.threads)
    result = SCENARIOS[args.name](args.n, args.reps, args.quick)
    # looked at after the run, so a pool loaded while it ran is seen too
    pools = thread_pools()
    result["threads"] = {"mode": args.threads, "ZELK_THREADS": os.environ.get("ZELK_THREADS"), "pools": pools}
    if args.threads == "1" and (any(p["threads"] != 1 for p in pools) or os.environ.get("ZELK_THREADS") != "1"):
        sys.exit(f"not pinned to one thread: {result['threads']}")
    del limiter
    sys.stdout.flush()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
