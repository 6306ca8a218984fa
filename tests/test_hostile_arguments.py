"""Embedding arguments that lie about their length, run out of memory or
change under the converter's feet. Each case runs in a child interpreter, so
a crash fails its own case instead of the run; every one must end in a
Python exception or an answer, with the graph unchanged by a refusal."""

import os

import pytest

# Source shared by the cases: sequence types that misbehave.
HOSTILE = '''
import math

GOOD = [0.25] * 768

class Claims:
    """A sequence whose __len__ claims `n` items and yields 0.5 for any index."""
    def __init__(self, n): self.n = n
    def __len__(self): return self.n
    def __getitem__(self, i):
        if not 0 <= i < self.n: raise IndexError(i)
        return 0.5

class ShortOfItsLength(Claims):
    def __getitem__(self, i):
        if i >= 10: raise IndexError(i)
        return 0.5

class BadLength:
    def __init__(self, exc): self.exc = exc
    def __len__(self): raise self.exc
    def __getitem__(self, i): return 0.5

class NegativeLength(Claims):
    def __len__(self): return -1

class Clears:
    """A number that empties the list it sits in when converted."""
    def __init__(self, owner): self.owner = owner
    def __float__(self):
        self.owner.clear()
        return 0.5

class Raises:
    def __float__(self): raise RuntimeError("no number here")

class NotAFloat:
    def __float__(self): return "0.5"

def clearing_list():
    values = [0.25] * 768
    for i in range(0, 768, 7):
        values[i] = Clears(values)
    return values

def outcome(call):
    try:
        out = call()
    except BaseException as e:
        return type(e).__name__
    return "answered" if isinstance(out, str) and '"status":"success"' in out else repr(out)[:80]
'''

# The sanitizer's allocator aborts on a request it cannot serve instead of
# failing it, so the cases that need a failed allocation run without it.
NEEDS_FAILING_ALLOCATOR = pytest.mark.skipif(os.environ.get("ZELK_SANITIZED") == "1",
                                             reason="the sanitizer's allocator aborts instead of failing")

CASES = [
    pytest.param("len claims 2**62", "Claims(2**62)", "MemoryError", marks=NEEDS_FAILING_ALLOCATOR),
    pytest.param("len claims 10**12", "Claims(10**12)", "MemoryError", marks=NEEDS_FAILING_ALLOCATOR),
    ("len past what an index holds", "Claims(2**63)", "OverflowError"),
    ("items run out before the length", "ShortOfItsLength(768)", "IndexError"),
    ("len raises", "BadLength(KeyError('x'))", "KeyError"),
    ("len is negative", "NegativeLength(1)", "ValueError"),
    ("__float__ empties the list", "clearing_list()", "answered"),
    ("__float__ raises", "GOOD[:100] + [Raises()] + GOOD[:667]", "RuntimeError"),
    ("__float__ answers a str", "GOOD[:767] + [NotAFloat()]", "TypeError"),
]


@pytest.mark.parametrize("label, value, expected", CASES,
                         ids=[c.values[0] if hasattr(c, "values") else c[0] for c in CASES])
@pytest.mark.parametrize("call", [
    "z.semantic_subgraph_traversal(EMB, 3)",
    "z.insert_episodic_log('ws', 'd', '{}', EMB)",
    "z.hybrid_search('ws', 'd', 'q', EMB, 0.5)",
])
def test_hostile_embedding_sequences(fresh, label, value, expected, call):
    out = fresh(HOSTILE + f"""
z.insert_episodic_log("ws", "d", '{{"a":1}}')
before = z.fetch_graph_metrics()
EMB = {value}
print(outcome(lambda: {call}))
if "insert" not in {call!r} or {expected!r} != "answered":
    assert z.fetch_graph_metrics() == before
print(z.memory_status())
""", check=False, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == [expected, "zelk-ffi: Natively bound zero-copy interface established."]


@NEEDS_FAILING_ALLOCATOR
def test_numpy_array_too_big_to_copy_raises_memory_error(fresh):
    pytest.importorskip("numpy")
    out = fresh("""
        import resource
        import numpy as np
        big = np.zeros(300_000_000)  # 2.4 GB of float64, never touched
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + (200 << 20), hard))
        try:
            z.semantic_subgraph_traversal(big, 1)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print('"status":"success"' in z.semantic_subgraph_traversal(np.zeros(768, dtype=np.float32), 1))
    """, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["MemoryError", "True"]
