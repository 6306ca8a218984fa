"""A key text names one record, ever: a slot whose version would wrap around
is retired instead of reused, in memory and across snapshots."""

from snapshot_edit import with_helpers

LAST_VERSION = 2**32 - 1


def test_a_slot_at_the_last_version_is_retired_for_good(fresh):
    out = fresh(with_helpers(f"""
        z.insert_rule(None, "d", "old")
        arena = snapshot()
        arena["nodes"][1]["version"] = {LAST_VERSION}
        arena["nodes"].append({{"value": None, "version": 0}})  # a slot retired earlier
        load(arena)
        old = json.loads(z.fetch_rules(None, "d"))["rules"][0]["key"]
        print(old)
        print(json.loads(z.delete_rule(old))["msg"])
        new = json.loads(z.insert_rule(None, "d", "new"))["node_key"]
        print(new)
        print(json.loads(z.delete_node(old))["msg"], json.loads(z.delete_rule(old))["msg"])
        saved = snapshot()
        print(saved["nodes"][1], saved["nodes"][2])
        print(z.load_arena())
        print(json.loads(z.insert_rule(None, "d", "newer"))["node_key"])
        print([r["key"] for r in json.loads(z.fetch_rules(None, "d"))["rules"]])
    """))
    assert out.stdout.splitlines() == [
        f"NodeKey(1v{LAST_VERSION})",
        "Rule deleted",
        "NodeKey(3v1)",
        "Node not found Rule not found",
        "{'value': None, 'version': 0} {'value': None, 'version': 0}",
        '{"msg":"Arena loaded from binary disk","status":"success"}',
        "NodeKey(4v1)",
        "['NodeKey(3v1)', 'NodeKey(4v1)']",
    ]
