"""The examples run as a newcomer would run them, and say what the README says."""

import json
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, cwd):
    proc = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=cwd, capture_output=True, text=True, timeout=300)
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
                      "traversal (raw dot products): Retrieved"):
            assert label in section
        assert "(nothing above the 0.1 threshold)" not in section
    timeout_query = sections[0]
    lexical = timeout_query.split("lexical (alpha 0):")[1].split("semantic")[0]
    assert "payment gateway times out" in lexical.splitlines()[1]
