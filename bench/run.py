#!/usr/bin/env python3
"""Runs every benchmark scenario against its peer and prints the table.

    python3 bench/run.py            # full sizes, writes bench/results.{json,md}
    python3 bench/run.py --quick    # tiny sizes, a few seconds (the test suite runs this)
    python3 bench/run.py --only lookups,boundary --max-size 100000

Each scenario and size runs in its own interpreter in a scratch directory, so
the process-wide graph starts empty each time and snapshot files stay out of
the work tree. Both sides are single-threaded: BLAS/OpenMP thread counts are
set to 1 in the children's environment before numpy loads, and faiss is set to
one thread. Every scenario checks that both sides gave the same answer; a
mismatch (or a failing scenario) makes the command exit with status 1, an
unmet target does not.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (sizes for the full run, size whose rows go in the table, repetitions,
#        sizes for --quick)
PLAN = {
    "vector": ([10_000, 100_000, 1_000_000], 100_000, 7, [200, 1_000]),
    "hybrid": ([10_000, 100_000, 1_000_000], 100_000, 7, [200, 1_000]),
    "indexing": ([100_000], 100_000, 5, [500]),
    "lookups": ([10_000, 100_000, 1_000_000], 1_000_000, 9, [500, 2_000]),
    "snapshots": ([100_000], 100_000, 3, [200]),
    "boundary": ([1_000_000], 1_000_000, 21, [20_000]),
    "memory": ([1_000_000], 1_000_000, 1, [20_000]),
}

THREAD_VARS = (
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
    "BLIS_NUM_THREADS",
)


def child_env(quick):
    env = dict(os.environ)
    for var in THREAD_VARS:
        env[var] = "1"
    if not quick:
        # Set on some machines to keep old OpenBLAS builds safe; they slow a
        # current numpy, so the timed run goes without them (never in tests).
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    return env


def blas_info(env):
    code = "import json, numpy, threadpoolctl; print(json.dumps(threadpoolctl.threadpool_info()))"
    try:
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        return json.loads(out.stdout) if out.returncode == 0 else []
    except (subprocess.SubprocessError, ValueError):
        return []


def run_one(name, n, reps, quick, env, timeout):
    args = [sys.executable, os.path.join(HERE, "scenarios.py"), name, "--n", str(n), "--reps", str(reps)]
    if quick:
        args.append("--quick")
    with tempfile.TemporaryDirectory(prefix=f"zelk-bench-{name}-") as cwd:
        t0 = time.perf_counter()
        try:
            proc = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"rows": [{"scenario": name, "size": n, "error": f"timed out after {timeout} s"}], "series": []}
        took = time.perf_counter() - t0
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-8:])
        return {"rows": [{"scenario": name, "size": n, "error": tail or f"exit {proc.returncode}"}], "series": []}
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["seconds"] = took
    return result


def fmt_value(v, unit):
    if unit == "s":
        for scale, suffix in ((1, "s"), (1e-3, "ms"), (1e-6, "µs"), (1e-9, "ns")):
            if v >= scale or suffix == "ns":
                return f"{v / scale:.3g} {suffix}"
    if abs(v) >= 100:
        return f"{v:,.0f} {unit}"
    return f"{v:.3g} {unit}"


def table_lines(rows, markdown):
    head = ["scenario", "N", "ours", "peer", "ratio", "target", "met", "same result", "peer is"]
    body = []
    for r in rows:
        if "error" in r or "skipped" in r:
            what = "ERROR: " + r["error"].splitlines()[-1] if "error" in r else "skipped: " + r["skipped"]
            body.append([r["scenario"], f"{r['size']:,}", what, "", "", "", "", "", ""])
            continue
        sign = "≤" if r["better"] == "lower" else "≥"
        body.append(
            [
                r["scenario"],
                f"{r['size']:,}",
                fmt_value(r["ours"], r["unit"]),
                fmt_value(r["peer"], r["unit"]),
                f"{r['ratio']:.3g}×",
                f"{sign} {r['target']}×",
                "yes" if r["met"] else "no",
                "yes" if r["same"] else "NO",
                r["peer_name"] + (f"; {r['note']}" if r.get("note") else ""),
            ]
        )
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(c.replace("|", "\\|") for c in b) + " |" for b in body]
        return lines
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    # the peer column is long; keep the table readable in a terminal
    fmt = "  ".join("{:<%d}" % w for w in widths)
    return [fmt.format(*head), fmt.format(*["-" * w for w in widths])] + [fmt.format(*b) for b in body]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="tiny sizes, for the test suite")
    ap.add_argument("--only", default="", help="comma-separated scenarios: " + ", ".join(PLAN))
    ap.add_argument("--max-size", type=int, default=0, help="skip sizes above this (full run only)")
    ap.add_argument("--reps", type=int, default=0, help="repetitions (default per scenario)")
    ap.add_argument("--out", default=None, help="directory for results.json and results.md "
                    "(default: bench/ for a full run, none for --quick)")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds per scenario run")
    args = ap.parse_args()

    names = [s for s in args.only.split(",") if s] or list(PLAN)
    unknown = [s for s in names if s not in PLAN]
    if unknown:
        ap.error("unknown scenario: " + ", ".join(unknown))
    out_dir = args.out if args.out is not None else (None if args.quick else HERE)
    env = child_env(args.quick)

    table, series, runs = [], [], []
    for name in names:
        sizes, table_size, reps, quick_sizes = PLAN[name]
        if args.quick:
            sizes, table_size, reps = quick_sizes, quick_sizes[-1], 2
        elif args.max_size:
            kept = [s for s in sizes if s <= args.max_size]
            if not kept:
                kept = [min(sizes)]
            if table_size not in kept:
                table_size = kept[-1]
            sizes = kept
        reps = args.reps or reps
        for n in sizes:
            # the million-node search graphs take minutes to build; three
            # repetitions keep the full run within about a quarter of an hour
            r = min(reps, 3) if name in ("vector", "hybrid") and n >= 1_000_000 and not args.reps else reps
            print(f"[bench] {name} N={n:,} reps={r} ...", file=sys.stderr, flush=True)
            result = run_one(name, n, r, args.quick, env, args.timeout)
            runs.append({"scenario": name, "size": n, "seconds": result.get("seconds")})
            series.extend(result["series"])
            if n == table_size or any("error" in r for r in result["rows"]):
                table.extend(result["rows"])

    command = "python3 bench/run.py" + (" " + " ".join(sys.argv[1:]) if sys.argv[1:] else "")
    print("\n".join(table_lines(table, markdown=False)))
    failed = [r for r in table if "error" in r or ("same" in r and not r["same"])]
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        doc = {
            "command": command,
            "quick": args.quick,
            "machine": {
                "python": platform.python_version(),
                "platform": platform.platform(),
                "cpus": os.cpu_count(),
                "blas": blas_info(env),
            },
            "rows": table,
            "series": series,
            "runs": runs,
        }
        with open(os.path.join(out_dir, "results.json"), "w") as f:
            json.dump(doc, f, indent=1)
        with open(os.path.join(out_dir, "results.md"), "w") as f:
            f.write(f"Command: `{command}`\n\n")
            f.write("\n".join(table_lines(table, markdown=True)) + "\n")
    if failed:
        print(f"\n{len(failed)} scenario(s) failed or gave different results", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
