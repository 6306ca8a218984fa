"""Cost of the retrieval calls over a large arena.

Builds a binary snapshot of N nodes (default 100,000), each with a 768-float
embedding, a short "semantic_insight" text and the "workspace_id" /
"developer_id" properties that make it a hybrid-search candidate, loads it in
a fresh interpreter (load_arena also files every insight in the lexical
index), and times semantic_subgraph_traversal, calculate_persona_similarity
and hybrid_search.

Usage: PYTHONPATH=<build>/zelk-ffi python3 bench/bench_retrieval.py [N] [rounds]
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from arena_builder import _props, _str  # noqa: E402

WORDS = ("cache latency borrow checker ownership garbage collector lock writer reader index query vector "
         "snapshot memory workspace developer insight rule goal metric log search").split()


def write_snapshot(path, n, rng):
    vecs = rng.standard_normal((n, 768)).astype("<f4")
    with open(path, "wb") as f:
        f.write((n + 1).to_bytes(8, "little") + b"\x00" + (0).to_bytes(4, "little"))
        for i in range(n):
            text = " ".join(rng.choice(WORDS, size=8))
            kind = "PersonaNode" if i % 1000 == 0 else "Note"
            props = [("node_type", kind), ("semantic_insight", text), ("workspace_id", "w"),
                     ("developer_id", "d" if i % 2 else "global"), ("persona_name", f"persona {i}")]
            head = (i + 1).to_bytes(8, "little") + b"\x01" + _str("w") + b"\x00" + (0).to_bytes(8, "little")
            f.write(b"\x01" + head + b"\x01" + vecs[i].tobytes() + _props(props) + (1).to_bytes(4, "little"))
        f.write((1).to_bytes(8, "little") + b"\x00" + (0).to_bytes(4, "little"))


BODY = """
import json, statistics, time
import numpy as np
import zelk_graph as z

def timed(f, rounds):
    out, times = None, []
    for _ in range(rounds):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out

t = time.perf_counter()
z.load_arena()
load = time.perf_counter() - t
q = [float(x) for x in np.random.default_rng(1).standard_normal(768).astype(np.float32)]
res = {{"nodes": {n}, "load_arena_s": load}}
res["traversal_depth0_s"], _ = timed(lambda: z.semantic_subgraph_traversal(q, 0, "w"), {rounds})
res["persona_s"], _ = timed(lambda: z.calculate_persona_similarity(q), {rounds})
res["hybrid_alpha0.5_s"], out = timed(lambda: z.hybrid_search("w", "d", "borrow checker latency", q, 0.5), {rounds})
res["hybrid_items"] = len(json.loads(out)["items"])
res["hybrid_no_match_s"], _ = timed(lambda: z.hybrid_search("w", "nobody", "zzz", q, 0.5), {rounds})
print(json.dumps(res))
"""


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as d:
        write_snapshot(os.path.join(d, ".zelk_arena.bin"), n, np.random.default_rng(0))
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(BODY.format(n=n, rounds=rounds))], cwd=d,
                              capture_output=True, text=True, check=True)
    res = json.loads(proc.stdout)
    for k, v in res.items():
        print(f"{k:22} {v * 1000:10.1f} ms" if k.endswith("_s") else f"{k:22} {v}")


if __name__ == "__main__":
    main()
