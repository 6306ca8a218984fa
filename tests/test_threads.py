"""Eight Python threads calling a random mix of every exported function, for
a bounded time, under a watchdog: no call hangs, none raises anything but the
refusal it was deliberately given, the records each thread keeps track of are
exactly what the listings show, and no token hash appears in any result.

The threads run in a fresh interpreter (thread_mix.py); ZELK_THREAD_SECONDS
sets how long they run (10 s by default).
"""

import json
import os
from pathlib import Path

HERE = Path(__file__).resolve().parent
SECONDS = float(os.environ.get("ZELK_THREAD_SECONDS", "10"))


def test_eight_threads_call_every_function_at_random(fresh, tmp_path):
    # Snapshots are written many times here; a memory-backed directory keeps
    # the file system's sync out of the way when there is one.
    workdir = tmp_path
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        import tempfile
        workdir = Path(tempfile.mkdtemp(prefix="zelk-threads-", dir="/dev/shm"))
    try:
        result = fresh(f"""
            sys.path.insert(0, {str(HERE)!r})
            import thread_mix
            thread_mix.main(threads=8, seconds={SECONDS}, seed=7)
        """, cwd=workdir, timeout=SECONDS + 300)
    finally:
        if workdir != tmp_path:
            import shutil
            shutil.rmtree(workdir, ignore_errors=True)
    report = json.loads(result.stdout.splitlines()[-1])
    print("thread run:", json.dumps({"counts": report["counts"], "metrics": report["metrics"]}))

    assert report["hung"] == []
    assert report["errors"] == [], "\n\n".join(report["errors"][:5])
    # Every function that exists took part, the snapshot pair included.
    missing = [n for n in report["names"] if report["counts"].get(n, 0) == 0]
    assert missing == []
    assert report["counts"]["load_arena"] > 0
    assert report["leaks"] == [], "token hash in output:\n" + "\n".join(sorted(set(
        leak.split(":")[0] for leak in report["leaks"]))) + "\n" + report["leaks"][0]
