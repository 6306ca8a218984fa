"""Calls every exported function many times on its success and error paths
and measures what stays behind. Run by test_leaks.py in a fresh interpreter.

For each case: a warm-up, then two equal windows of N calls. After each window
the interpreter's allocated block count, the C heap in use (glibc mallinfo2:
every allocation of the module, C++ included) and the resident set size are
read. Growth in the second window is what a leak shows (it grows with every
window); the first window may still fill caches and allocator pools. The
reference counts of the argument objects are compared before and after.

Calls that store something are paired with the call that removes it again
(an insert with its delete, a provision with its revoke), so the graph keeps
its size: a freed slot is reused by the next insert, whose key text is known
in advance (same slot, version two higher).
"""

import ctypes
import gc
import json
import os
import sys
import time

import zelk_graph as z

from calls import (EMB, F64, I64, OPT_EMB, PARAMS, STR, U8, U64, domain_errors, embedding, none_reason, populate,
                   valid_kwargs, wrong_type_value)
from signatures import NAMES

PAGE = os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallInfo2
except (AttributeError, OSError):
    _mallinfo2 = None


def heap_in_use():
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def own(value):
    """A copy that is ours alone (not an interned or shared constant), so that
    its reference count only moves with what the call does to it."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")
    if isinstance(value, list):
        return [float(x) for x in value]
    return value


def counted(value):
    """Whether the argument's reference count says something: shared
    singletons and small ints are referenced from everywhere."""
    if value is None or isinstance(value, bool):
        return False
    if isinstance(value, int) and -5 <= value <= 256:
        return False
    return True


class Slot:
    """The key text of the next insert into the one free slot."""

    def __init__(self):
        self.resync()

    def resync(self):
        key = json.loads(z.insert_rule(None, "slot-probe", "probe"))["node_key"]
        assert json.loads(z.delete_rule(key))["status"] == "success"
        idx, ver = key[len("NodeKey("):-1].split("v")
        self.idx, self.ver = int(idx), int(ver)

    def next(self):
        self.ver += 2
        return f"NodeKey({self.idx}v{self.ver})"


def checked(result, expect):
    if expect not in result:
        raise AssertionError(f"unexpected result {result[:200]}")
    return result


def success_cases(slot):
    """(label, fn, argument objects, call count factor)."""
    cases = []

    def plain(name, kwargs=None):
        kw = {k: own(v) for k, v in (kwargs or valid_kwargs(name, "leak")).items()}
        f = getattr(z, name)
        cases.append((f"{name}: success", lambda: f(**kw), list(kw.values())))

    def paired(name, make, undo, label=None, returns_key=False, undo_expect='"success"'):
        """`make` stores one record; `undo(key, kw)` removes it."""
        kw = {k: own(v) for k, v in valid_kwargs(name, "leak").items()}
        f = getattr(z, name)
        make = make or (lambda: f(**kw))

        def run():
            key = slot.next()
            make()
            checked(undo(key), undo_expect)
        cases.append((label or f"{name}: success (with its removal)", run, list(kw.values())))
        return kw

    by_key = lambda key: z.delete_node(key)  # noqa: E731
    stored = {"insert_node_with_edges", "insert_episodic_log", "insert_external_knowledge", "insert_research_metric",
              "store_orvane_log", "store_orvane_recommendation", "store_project_goal", "store_deployment_marker"}
    for name in NAMES:
        if name in stored:
            paired(name, None, by_key)
        elif name == "insert_rule":
            paired(name, None, lambda key: z.delete_rule(key))
        elif name == "store_curated_source":
            paired(name, None, lambda key: z.delete_curated_source(key))
        elif name == "insert_proactive_insight":
            kw = valid_kwargs(name, "leak")
            paired(name, None,
                   lambda key, dev=kw["developer_id"]: (checked(z.fetch_undelivered_insights(dev), '"leak"'),
                                                        z.delete_node(key))[1])
        elif name == "provision_api_key":
            kw = {k: own(v) for k, v in valid_kwargs(name, "leak2").items()}
            dev, uid = kw["device_id"], kw["google_uid"]
            cases.append((f"{name} + revoke_device_key: success",
                          lambda kw=kw, dev=dev: (slot.next(), z.provision_api_key(**kw),
                                                  checked(z.revoke_device_key(dev), '"removed_count":1')),
                          list(kw.values())))
            cases.append((f"{name} + revoke_developer_account: success",
                          lambda kw=kw, uid=uid: (slot.next(), z.provision_api_key(**kw),
                                                  checked(z.revoke_developer_account(uid), '"removed_count":1')),
                          list(kw.values())))
        elif name == "authorize_email":
            address = own("leak-mail@example.org")
            cases.append((f"{name} + revoke_authorized_email: success",
                          lambda address=address: (slot.next(), z.authorize_email(address),
                                   checked(z.revoke_authorized_email(address), '"removed_count":1')), [address]))
        elif name == "query_graph":
            plain(name)
            query = own('{"action":"SCHEDULE_LABOR","payload":{"deep":[[1,2.5,"x"],{"k":null}]}}')

            def labor(query=query):
                key = slot.next()
                checked(z.query_graph(query), key)
                checked(z.delete_node(key), '"success"')
            cases.append((f"{name}: SCHEDULE_LABOR (with its removal)", labor, [query]))
        elif name in ("snapshot_arena", "load_arena"):
            continue  # in file_cases
        else:
            plain(name)
    return cases


def error_cases():
    cases = []
    for name, kwargs, exc, _ in domain_errors("leak"):
        kw = {k: own(v) for k, v in kwargs.items()}
        f = getattr(z, name)
        cases.append((f"{name}: {exc.__name__} {list(kw)[-1]}", _expect(lambda f=f, kw=kw: f(**kw), exc),
                      list(kw.values())))
    for name in NAMES:
        params = PARAMS[name]
        f = getattr(z, name)
        if not params:
            cases.append((f"{name}: TypeError (an argument given)", _expect(lambda f=f: f(1), TypeError), []))
            continue
        good = {k: own(v) for k, v in valid_kwargs(name, "leak").items()}
        # Wrong type for the last parameter: every earlier one is converted first.
        last, kind = params[-1]
        kw = dict(good, **{last: own(wrong_type_value(kind)[0])})
        cases.append((f"{name}: TypeError {last}", _expect(lambda f=f, kw=kw: f(**kw), TypeError), list(kw.values())))
        first, kind = params[0]
        if none_reason(kind):
            kw = dict(good, **{first: None})
            cases.append((f"{name}: TypeError None {first}", _expect(lambda f=f, kw=kw: f(**kw), TypeError),
                          list(kw.values())))
        kw = dict(good, unknown=own("x"))
        cases.append((f"{name}: TypeError unknown keyword", _expect(lambda f=f, kw=kw: f(**kw), TypeError),
                      list(kw.values())))
        for param, kind in params:
            big = {U8: 256, U64: -(2**70), I64: 2**64}.get(kind)
            if big is not None:
                kw = dict(good, **{param: big})
                cases.append((f"{name}: OverflowError {param}", _expect(lambda f=f, kw=kw: f(**kw), OverflowError),
                              list(kw.values())))
            if kind == STR:
                kw = dict(good, **{param: own("bad \ud800 text")})
                cases.append((f"{name}: UnicodeEncodeError {param}",
                               _expect(lambda f=f, kw=kw: f(**kw), UnicodeEncodeError), list(kw.values())))
                break
        for param, kind in params:
            if kind in (EMB, OPT_EMB):
                kw = dict(good, **{param: [1.0] * 767 + [10**400]})
                cases.append((f"{name}: OverflowError element of {param}",
                              _expect(lambda f=f, kw=kw: f(**kw), OverflowError), list(kw.values())))
            if kind == F64:
                kw = dict(good, **{param: 10**400})
                cases.append((f"{name}: OverflowError {param}", _expect(lambda f=f, kw=kw: f(**kw), OverflowError),
                              list(kw.values())))
    return cases


def _expect(fn, exc):
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError(f"no {exc.__name__}")
    return run


def file_cases(base):
    """Snapshot and load, each with the directory it must run in."""
    cases = []
    good = os.path.join(base, "good")
    os.makedirs(good, exist_ok=True)
    cases.append(("snapshot_arena: success", z.snapshot_arena, [], good))
    cases.append(("load_arena: success (binary)", lambda: checked(z.load_arena(), "binary"), [], good))
    fallback = os.path.join(base, "fallback")
    os.makedirs(fallback, exist_ok=True)
    cases.append(("load_arena: success (JSON fallback)", lambda: checked(z.load_arena(), "JSON"), [], fallback))
    empty = os.path.join(base, "empty")
    os.makedirs(empty, exist_ok=True)
    cases.append(("load_arena: OSError (no files)", _expect(z.load_arena, OSError), [], empty))
    corrupt = os.path.join(base, "corrupt")
    os.makedirs(corrupt, exist_ok=True)
    with open(os.path.join(corrupt, ".zelk_arena.bin"), "wb") as fh:
        fh.write(b"\x02\x00\x00\x00\x00\x00\x00\x00\x07")
    with open(os.path.join(corrupt, ".zelk_arena.json"), "w") as fh:
        fh.write('{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0},{')
    cases.append(("load_arena: OSError (both files damaged)", _expect(z.load_arena, OSError), [], corrupt))
    blocked = os.path.join(base, "blocked")
    os.makedirs(os.path.join(blocked, ".zelk_arena.bin"), exist_ok=True)
    cases.append(("snapshot_arena: OSError (target is a directory)", _expect(z.snapshot_arena, OSError), [],
                  blocked))
    return cases


def measure(fn, args, calls, warm):
    refs = [sys.getrefcount(a) for a in args if counted(a)]
    for _ in range(warm):
        fn()
    gc.collect()
    points = [(sys.getallocatedblocks(), heap_in_use(), rss())]
    for _ in range(2):
        for _ in range(calls):
            fn()
        gc.collect()
        points.append((sys.getallocatedblocks(), heap_in_use(), rss()))
    after = [sys.getrefcount(a) for a in args if counted(a)]
    (b0, h0, r0), (b1, h1, r1), (b2, h2, r2) = points
    return {"blocks": [b1 - b0, b2 - b1], "heap": [h1 - h0, h2 - h1], "rss": [r1 - r0, r2 - r1],
            "refs": [y - x for x, y in zip(refs, after)]}


def main(calls, base, file_factor):
    populate(z, "leak")
    z.upsert_core_identity("d-leak", "{}")
    z.update_psych_profile("d-leak", "{}")
    slot = Slot()
    start_rss = rss()
    results = []
    t0 = time.monotonic()
    home = os.getcwd()
    cases = [(label, fn, args, None) for label, fn, args in success_cases(slot) + error_cases()]
    cases += file_cases(base)
    # The JSON fallback directory holds the JSON file of the graph as it is.
    os.chdir(os.path.join(base, "good"))
    z.snapshot_arena()
    os.chdir(home)
    with open(os.path.join(base, "good", ".zelk_arena.json")) as src, \
            open(os.path.join(base, "fallback", ".zelk_arena.json"), "w") as dst:
        dst.write(src.read())
    for label, fn, args, cwd in cases:
        n = calls if cwd is None else max(calls // file_factor, 20)
        os.chdir(cwd or home)
        try:
            out = measure(fn, args, n, warm=min(n, 200))
        except BaseException as e:  # noqa: BLE001 - reported, not swallowed
            out = {"error": f"{type(e).__name__}: {e}"}
            slot.resync()
        finally:
            os.chdir(home)
        out["label"], out["calls"] = label, n
        results.append(out)
    report = {"results": results, "seconds": time.monotonic() - t0, "rss_growth": rss() - start_rss,
              "heap_measured": _mallinfo2 is not None, "nodes": json.loads(z.fetch_graph_metrics())["total_nodes"]}
    sys.stdout.write(json.dumps(report) + "\n")
