"""The benchmark in its quick mode, so its code keeps working as the module
changes. Nothing here looks at timings: only that every scenario ran, that
both sides of each comparison returned the same results, that the figures a
row reports are the ones its repetitions measured, and that one-thread rows
really ran on one thread."""

import json
import os
import statistics
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytest.importorskip("faiss")
pytest.importorskip("bm25s")
pytest.importorskip("orjson")
pytest.importorskip("threadpoolctl")


@pytest.fixture(scope="module")
def quick_results(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    proc = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick", "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    with open(out / "results.json") as f:
        doc = json.load(f)
    return proc, doc, (out / "results.md").read_text(), out


def measured(doc):
    return [r for r in doc["rows"] if "skipped" not in r and "error" not in r]


def test_quick_run_succeeds_and_writes_both_tables(quick_results):
    proc, doc, markdown, _ = quick_results
    assert proc.returncode == 0, proc.stderr
    assert doc["quick"] is True
    # the machine the figures came from, then the command
    machine, command = markdown.split("\n\n", 2)[:2]
    assert machine.startswith("Machine: ") and doc["machine"]["cpu_model"] in machine
    assert doc["machine"]["vector_kernel"] in ("avx512", "avx2", "scalar")
    assert command.startswith("Command: `python3 bench/run.py --quick")
    # every table row is in the full table and in the short summary
    full, summary = markdown.split("Summary:")
    for r in measured(doc):
        assert r["scenario"] in full
        assert f"| {r['scenario']}, {r['size']:,}, " in summary


def test_every_scenario_reports_without_error(quick_results):
    _, doc, _, _ = quick_results
    errors = [r for r in doc["rows"] if "error" in r]
    assert errors == []
    # every scenario appears, and is measured: the run skips a row only when
    # the module lacks a function it calls
    skipped = [(r["scenario"], r["skipped"]) for r in doc["rows"] if "skipped" in r]
    assert skipped == []
    names = {r["scenario"].split(":")[0] for r in doc["rows"]}
    for expected in ("vector scan", "hybrid search", "lexical indexing", "look-up", "snapshots", "boundary", "memory"):
        assert any(n.startswith(expected) for n in names), expected


def test_both_sides_return_the_same_results(quick_results):
    _, doc, _, _ = quick_results
    rows = measured(doc)
    assert len(rows) >= 10
    differing = [r["scenario"] for r in rows if not r["same"]]
    assert differing == []


def test_rows_report_the_spread_of_their_repetitions(quick_results):
    _, doc, _, _ = quick_results
    for r in measured(doc):
        ours, peer = r["ours_samples"], r["peer_samples"]
        assert r["reps"] == len(ours) == len(peer) >= 5, r["scenario"]
        assert all(v > 0 for v in ours + peer), r["scenario"]
        for side, samples in (("ours", ours), ("peer", peer)):
            assert (r[side + "_min"], r[side], r[side + "_max"]) == (
                min(samples), statistics.median(samples), max(samples)), (r["scenario"], side)
        assert r["ratio"] == pytest.approx(r["ours"] / r["peer"])
        paired = [a / b for a, b in zip(ours, peer)]
        assert (r["ratio_min"], r["ratio_max"]) == pytest.approx((min(paired), max(paired)))
        # with an odd number of repetitions the ratio of the medians lies
        # within the per-repetition ratios
        assert r["ratio_min"] <= r["ratio"] * (1 + 1e-12) and r["ratio"] <= r["ratio_max"] * (1 + 1e-12)


def test_one_thread_rows_ran_pinned_and_the_all_core_row_did_not(quick_results):
    _, doc, _, _ = quick_results
    modes = set()
    for run in doc["runs"]:
        t = run["threads"]
        modes.add(t["mode"])
        assert t["pools"], run  # numpy's BLAS at least is always found
        if t["mode"] == "1":
            assert t["ZELK_THREADS"] == "1", run
            assert all(p["threads"] == 1 for p in t["pools"]), run
        else:
            assert t["ZELK_THREADS"] is None, run
            if (os.cpu_count() or 1) > 1:
                assert max(p["threads"] for p in t["pools"]) > 1, run
    assert modes == {"1", "all"}
    hybrid = [r for r in measured(doc) if r["scenario"].startswith("hybrid search")]
    assert sorted(r["threads"] for r in hybrid) == ["1", "all"]


def test_timing_alternates_ours_with_the_peers():
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    try:
        import scenarios
    finally:
        sys.path.pop(0)
    calls = []
    times = scenarios.alternating_times(
        [lambda: calls.append("ours"), lambda: calls.append("peer"), lambda: calls.append("copy")], 5,
        after=[None, lambda: calls.append("tidy"), None])
    assert calls == ["ours", "peer", "tidy", "copy"] * 6  # one untimed warm-up round, then 5
    assert [len(t) for t in times] == [5, 5, 5]


def test_scale_series(quick_results):
    _, doc, _, _ = quick_results
    points = {}
    for p in doc["series"]:
        points.setdefault(p["function"], {})[p["size"]] = p
    for name in ("semantic_subgraph_traversal", "hybrid_search", "fetch_rules", "fetch_project_goals",
                 "fetch_core_identity", "check_deployment_marker", "validate_developer_token", "is_email_authorized"):
        assert len(points.get(name, ())) == 2, name
        for p in points[name].values():
            assert p["ours_min"] <= p["ours"] <= p["ours_max"] and p["peer_min"] <= p["peer"] <= p["peer_max"]


def test_plots_of_the_quick_run(quick_results):
    # bench/plot.py draws with matplotlib, which only the plots need.
    pytest.importorskip("matplotlib")
    _, _, _, out = quick_results
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "plot.py"), str(out / "results.json"),
                           str(out)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    for name in ("latency.png", "ratios.png"):
        with open(out / name, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", name
