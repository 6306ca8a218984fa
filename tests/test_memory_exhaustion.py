"""Running out of memory in the middle of a write: the call raises
MemoryError and changes nothing, the graph stays usable, and what was stored
before can still be saved. Each case runs in a child interpreter under an
address-space limit."""

import os

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("ZELK_SANITIZED") == "1",
                                reason="address-space limits do not mix with the sanitizer's shadow memory")

PRELUDE = """
import resource

def capped(call, margin_mb):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + (margin_mb << 20), hard))
    try:
        call()
        return "done"
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def saved():
    z.snapshot_arena()
    with open(".zelk_arena.bin", "rb") as f:
        return f.read()

def state():
    return (saved(), z.fetch_graph_metrics(), z.hybrid_search("ws", "d", "alpha w17", [1.0] * 768, 0.5),
            z.fetch_core_identity("d"), z.fetch_rules(None, "d"))

z.insert_rule(None, "d", "keep the tests green")
z.insert_episodic_log("ws", "d", "alpha beta", [1.0] * 768)
z.upsert_core_identity("d", '{"name":"before"}')
BIG = "x" * (600 << 20)
WORDS = " ".join(f"w{i}" for i in range(5_000_000))
before = state()
"""

WRITES = [
    ("rule", "z.insert_rule(None, 'd', BIG)", 100),
    ("identity update", "z.upsert_core_identity('d', BIG)", 100),
    ("log, cap before the copy", "z.insert_episodic_log('ws', 'd', WORDS)", 20),
    ("log, cap in the lexical index", "z.insert_episodic_log('ws', 'd', WORDS)", 160),
    ("generic node", "z.insert_node_with_edges('Note', WORDS, 'ws')", 160),
]


@pytest.mark.parametrize("label, call, margin", WRITES, ids=[w[0] for w in WRITES])
def test_memory_error_changes_nothing_and_does_not_poison(fresh, label, call, margin):
    out = fresh(PRELUDE + f"""
print(capped(lambda: {call}, {margin}))
assert state() == before, "the failed write changed the graph"
print(z.insert_rule(None, "d", "after")[:27])
z.snapshot_arena()
print(z.load_arena())
print([r["rule"] for r in json.loads(z.fetch_rules(None, "d"))["rules"]])
""", check=False, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == [
        "MemoryError",
        '{"msg":"Rule inserted","nod',
        '{"msg":"Arena loaded from binary disk","status":"success"}',
        "['keep the tests green', 'after']",
    ]


def test_insights_are_all_marked_or_none_is(fresh):
    # Handing over marks every insight delivered in one step: when marking
    # runs out of memory none is marked, so none is lost undelivered.
    out = fresh(PRELUDE + """
for i in range(3):
    z.insert_proactive_insight("ws", "d", json.dumps({"delivered": False, "text": str(i) * (40 << 20)}))
print(capped(lambda: z.fetch_undelivered_insights("d"), 60))
print([len(t) for t in json.loads(z.fetch_undelivered_insights("d"))["insights"]])
print(json.loads(z.fetch_undelivered_insights("d"))["insights"])
""", check=False, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["MemoryError", str([40 << 20] * 3), "[]"]
