"""Every function, called many times on its success and error paths, leaves
nothing behind: after warm-up the interpreter's allocated block count, the C
heap in use and the resident set size do not grow with the number of calls,
and the reference counts of the argument objects are what they were.

ZELK_LEAK_CALLS sets the calls per window (two windows per case; snapshot and
load cases run a fiftieth of it, as each writes or reads files). Stable means:
- blocks: the second window adds fewer than 64 blocks (a leaked Python object
  per call would add one per call);
- C heap: the second window adds less than 32 KiB (any leaked allocation is at
  least 32 bytes, so a leak per call adds at least 32 bytes per call);
- resident memory: the second window adds less than 4 MiB;
- reference counts: unchanged.
Under the sanitizers (ZELK_SANITIZED=1) the heap and resident-memory figures
belong to the sanitizer's allocator and are not judged; blocks and reference
counts still are, over fewer calls.
"""

import json
import os
from pathlib import Path

HERE = Path(__file__).resolve().parent
SANITIZED = os.environ.get("ZELK_SANITIZED") == "1"
CALLS = int(os.environ.get("ZELK_LEAK_CALLS", "1000" if SANITIZED else "5000"))

BLOCKS_LIMIT = 64
HEAP_LIMIT = 32 * 1024
RSS_LIMIT = 4 * 1024 * 1024


def test_no_function_leaks_on_success_or_error_paths(fresh, tmp_path):
    base = tmp_path
    shm = None
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        import tempfile
        shm = base = Path(tempfile.mkdtemp(prefix="zelk-leaks-", dir="/dev/shm"))
    try:
        out = fresh(f"""
            sys.path.insert(0, {str(HERE)!r})
            import leak_check
            leak_check.main(calls={CALLS}, base={str(base)!r}, file_factor=50)
        """, timeout=3600)
    finally:
        if shm:
            import shutil
            shutil.rmtree(shm, ignore_errors=True)
    report = json.loads(out.stdout.splitlines()[-1])
    results = report["results"]
    worst = {k: max(results, key=lambda r: r.get(k, [0, 0])[1]) for k in ("blocks", "heap", "rss")}
    print(f"leak check: {len(results)} cases, {CALLS} calls per window, {report['seconds']:.1f} s, "
          f"RSS growth overall {report['rss_growth'] / 2**20:.1f} MiB, graph nodes {report['nodes']}; "
          + "; ".join(f"largest second-window {k}: {worst[k][k][1]} ({worst[k]['label']})" for k in worst))

    failures = []
    for r in results:
        if "error" in r:
            failures.append(f"{r['label']}: {r['error']}")
            continue
        if r["blocks"][1] >= BLOCKS_LIMIT:
            failures.append(f"{r['label']}: {r['blocks']} Python blocks over {r['calls']} calls")
        if any(r["refs"]):
            failures.append(f"{r['label']}: argument reference counts moved by {r['refs']}")
        if not SANITIZED and report["heap_measured"] and r["heap"][1] >= HEAP_LIMIT:
            failures.append(f"{r['label']}: C heap grew by {r['heap']} bytes over {r['calls']} calls")
        if not SANITIZED and r["rss"][1] >= RSS_LIMIT:
            failures.append(f"{r['label']}: resident memory grew by {r['rss']} bytes over {r['calls']} calls")
    assert failures == [], "\n".join(failures)
    # Paired inserts and removals kept the graph at its size.
    assert report["nodes"] < 20
