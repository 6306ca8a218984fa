"""Several Python threads calling a random mix of every exported function,
until each function has been called a given number of times (or a time
limit passes, which the test counts as a failure).

Run by test_threads.py in a fresh interpreter. Each thread has its own
developer, workspace and tag, so the records it keeps track of (rules, project
goals, device keys, e-mail authorizations) are touched by no other thread, and
it checks them against the graph as it goes and once more at the end.

`load_arena` replaces the whole graph with the last snapshot. So that it never
throws away a tracked record written after that snapshot, a thread loads only
right after its own `snapshot_arena`, and the pair runs while no tracked
change is under way (a test-side reader-writer gate; the module's own locks
are what is under test). Every other call runs without any test-side lock.

Every result and every exception text is scanned for token hashes.
"""

import faulthandler
import json
import random
import sys
import threading
import time
import traceback

import zelk_graph as z

from calls import (EMB, EMBEDDING_MSG, OPT_EMB, PARAMS, domain_errors, embedding, matches, none_reason, populate,
                   valid_kwargs, wrong_type_value)
from signatures import NAMES

SECRET_MARK = "TOKENHASH-"
NODE_TYPES = ["KnowledgeItem", "Rule", "DeveloperAccount", "AuthorizedEmail", "ProactiveInsight", "TrustedSource",
              "CoreIdentity", "LaborRegistry", "ExternalKnowledge", "UserPsychProfile"]


class Gate:
    """Many holders of the shared side, or one of the exclusive side."""

    def __init__(self):
        self.cond = threading.Condition()
        self.shared = 0
        self.exclusive = False

    def acquire_shared(self):
        with self.cond:
            while self.exclusive:
                self.cond.wait()
            self.shared += 1

    def release_shared(self):
        with self.cond:
            self.shared -= 1
            self.cond.notify_all()

    def acquire_exclusive(self):
        with self.cond:
            while self.exclusive or self.shared:
                self.cond.wait()
            self.exclusive = True

    def release_exclusive(self):
        with self.cond:
            self.exclusive = False
            self.cond.notify_all()


class Failure(Exception):
    pass


class Worker:
    def __init__(self, index, gate, names, seed):
        self.tag = f"th{index}"
        self.free_tag = f"free{index}"  # untracked calls keep to records of their own
        self.dev = f"d-{self.tag}"
        self.ws = f"ws-{self.tag}"
        self.gate = gate
        self.names = names
        self.rng = random.Random(seed)
        self.rules = set()
        self.goals = set()
        self.tokens = {}  # token hash -> device id, for keys not revoked
        self.revoked = []
        self.emails = {}  # address -> number of live authorizations
        self.counts = {}
        self.errors = []
        self.leaks = []
        self.n = 0
        self.done = False

    # Calls -----------------------------------------------------------------

    def scan(self, name, text):
        if SECRET_MARK in text:
            self.leaks.append(f"{name}: {text[:300]}")

    def call(self, name, kwargs, raises=None, message=None):
        """Calls `name`; the outcome must be a result, or exactly the expected
        exception."""
        self.counts[name] = self.counts.get(name, 0) + 1
        try:
            out = getattr(z, name)(**kwargs)
        except BaseException as e:  # PanicException derives from BaseException
            self.scan(name, str(e))
            if raises is None or not isinstance(e, raises) or (message and not matches(str(e), message)):
                raise Failure(f"{name}({self.short(kwargs)}) raised {type(e).__name__}: {e}\n"
                              f"{traceback.format_exc()}") from None
            return None
        if raises is not None:
            raise Failure(f"{name}({self.short(kwargs)}) returned {str(out)[:200]} instead of raising {raises}")
        if isinstance(out, str):
            self.scan(name, out)
        return out

    @staticmethod
    def short(kwargs):
        return ", ".join(f"{k}={str(v)[:40]!r}" for k, v in kwargs.items())

    def shared(self, fn):
        self.gate.acquire_shared()
        try:
            return fn()
        finally:
            self.gate.release_shared()

    # Tracked records ---------------------------------------------------------

    def rule_keys(self):
        out = json.loads(self.call("fetch_rules", {"workspace_id": "GLOBAL", "developer_id": self.dev}))
        return {r["key"] for r in out["rules"]}

    def goal_keys(self):
        out = json.loads(self.call("fetch_project_goals", {"developer_id": self.dev, "workspace_id": self.ws}))
        return {g["node_key"] for g in out["goals"]}

    def check_tracked(self):
        if self.rule_keys() != self.rules:
            raise Failure(f"{self.tag}: rules listed {sorted(self.rule_keys())}, kept {sorted(self.rules)}")
        if self.goal_keys() != self.goals:
            raise Failure(f"{self.tag}: goals listed {sorted(self.goal_keys())}, kept {sorted(self.goals)}")
        for token in self.tokens:
            out = json.loads(self.call("validate_developer_token", {"token_hash": token}))
            if out["developer_id"] != f"uid-{self.tag}":
                raise Failure(f"{self.tag}: token validated as {out}")
        for token in self.revoked[-5:]:
            self.call("validate_developer_token", {"token_hash": token}, ValueError,
                      "Token hash not found in Graph DB.")
        for address, live in self.emails.items():
            if self.call("is_email_authorized", {"email": address}) is not (live > 0):
                raise Failure(f"{self.tag}: {address} authorization is not {live > 0}")

    def tracked_step(self, name):
        rng = self.rng
        self.n += 1
        if name == "insert_rule":
            out = json.loads(self.call(name, {"workspace_id": rng.choice([self.ws, None, "GLOBAL"]),
                                              "developer_id": self.dev, "rule_text": f"rule {self.n}"}))
            self.rules.add(out["node_key"])
        elif name == "delete_rule":
            if self.rules and rng.random() < 0.7:
                key = rng.choice(sorted(self.rules))
                self.rules.discard(key)
                expect = "Rule deleted"
            else:
                key, expect = rng.choice(sorted(self.goals) or ["NodeKey(0v0)"]), "Rule not found"
            msg = json.loads(self.call(name, {"node_key_str": key}))["msg"]
            if msg != expect:
                raise Failure(f"delete_rule({key}) answered {msg!r}, expected {expect!r}")
        elif name == "store_project_goal":
            out = json.loads(self.call(name, {"developer_id": self.dev, "workspace_id": self.ws,
                                              "goal_text": f"goal {self.n}"}))
            self.goals.add(out["node_key"])
        elif name == "delete_node":
            if self.goals:
                key = rng.choice(sorted(self.goals))
                self.goals.discard(key)
                if json.loads(self.call(name, {"node_key_str": key}))["msg"] != "Node deleted":
                    raise Failure(f"delete_node({key}) did not find the goal")
        elif name == "provision_api_key":
            device = f"dev-{self.tag}-{self.n}"
            token = f"{SECRET_MARK}{self.tag}-{self.n}-abcdef"
            self.call(name, {"google_uid": f"uid-{self.tag}", "team_id": "team", "token_hash": token,
                             "device_id": device, "device_name": "box"})
            self.tokens[token] = device
        elif name == "revoke_device_key":
            if self.tokens:
                token = rng.choice(sorted(self.tokens))
                device = self.tokens.pop(token)
                self.revoked.append(token)
                if json.loads(self.call(name, {"device_id": device}))["removed_count"] != 1:
                    raise Failure(f"revoke_device_key({device}) did not remove exactly one key")
        elif name == "authorize_email":
            address = f"{self.tag}-{rng.randrange(4)}@example.org"
            self.call(name, {"email": address})
            self.emails[address] = self.emails.get(address, 0) + 1
        elif name == "revoke_authorized_email":
            address = f"{self.tag}-{rng.randrange(4)}@example.org"
            removed = json.loads(self.call(name, {"email": address}))["removed_count"]
            if removed != self.emails.get(address, 0):
                raise Failure(f"revoke_authorized_email({address}) removed {removed}")
            self.emails[address] = 0
        elif name in ("fetch_rules", "fetch_project_goals", "validate_developer_token"):
            self.check_tracked()

    TRACKED = {"insert_rule", "delete_rule", "store_project_goal", "delete_node", "provision_api_key",
               "revoke_device_key", "authorize_email", "revoke_authorized_email", "fetch_rules",
               "fetch_project_goals", "validate_developer_token"}

    # Untracked calls: valid, or deliberately refused ---------------------------

    def free_step(self, name):
        rng = self.rng
        kwargs = dict(valid_kwargs(name, self.free_tag))
        if name == "fetch_nodes_by_type":
            kwargs["node_type_query"] = rng.choice(NODE_TYPES)
        if name in ("insert_node_with_edges", "insert_episodic_log") and rng.random() < 0.7:
            kwargs["embedding"] = None  # keeps snapshots small
        if name == "query_graph" and rng.random() < 0.3:
            kwargs["json_query"] = '["SCHEDULE_LABOR", {"n": %d}]' % self.n
        roll = rng.random()
        refusals = [row for row in domain_errors(self.free_tag) if row[0] == name]
        params = PARAMS[name]
        if refusals and roll < 0.25:
            _, bad, exc, message = rng.choice(refusals)
            self.call(name, bad, exc, message)
        elif params and roll < 0.4:
            param, kind = rng.choice(params)
            value, reason = wrong_type_value(kind)
            kwargs[param] = value
            self.call(name, kwargs, TypeError, f"argument '{param}': {reason}")
        elif params and roll < 0.45 and none_reason(params[0][1]):
            param, kind = params[0]
            kwargs[param] = None
            self.call(name, kwargs, TypeError, f"argument '{param}': {none_reason(kind)}")
        elif params and roll < 0.5 and params[-1][1] in (EMB, OPT_EMB):
            kwargs[params[-1][0]] = embedding()[:100]
            self.call(name, kwargs, ValueError, EMBEDDING_MSG)
        else:
            self.call(name, kwargs)

    def snapshot_and_load(self):
        self.gate.acquire_exclusive()
        try:
            self.call("snapshot_arena", {})
            msg = json.loads(self.call("load_arena", {}))["msg"]
            if msg != "Arena loaded from binary disk":
                raise Failure(f"load_arena answered {msg!r}")
            self.check_tracked()
        finally:
            self.gate.release_exclusive()

    def step(self):
        name = self.rng.choice(self.names)
        if name == "load_arena":
            self.snapshot_and_load()
        elif name in self.TRACKED and self.rng.random() < 0.8:
            self.shared(lambda: self.tracked_step(name))
        else:
            self.free_step(name)

    def run(self, stop):
        try:
            while not stop.is_set():
                self.step()
        except Failure as e:
            self.errors.append(str(e))
        except BaseException:
            self.errors.append(traceback.format_exc())
        finally:
            self.done = True


def total_counts(workers):
    counts = {}
    for w in workers:
        for k, v in dict(w.counts).items():  # a copy: the worker may be adding a name
            counts[k] = counts.get(k, 0) + v
    return counts


def main(threads, calls, limit, seed):
    """Runs the workers until every function has been called at least
    `calls` times, a worker has stopped on a failure, or `limit` seconds
    have passed; prints the report as one line of JSON."""
    faulthandler.dump_traceback_later(limit + 120, exit=True)
    for i in range(threads):
        populate(z, f"free{i}")
    z.snapshot_arena()
    gate = Gate()
    workers = [Worker(i, gate, NAMES, seed * 100 + i) for i in range(threads)]
    stop = threading.Event()
    pool = [threading.Thread(target=w.run, args=(stop,), daemon=True) for w in workers]
    for t in pool:
        t.start()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not any(w.done for w in workers):
        counts = total_counts(workers)
        if all(counts.get(n, 0) >= calls for n in NAMES):
            break
        time.sleep(0.05)
    stop.set()
    for t in pool:
        t.join(timeout=60)
    hung = [t.name for t in pool if t.is_alive()]

    final = []
    if not hung:
        for w in workers:
            try:
                w.check_tracked()
            except Failure as e:
                final.append(str(e))
        z.snapshot_arena()
        z.load_arena()
        for w in workers:
            try:
                w.check_tracked()
            except Failure as e:
                final.append("after a last snapshot and load: " + str(e))
    report = {
        "hung": hung,
        "errors": [e for w in workers for e in w.errors] + final,
        "leaks": [e for w in workers for e in w.leaks],
        "counts": total_counts(workers),
        "metrics": json.loads(z.fetch_graph_metrics()),
    }
    sys.stdout.write(json.dumps(report) + "\n")
    sys.stdout.flush()
    faulthandler.cancel_dump_traceback_later()
