"""A writer for the crash tests: opens a memory directory at the "sync" level
and makes change after change, of every kind, printing "try N" before the
change numbered N and "ack N" once the call has returned, so that the parent
(which kills it at random moments) knows what was acknowledged.

    python journal_crash_child.py DIRECTORY FIRST [CHECKPOINT_EVERY]

The change numbered N is a function of N alone (`change_kind`), so the parent
can tell what any acknowledged number did. The program never ends by itself.
"""

import json
import math
import sys

import zelk_graph as z

KINDS = ("rule", "goal", "log", "insight", "deliver", "delete_rule", "authorize", "revoke", "identity", "knowledge")
FAR_FUTURE = 4_102_444_800_000  # 2100, in milliseconds


def change_kind(n):
    return KINDS[n % len(KINDS)]


def embedding(n):
    return [math.sin(n * 0.37 + j) for j in range(768)]


def make_change(store, n):
    kind = change_kind(n)
    if kind == "rule":
        store.insert_rule("w", "d", f"rule-{n}")
    elif kind == "goal":
        store.store_project_goal("d", "w", f"goal-{n}")
    elif kind == "log":
        store.insert_episodic_log("w", "d", json.dumps({"n": n}), embedding(n))
    elif kind == "insight":
        store.insert_proactive_insight("w", "d", json.dumps({"text": f"insight-{n}", "delivered": False}))
    elif kind == "deliver":
        store.fetch_undelivered_insights("d")
    elif kind == "delete_rule":
        rules = {r["rule"]: r["key"] for r in json.loads(store.fetch_rules("w", "d"))["rules"]}
        key = rules.get(f"rule-{n - 5}")
        if key:
            store.delete_rule(key)
    elif kind == "authorize":
        store.authorize_email(f"e{n}@example.org")
    elif kind == "revoke":
        store.revoke_authorized_email(f"e{n - 1}@example.org")
    elif kind == "identity":
        store.upsert_core_identity("d", json.dumps({"v": n}))
    elif kind == "knowledge":
        store.insert_external_knowledge("w", "d", f"q-{n}", json.dumps({"n": n}), FAR_FUTURE)


def main():
    directory, first = sys.argv[1], int(sys.argv[2])
    every = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    store = z._Store(directory, durability="sync")
    print("open", flush=True)
    n = first
    while True:
        print(f"try {n}", flush=True)
        make_change(store, n)
        print(f"ack {n}", flush=True)
        if every and n % every == every - 1:
            print(f"checkpoint {n}", flush=True)
            store.checkpoint()
        n += 1


if __name__ == "__main__":
    main()
