"""A writer killed at random moments loses nothing it was told was written.

A child process makes changes of every kind at the "sync" level (rules,
goals, logs with embeddings, insights and their delivery, knowledge with an
expiry, registry writes and revokes, removals, identity updates), with
checkpoints among them, and says which calls returned. The test kills it with
SIGKILL at a random moment, reopens the directory, and compares what it finds
with a model of the calls: every acknowledged change is there, and the one
call under way when the kill came is there whole or not at all.

ZELK_CRASH_ROUNDS sets the number of kills (a few dozen by default; the slow
tier runs a few hundred).
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import zelk_graph as z

sys.path.insert(0, os.path.dirname(__file__))
from journal_crash_child import change_kind  # noqa: E402

CHILD = os.path.join(os.path.dirname(__file__), "journal_crash_child.py")
ROUNDS = int(os.environ.get("ZELK_CRASH_ROUNDS", "30"))


def model(last):
    """What the changes numbered 0..last leave behind."""
    rules, goals, logs, insights, emails, knowledge = set(), set(), set(), {}, set(), set()
    identity = None
    for n in range(last + 1):
        kind = change_kind(n)
        if kind == "rule":
            rules.add(f"rule-{n}")
        elif kind == "goal":
            goals.add(f"goal-{n}")
        elif kind == "log":
            logs.add(n)
        elif kind == "insight":
            insights[f"insight-{n}"] = False
        elif kind == "deliver":
            insights = {text: True for text in insights}
        elif kind == "delete_rule":
            rules.discard(f"rule-{n - 5}")
        elif kind == "authorize":
            emails.add(f"e{n}@example.org")
        elif kind == "revoke":
            emails.discard(f"e{n - 1}@example.org")
        elif kind == "identity":
            identity = n
        elif kind == "knowledge":
            knowledge.add(f"q-{n}")
    return {"rules": rules, "goals": goals, "logs": logs, "insights": insights, "emails": emails,
            "identity": identity, "knowledge": knowledge}


def observed(directory):
    """The same facts, read from the reopened directory."""
    store = z._Store(directory, durability="sync")
    try:
        rules = {r["rule"] for r in json.loads(store.fetch_rules("w", "d"))["rules"]}
        goals = set(re.findall(r"goal-\d+", store.fetch_project_goals("d", "w")))
        logs = {int(n) for n in re.findall(r'"n":(\d+)', store.fetch_episodic_logs("w", 10 ** 9))}
        insights = {}
        for node in json.loads(store.fetch_nodes_by_type("ProactiveInsight"))["nodes"]:
            values = node["insight_json"] if isinstance(node["insight_json"], list) else [node["insight_json"]]
            text = json.loads(values[0])["text"]
            insights[text] = any(json.loads(v).get("delivered") is True for v in values)
        emails = set(json.loads(store.get_roster())["authorized_emails"])
        payload = json.loads(store.fetch_core_identity("d"))["identity_payload"]
        identity = json.loads(payload)["v"] if payload else None
        knowledge = {k["query"] for k in json.loads(store.fetch_all_external_knowledge("d"))["knowledge"]}
        recovery = json.loads(store._recovery())
    finally:
        store.close()
    facts = {"rules": rules, "goals": goals, "logs": logs, "insights": insights, "emails": emails,
             "identity": identity, "knowledge": knowledge}
    return facts, recovery


def run_and_kill(directory, first, rng):
    """Starts the writer at change `first`, kills it after a random while, and
    returns the last acknowledged change and whether one was under way."""
    with tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen([sys.executable, CHILD, directory, str(first), "23"],
                                stdout=subprocess.PIPE, stderr=err, text=True)
        try:
            opened = proc.stdout.readline().strip()
            if opened == "open":
                time.sleep(rng.uniform(0.0, 0.25))
            proc.send_signal(signal.SIGKILL)
            # Read through the same buffered reader the first line came from.
            out = opened + "\n" + proc.stdout.read()
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err.seek(0)
        assert opened == "open" and proc.returncode == -signal.SIGKILL, err.read()
    tried = [int(m) for m in re.findall(r"^try (\d+)$", out, re.M)]
    acked = [int(m) for m in re.findall(r"^ack (\d+)$", out, re.M)]
    last_ack = acked[-1] if acked else first - 1
    under_way = bool(tried) and tried[-1] > last_ack
    return last_ack, under_way, out.count("checkpoint")


def test_acknowledged_changes_survive_kills_at_random_moments(tmp_path):
    directory = str(tmp_path / "memory")
    rng = random.Random(20261213)
    done = -1  # the last change known to be in the directory
    checkpoints = 0
    for _ in range(ROUNDS):
        last_ack, under_way, cps = run_and_kill(directory, done + 1, rng)
        checkpoints += cps
        facts, _recovery = observed(directory)
        if facts == model(last_ack):
            done = last_ack
        else:
            # The call under way when the kill came: whole, or not at all.
            assert under_way and facts == model(last_ack + 1), (last_ack, under_way)
            done = last_ack + 1
    assert done > ROUNDS  # the writer got somewhere
    assert checkpoints > 0  # and kills came around checkpoints too
