"""The examples run as a newcomer would run them, and say what the README says."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def run_example(name, cwd, *args):
    env = dict(os.environ)
    spec = importlib.util.find_spec("zelk")
    if spec is None or str(spec.origin).startswith(str(ROOT / "python")):  # not installed: the source tree
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_quickstart(tmp_path):
    out = run_example("quickstart.py", tmp_path)
    assert 'insights (first fetch): {"insights": ["The refund tests are green again."]' in out
    assert 'insights (second fetch): {"insights": []' in out
    assert '"editor\\": \\"helix\\"' in out  # the identity written last
    assert "validate after revoke: Token hash not found in Graph DB." in out
    assert "Refunds are retried three times with backoff." in out.split("search by meaning:")[1].split("\n")[0]
    # the logged event is found by hybrid search, and counted
    found = json.loads(out.split("search the logs: ")[1].split("\n")[0])["items"]
    assert [i["payload"] for i in found] == ['{"tool": "pytest", "result": "3 failed"}']
    assert '"episodic_logs": 2' in out.split("metrics: ")[1].split("\n")[0]


def test_restore_after_restart(tmp_path):
    out = run_example("restore_after_restart.py", tmp_path)
    assert "fresh process: " + '{"episodic_logs":0,"knowledge_items":0,"status":"success","total_edges":0,"total_nodes":0}' in out
    assert '{"msg":"Arena loaded from binary disk","status":"success"}' in out
    first = out.split("first session: ")[1].split("\n")[0]
    assert "restored: " + first in out
    assert "ada authorized: True" in out
    assert "search: Retrieved 1 semantic insights" in out


def test_retrieval_side_by_side(tmp_path):
    out = run_example("retrieval.py", tmp_path)
    assert list(tmp_path.iterdir()) == []  # searches what it wrote, with no snapshot in between
    sections = out.split("query: ")[1:]
    assert len(sections) == 3
    for section in sections:  # every query answered three ways, next to the traversal
        for label in ("lexical (alpha 0):", "semantic (alpha 1):", "hybrid (alpha 0.5):",
                      "traversal (raw dot products): "):
            assert label in section
        assert "(nothing above the 0.1 threshold)" not in section
        for ranking in section.split(":\n")[1:]:  # each ranking is cut to the best three
            rows = [r for r in ranking.splitlines() if r.startswith("    ")]
            assert 1 <= len(rows) <= 3
    timeout_query = sections[0]
    lexical = timeout_query.split("lexical (alpha 0):")[1].split("semantic")[0]
    assert "payment gateway times out" in lexical.splitlines()[1]


def test_companion_quickstart(tmp_path):
    memory = tmp_path / "memory"
    out = run_example("companion_quickstart.py", tmp_path, str(memory))
    assert "records at start: 0" in out
    assert "rule NodeKey(3v1): Never commit secrets. (workspace: GLOBAL)" in out
    assert "identity: {'name': 'Ada', 'editor': 'helix'}" in out  # the document written last
    first_hit = out.split("search: ")[1].split("\n")[0]
    assert first_hit.endswith('{"tool":"pytest","result":"3 failed"}')
    assert "nearest note: Refunds are retried three times with backoff." in out
    assert "insights (first): ['The refund tests are green again.']\ninsights (second): []" in out
    assert "cached: [{'answer': 'tenacity'}]" in out
    assert "token owner: TokenOwner(developer='uid-ada', team='payments')\nafter revoke: None" in out
    assert sorted(p.name for p in memory.iterdir()) == [".zelk_arena.bin", ".zelk_arena.json", ".zelk_journal.2",
                                                        ".zelk_lock", ".zelk_manifest"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["memory"]  # nothing in the working directory
    # a second run starts from what the first one saved
    again = run_example("companion_quickstart.py", tmp_path, str(memory))
    ends = out.split("records at end: ")[1].split("\n")[0]
    assert f"records at start: {ends}" in again


def test_companion_restore(tmp_path):
    out = run_example("companion_restore.py", tmp_path)
    assert "first session starts with: Metrics(total_nodes=0," in out
    first = out.split("first session: ")[1].split("\n")[0]
    assert "restored: " + first in out
    goal = out.split("goal key: ")[1].split("\n")[0]
    assert f"goals: [('{goal}', 'Ship the refund flow by Friday.')]" in out  # the same key after the restart
    assert "identity: {'name': 'Ada', 'editor': 'vim'}" in out
    assert "ada authorized: True" in out
    assert "search: ['The refund service retries failed payouts three times.'" in out
    assert "files in the memory's directory: ['.zelk_arena.bin', '.zelk_arena.json', '.zelk_journal.2', " \
           "'.zelk_lock', '.zelk_manifest']" in out
    assert "files where the sessions ran: []" in out
    assert list(tmp_path.iterdir()) == []
