"""Hostile input for every function and parameter, and damaged snapshot
files: each is refused with its specified error, or stored and skipped
quietly where that is what is specified, and a refusal leaves the graph as it
was (the binary snapshot before and after are the same bytes)."""

import json
import os
import textwrap
from pathlib import Path

import pytest

from signatures import NAMES

HERE = Path(__file__).resolve().parent
SANITIZED = os.environ.get("ZELK_SANITIZED") == "1"
PRELUDE = f"sys.path.insert(0, {str(HERE)!r})\n"


@pytest.mark.parametrize("name", NAMES)
def test_every_parameter_refuses_bad_input_and_keeps_the_graph(fresh, name):
    out = fresh(PRELUDE + f"import bad_input\nbad_input.run({name!r})\n", timeout=600)
    report = out.json_lines()[-1]
    assert report["failures"] == [], "\n".join(report["failures"])
    assert report["refused"] > 0


def test_deeply_nested_json_is_stored_and_skipped_quietly(fresh):
    # One stored document nested a million levels deep beside a normal one:
    # the listings that parse stored JSON leave the deep one out without a
    # word; those that hand the text back hand it back as text.
    out = fresh(PRELUDE + textwrap.dedent("""
        from bad_input import DEEP, strict_json
        w, d = "w", "d"
        z.insert_episodic_log(w, d, DEEP); z.insert_episodic_log(w, d, '{"ok":1}')
        z.insert_proactive_insight(w, d, '{"delivered":false,"text":%s}' % DEEP)
        z.insert_proactive_insight(w, d, '{"delivered":false,"text":"ok"}')
        z.insert_external_knowledge(w, d, "q", DEEP, 2**62); z.insert_external_knowledge(w, d, "q", "[1]", 2**62)
        z.insert_research_metric(w, d, DEEP); z.insert_research_metric(w, d, '{"m":2}')
        z.upsert_core_identity(d, DEEP)
        z.update_psych_profile(d, DEEP)
        z.insert_node_with_edges("KnowledgeItem", DEEP, w, [1.0] * 768)
        rows = {
            "logs": strict_json(z.fetch_episodic_logs(w, 10))["logs"],
            "logs_global": strict_json(z.fetch_episodic_logs_global(d, 10))["logs"],
            "insights": strict_json(z.fetch_undelivered_insights(d))["insights"],
            "knowledge": strict_json(z.fetch_external_knowledge(d, "q"))["knowledge"],
            "all_knowledge": [k["result"] for k in strict_json(z.fetch_all_external_knowledge(d))["knowledge"]],
            "metrics": strict_json(z.fetch_research_metrics(d))["metrics"],
            "identity_is_text": strict_json(z.fetch_core_identity(d))["identity_payload"] == DEEP,
            "profile_is_text": strict_json(z.fetch_psych_profile(d))["profile"] == DEEP,
            "items_is_text": strict_json(z.fetch_all_knowledge_items(d))["items"][0]["payload"] == DEEP,
        }
        traversal = strict_json(z.semantic_subgraph_traversal([1.0] * 768, 1, w))["context"]
        rows["traversal_is_text"] = json.loads(traversal.split(": ", 1)[1])[0]["insight"] == DEEP
        print(json.dumps(rows))
    """), timeout=600)
    rows = out.json_lines()[-1]
    assert [log["payload"] for log in rows["logs"]] == [{"ok": 1}]
    assert [log["payload"] for log in rows["logs_global"]] == [{"ok": 1}]
    assert rows["insights"] == ["ok"]
    assert rows["knowledge"] == [[1]]
    assert rows["all_knowledge"] == [[1]]
    assert rows["metrics"] == [{"m": 2}]
    assert rows["identity_is_text"] and rows["profile_is_text"] and rows["items_is_text"]
    assert rows["traversal_is_text"]


def test_nul_bytes_are_kept_byte_for_byte(fresh):
    out = fresh(PRELUDE + textwrap.dedent("""
        t = "a\\x00b\\x00"
        key = json.loads(z.insert_rule(None, t, t))["node_key"]
        rule = json.loads(z.fetch_rules(None, t))["rules"]
        z.store_deployment_marker(t)
        z.upsert_core_identity(t, t)
        z.authorize_email(t)
        print(json.dumps([rule == [{"key": key, "rule": t, "workspace_id": None}],
                          z.check_deployment_marker(t), z.check_deployment_marker("a"),
                          json.loads(z.fetch_core_identity(t))["identity_payload"] == t,
                          z.is_email_authorized(t), z.is_email_authorized("a\\x00b")]))
    """))
    assert out.json_lines()[-1] == [True, True, False, True, True, False]


@pytest.mark.skipif(SANITIZED, reason="64 MiB texts through the sanitizer's allocator take minutes")
def test_64_mib_strings(fresh):
    # A few representative calls; the point is that size alone is no fault.
    out = fresh(PRELUDE + textwrap.dedent("""
        from bad_input import snapshot_bytes
        from calls import GATE_PREFIX
        big = "x" * (64 << 20)
        z.insert_rule(None, "d", "small")
        before = snapshot_bytes()
        results = []
        for call in (lambda: z.query_graph(big), lambda: z.query_graph("[" * (64 << 20)),
                     lambda: z.validate_developer_token(big)):
            try:
                call()
                results.append("returned")
            except ValueError as e:
                results.append(str(e)[:60])
        results.append(json.loads(z.delete_node(big))["msg"])
        results.append(json.loads(z.delete_rule(big))["msg"])
        results.append(z.check_deployment_marker(big))
        results.append(snapshot_bytes() == before)
        key = json.loads(z.insert_rule(None, "d", big))["node_key"]
        rules = json.loads(z.fetch_rules(None, "d"))["rules"]
        results.append([len(r["rule"]) for r in rules])
        results.append(json.loads(z.delete_rule(key))["msg"])
        z.insert_episodic_log("w", "d", '"' + big + '"')
        results.append(len(json.loads(z.fetch_episodic_logs("w"))["logs"][0]["payload"]))
        print(json.dumps(results))
    """), timeout=600)
    r = out.json_lines()[-1]
    assert r[0].startswith("Prompt Injection Blocked: Invalid Machine-Readable Query - ")
    assert r[1].startswith("Prompt Injection Blocked: Invalid Machine-Readable Query - ")
    assert r[2] == "Token hash not found in Graph DB."
    assert r[3:6] == ["Node not found", "Rule not found", False]
    assert r[6] is True
    assert r[7] == [5, 64 << 20]
    assert r[8] == "Rule deleted"
    assert r[9] == 64 << 20


def test_damaged_snapshot_files_are_refused_and_change_nothing(fresh):
    out = fresh(PRELUDE + "import bad_input\nbad_input.run_snapshot_damage()\n", timeout=900)
    report = out.json_lines()[-1]
    print("damaged snapshots:", report["counts"])
    assert report["failures"] == [], "\n".join(report["failures"][:40])
    assert report["counts"]["refused"] > 100
