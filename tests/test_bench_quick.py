"""The benchmark in its quick mode, so its code keeps working as the module
changes. Nothing here looks at timings: only that every scenario ran and that
both sides of each comparison returned the same results."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytest.importorskip("faiss")
pytest.importorskip("bm25s")
pytest.importorskip("orjson")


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
    return proc, doc, (out / "results.md").read_text()


def test_quick_run_succeeds_and_writes_both_tables(quick_results):
    proc, doc, markdown = quick_results
    assert proc.returncode == 0, proc.stderr
    assert doc["quick"] is True
    assert markdown.startswith("Command: `python3 bench/run.py --quick")
    # every table row is in the markdown table too
    for r in doc["rows"]:
        assert r["scenario"] in markdown


def test_every_scenario_reports_without_error(quick_results):
    _, doc, _ = quick_results
    errors = [r for r in doc["rows"] if "error" in r]
    assert errors == []
    # every scenario appears, measured or (while a function is not built yet) skipped
    names = {r["scenario"].split(":")[0] for r in doc["rows"]}
    for expected in ("vector scan", "hybrid search", "lexical indexing", "look-up", "snapshots", "boundary", "memory"):
        assert any(n.startswith(expected) for n in names), expected


def test_both_sides_return_the_same_results(quick_results):
    _, doc, _ = quick_results
    measured = [r for r in doc["rows"] if "skipped" not in r]
    assert len(measured) >= 10
    differing = [r["scenario"] for r in measured if not r["same"]]
    assert differing == []
    for r in measured:
        assert r["ours"] > 0 and r["peer"] > 0
        assert r["ratio"] == pytest.approx(r["ours"] / r["peer"])


def test_plot_series_cover_lookups_at_two_sizes(quick_results):
    _, doc, _ = quick_results
    sizes = {}
    for p in doc["series"]:
        sizes.setdefault(p["function"], set()).add(p["size"])
    for name in ("fetch_rules", "fetch_project_goals", "fetch_core_identity", "check_deployment_marker",
                 "validate_developer_token", "is_email_authorized"):
        assert len(sizes.get(name, ())) == 2, name
