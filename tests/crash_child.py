"""Child process of the crash-consistency test.

Run in the snapshot directory as `python crash_child.py SEED` (or `init`).
On start it restores the graph twice and reports what it found: first from a
copy of the JSON snapshot alone (the fallback path), then from both files (the
binary path). Then it grows the graph with records of many kinds and
snapshots it, over and over, until it is killed. Before each snapshot it
prints the digest of the state it is about to save (PENDING) and after the
snapshot returned the same digest again (DONE).
"""

import hashlib
import json
import os
import random
import shutil
import sys

import zelk_graph as z

TYPES = ["Rule", "TrustedSource", "DeveloperAccount", "AuthorizedEmail", "KnowledgeItem", "CoreIdentity",
         "DeploymentMarker", "ExternalKnowledge", "ProjectGoal", "UserPsychProfile", "LaborRegistry"]
MAX_NODES = 240


def canonical(text):
    doc = json.loads(text)
    for node in doc["nodes"]:
        for k, v in node.items():
            if isinstance(v, list):
                node[k] = sorted(v)
    return json.dumps(doc, sort_keys=True)


def digest():
    h = hashlib.sha256()
    h.update(z.fetch_graph_metrics().encode())
    for t in TYPES:
        h.update(canonical(z.fetch_nodes_by_type(t)).encode())
    for ws in ("ws-a", "ws-b"):
        h.update(z.fetch_episodic_logs(ws, 10**9).encode())
    h.update(z.fetch_all_knowledge_items("any").encode())
    return h.hexdigest()[:24]


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def grow(rng, n):
    ws = rng.choice(["ws-a", "ws-b", None])
    dev = f"dev{rng.randrange(5)}"
    emb = [rng.uniform(-1, 1) for _ in range(768)] if rng.random() < 0.3 else None
    kind = rng.randrange(11)
    if kind == 0:
        z.insert_rule(ws, dev, f"rule {n} \"quoted\" \u00e9")
    elif kind == 1:
        z.store_curated_source("TrustedSource", f"site{n}.example.org", "docs\n")
    elif kind == 2:
        z.provision_api_key(f"uid{n % 7}", "team", f"hash-{n}-0123456789", f"device{n}", "laptop")
    elif kind == 3:
        z.authorize_email(f"user{n}@example.org")
    elif kind == 4:
        z.insert_episodic_log(ws or "ws-a", dev, json.dumps({"n": n, "x": [1.5, None, "s"]}), emb)
    elif kind == 5:
        z.insert_node_with_edges("KnowledgeItem", f"note {n}", ws, emb)
    elif kind == 6:
        z.upsert_core_identity(dev, json.dumps({"v": rng.randrange(3)}))
    elif kind == 7:
        z.store_deployment_marker(f"uuid-{n}")
    elif kind == 8:
        z.insert_external_knowledge(ws, dev, f"q{n}", "[1,2]", 2**62)
    elif kind == 9:
        z.store_project_goal(dev, ws, f"goal {n}")
        z.update_psych_profile(dev, json.dumps({"mood": rng.randrange(3)}))
    else:
        z.query_graph(json.dumps({"action": "SCHEDULE_LABOR", "payload": {"n": n}}))
    if json.loads(z.fetch_graph_metrics())["total_nodes"] > MAX_NODES:
        # Keep the graph bounded: forget a few records of a random kind.
        nodes = json.loads(z.fetch_nodes_by_type(rng.choice(TYPES)))["nodes"]
        for node in rng.sample(nodes, min(len(nodes), 8)):
            z.delete_node(node["node_key"])
        if rng.random() < 0.3:
            z.revoke_developer_account(f"uid{rng.randrange(7)}")


def main():
    if sys.argv[1] == "init":
        d = digest()
        z.snapshot_arena()
        say("DONE", d)
        return
    rng = random.Random(int(sys.argv[1]))
    os.makedirs("json-only", exist_ok=True)
    shutil.copyfile(".zelk_arena.json", "json-only/.zelk_arena.json")
    os.chdir("json-only")
    msg = json.loads(z.load_arena())["msg"]
    say("JSON", digest(), msg.replace(" ", "_"))
    os.chdir("..")
    msg = json.loads(z.load_arena())["msg"]
    say("LOADED", digest(), msg.replace(" ", "_"))
    n = int(json.loads(z.fetch_graph_metrics())["total_nodes"]) * 1000 + rng.randrange(1000)
    while True:
        for _ in range(rng.randrange(1, 6)):
            n += 1
            grow(rng, n)
        d = digest()
        say("PENDING", d)
        z.snapshot_arena()
        say("DONE", d)


if __name__ == "__main__":
    main()
