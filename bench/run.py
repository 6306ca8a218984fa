#!/usr/bin/env python3
"""Runs every benchmark scenario against its peer and prints the table.

    python3 bench/run.py            # full sizes, writes bench/results.{json,md}
    python3 bench/run.py --quick    # tiny sizes, a few seconds (the test suite runs this)
    python3 bench/run.py --scale    # only the scale rows: traversal and hybrid at 10k, 100k, 1M nodes
    python3 bench/run.py --only lookups,boundary --max-size 100000

Each scenario and size runs in its own interpreter in a scratch directory, so
the process-wide graph starts empty each time and snapshot files stay out of
the work tree. Rows marked "1 thread" run both sides on one thread: the peers'
thread pools are limited with threadpoolctl (and faiss.omp_set_num_threads(1))
and ours gets ZELK_THREADS=1; rows marked "all cores" leave both sides their
defaults. Within every repetition ours and the peer take turns, and every row
gives min, median and max. Every scenario checks that both sides gave the same
answer; a mismatch (or a failing scenario) makes the command exit with status
1, an unmet target does not.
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

SCALE = [10_000, 100_000, 1_000_000]

# name: scenario in scenarios.py, threads ("1" or "all"), sizes for the full
# run, the size whose rows go in the table, repetitions (at least 5), sizes
# for --quick
PLAN = {
    "vector": dict(scenario="vector", threads="1", sizes=SCALE, table=100_000, reps=7, quick=[200, 1_000]),
    "hybrid": dict(scenario="hybrid", threads="1", sizes=SCALE, table=100_000, reps=7, quick=[200, 1_000]),
    "hybrid_all": dict(scenario="hybrid", threads="all", sizes=[100_000], table=100_000, reps=7, quick=[1_000]),
    "indexing": dict(scenario="indexing", threads="1", sizes=[100_000], table=100_000, reps=5, quick=[500]),
    "lookups": dict(scenario="lookups", threads="1", sizes=[10_000, 100_000, 1_000_000], table=1_000_000, reps=9,
                    quick=[500, 2_000]),
    "snapshots": dict(scenario="snapshots", threads="all", sizes=[100_000], table=100_000, reps=5, quick=[200]),
    "boundary": dict(scenario="boundary", threads="1", sizes=[1_000_000], table=1_000_000, reps=21,
                     quick=[20_000]),
    "memory": dict(scenario="memory", threads="1", sizes=[1_000_000], table=1_000_000, reps=5, quick=[20_000]),
    # writes that wait for the disk: "threads" is what each side is given per
    # row (the 8-thread rows start their own threads)
    "journal": dict(scenario="journal", threads="1", sizes=[1_000_000], table=1_000_000, reps=5, quick=[2_000]),
}
MIN_REPS = 5

THREAD_VARS = (
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "MKL_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "NUMEXPR_NUM_THREADS",
    "BLIS_NUM_THREADS",
)


# The CPU flags that decide which kernels run (ours and the peers').
VECTOR_FLAGS = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512bw", "avx512vl", "avx512_vnni", "avx512_bf16")


def machine_kind():
    """The CPU model, its vector extensions and the embedding kernel the module
    chose, so a run's figures can be filed under the kind of machine they
    came from."""
    info, flags = {}, set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "flags":
                    flags = set(value.split())
                    break
                info.setdefault(key, value.strip())
    except OSError:
        pass
    # Virtual machines often name only the vendor's line ("Intel(R) Xeon(R)
    # Processor"): the family and model numbers tell generations apart.
    model = info.get("model name") or platform.processor() or "unknown"
    if "cpu family" in info:
        model += f" (family {info['cpu family']}, model {info.get('model', '?')})"
    try:
        import zelk_graph
        kernel = getattr(zelk_graph, "_vector_kernel", "unknown")
    except ImportError:
        kernel = "unknown"
    return {"cpu_model": model, "vector_extensions": [f for f in VECTOR_FLAGS if f in flags], "vector_kernel": kernel}


def child_env(threads, quick):
    """The children's environment. Thread-count variables inherited from the
    caller's shell are dropped: one-thread rows are pinned by threadpoolctl
    inside the child, and all-core rows keep the libraries' defaults."""
    env = dict(os.environ)
    for var in THREAD_VARS:
        env.pop(var, None)
    if threads == "1":
        env["ZELK_THREADS"] = "1"
    else:
        env.pop("ZELK_THREADS", None)
    if not quick:
        # Set on some machines to keep old OpenBLAS builds safe; they slow a
        # current numpy, so the timed run goes without them (never in tests).
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    return env


def run_one(plan, n, reps, quick, timeout):
    scenario, threads = plan["scenario"], plan["threads"]
    args = [sys.executable, os.path.join(HERE, "scenarios.py"), scenario, "--n", str(n), "--reps", str(reps),
            "--threads", threads]
    if quick:
        args.append("--quick")

    def failed(message):
        return {"rows": [{"scenario": scenario, "size": n, "threads": threads, "error": message}], "series": []}

    with tempfile.TemporaryDirectory(prefix=f"zelk-bench-{scenario}-") as cwd:
        t0 = time.perf_counter()
        try:
            proc = subprocess.run(args, cwd=cwd, env=child_env(threads, quick), capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return failed(f"timed out after {timeout} s")
        took = time.perf_counter() - t0
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-8:])
        return failed(tail or f"exit {proc.returncode}")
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


def fmt_spread(r, side):
    """median (min–max) of one side, in the row's unit."""
    unit = r["unit"]
    lo, hi = fmt_value(r[side + "_min"], unit), fmt_value(r[side + "_max"], unit)
    return f"{fmt_value(r[side], unit)} ({lo.split()[0]}–{hi})"


def fmt_ratio(r):
    """min / median / max of the ratio."""
    return f"{r['ratio_min']:.3g} / {r['ratio']:.3g} / {r['ratio_max']:.3g}×"


def threads_label(r):
    return "1 thread" if r.get("threads", "1") == "1" else "all cores"


def table_lines(rows, markdown):
    head = ["scenario", "N", "threads", "reps", "ours: median (min–max)", "peer: median (min–max)",
            "ratio min / median / max", "target", "met", "same result", "peer is"]
    body = []
    for r in rows:
        if "error" in r or "skipped" in r:
            what = "ERROR: " + r["error"].splitlines()[-1] if "error" in r else "skipped: " + r["skipped"]
            body.append([r["scenario"], f"{r['size']:,}", threads_label(r), what] + [""] * (len(head) - 4))
            continue
        sign = "≤" if r["better"] == "lower" else "≥"
        body.append(
            [
                r["scenario"],
                f"{r['size']:,}",
                threads_label(r),
                str(r["reps"]),
                fmt_spread(r, "ours"),
                fmt_spread(r, "peer"),
                fmt_ratio(r),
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
    fmt = "  ".join("{:<%d}" % w for w in widths)
    return [fmt.format(*head), fmt.format(*["-" * w for w in widths])] + [fmt.format(*b) for b in body]


def summary_lines(rows):
    """The short table for the top-level README: scenario, peer, both
    medians, the ratio's spread, the target and whether it is met."""
    lines = ["| scenario | peer | ours median | peer median | ratio (min / median / max) | target | met? |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        if "error" in r or "skipped" in r:
            continue
        sign = "≤" if r["better"] == "lower" else "≥"
        name = f"{r['scenario']}, {r['size']:,}, {threads_label(r)}"
        cells = [name, r["peer_name"], fmt_value(r["ours"], r["unit"]), fmt_value(r["peer"], r["unit"]),
                 fmt_ratio(r), f"{sign} {r['target']}×", "yes" if r["met"] else "no"]
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="tiny sizes, for the test suite")
    ap.add_argument("--only", default="", help="comma-separated scenarios: " + ", ".join(PLAN))
    ap.add_argument("--scale", action="store_true",
                    help="only the scale rows: one-thread traversal and hybrid search at " +
                    ", ".join(f"{s:,}" for s in SCALE) + " nodes")
    ap.add_argument("--max-size", type=int, default=0, help="skip sizes above this (full run only)")
    ap.add_argument("--reps", type=int, default=0, help=f"repetitions (default per scenario, at least {MIN_REPS})")
    ap.add_argument("--out", default=None, help="directory for results.json and results.md "
                    "(default: bench/ for a full run, none for --quick)")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds per scenario run")
    args = ap.parse_args()

    names = [s for s in args.only.split(",") if s] or (["vector", "hybrid"] if args.scale else list(PLAN))
    unknown = [s for s in names if s not in PLAN]
    if unknown:
        ap.error("unknown scenario: " + ", ".join(unknown))
    if args.reps and args.reps < MIN_REPS:
        ap.error(f"--reps must be at least {MIN_REPS}: a min / median / max of fewer says little")
    out_dir = args.out if args.out is not None else (None if args.quick else HERE)

    table, series, runs = [], [], []
    for name in names:
        plan = PLAN[name]
        sizes, table_size, reps = plan["sizes"], plan["table"], plan["reps"]
        if args.quick:
            sizes, table_size, reps = plan["quick"], plan["quick"][-1], MIN_REPS
        elif args.max_size:
            kept = [s for s in sizes if s <= args.max_size] or [min(sizes)]
            if table_size not in kept:
                table_size = kept[-1]
            sizes = kept
        reps = args.reps or reps
        for n in sizes:
            # the million-node search graphs take minutes to build; the
            # minimum of repetitions keeps the full run within about 20 minutes
            r = MIN_REPS if plan["scenario"] in ("vector", "hybrid") and n >= 1_000_000 and not args.reps else reps
            print(f"[bench] {name} N={n:,} threads={plan['threads']} reps={r} ...", file=sys.stderr, flush=True)
            result = run_one(plan, n, r, args.quick, args.timeout)
            runs.append({"scenario": name, "size": n, "seconds": result.get("seconds"),
                         "threads": result.get("threads")})
            series.extend(result["series"])
            if n == table_size or any("error" in x for x in result["rows"]):
                table.extend(result["rows"])

    command = "python3 bench/run.py" + (" " + " ".join(sys.argv[1:]) if sys.argv[1:] else "")
    print("\n".join(table_lines(table, markdown=False)))
    failed = [r for r in table if "error" in r or ("same" in r and not r["same"])]
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        load = os.getloadavg()
        doc = {
            "command": command,
            "quick": args.quick,
            "machine": {
                **machine_kind(),
                "python": platform.python_version(),
                "platform": platform.platform(),
                "cpus": os.cpu_count(),
                "load_average_at_end": load,
            },
            "rows": table,
            "series": series,
            "runs": runs,
        }
        with open(os.path.join(out_dir, "results.json"), "w") as f:
            json.dump(doc, f, indent=1)
        with open(os.path.join(out_dir, "results.md"), "w") as f:
            kind = doc["machine"]
            f.write(f"Machine: {kind['cpu_model']}; vector extensions {', '.join(kind['vector_extensions']) or 'none'}; "
                    f"embedding kernel {kind['vector_kernel']}.\n\n")
            f.write(f"Command: `{command}`; {os.cpu_count()} CPUs, load average at the end "
                    f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1 / 5 / 15 min).\n\n")
            f.write("\n".join(table_lines(table, markdown=True)) + "\n\n")
            f.write("Summary:\n\n" + "\n".join(summary_lines(table)) + "\n")
    if failed:
        print(f"\n{len(failed)} scenario(s) failed or gave different results", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
