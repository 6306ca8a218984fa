"""Eight Python threads calling a random mix of every exported function, under
a watchdog, until each function has been called a set number of times: no
call hangs, none raises anything but the refusal it was deliberately given,
the records each thread keeps track of are exactly what the listings show,
and no token hash appears in any result.

The threads run in a fresh interpreter (thread_mix.py). ZELK_THREAD_CALLS
sets the calls each function must reach (200 by default); a run that has not
reached them after ZELK_THREAD_LIMIT seconds (600 by default, far more than
a loaded machine or the sanitizer build needs) fails.
"""

import json
import os
from pathlib import Path

from signatures import NAMES

HERE = Path(__file__).resolve().parent
CALLS = int(os.environ.get("ZELK_THREAD_CALLS", "200"))
LIMIT = float(os.environ.get("ZELK_THREAD_LIMIT", "600"))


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
            thread_mix.main(threads=8, calls={CALLS}, limit={LIMIT}, seed=7)
        """, cwd=workdir, timeout=LIMIT + 300)
    finally:
        if workdir != tmp_path:
            import shutil
            shutil.rmtree(workdir, ignore_errors=True)
    report = json.loads(result.stdout.splitlines()[-1])
    print("thread run:", json.dumps({"counts": report["counts"], "metrics": report["metrics"]}))

    assert report["hung"] == []
    assert report["errors"] == [], "\n\n".join(report["errors"][:5])
    # Every function took part as often as asked, the snapshot pair included.
    short = {n: report["counts"].get(n, 0) for n in NAMES if report["counts"].get(n, 0) < CALLS}
    assert short == {}, f"fewer than {CALLS} calls within {LIMIT:g} s"
    assert report["leaks"] == [], "token hash in output:\n" + "\n".join(sorted(set(
        leak.split(":")[0] for leak in report["leaks"]))) + "\n" + report["leaks"][0]
