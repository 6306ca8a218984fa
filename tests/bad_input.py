"""Hostile arguments for every parameter of every function, run by
test_bad_input.py in a fresh interpreter in a temporary directory.

Each refused call must raise its specified exception with its specified text
and leave the graph as it was: the binary snapshot written after the call is
byte for byte the one written before. Arguments that are odd but valid (NUL
bytes, embedding values at the ends of the 32-bit range) must be accepted,
and every result must be strict JSON (no NaN or Infinity tokens).
"""

import json
import math
import sys

import zelk_graph as z

from calls import (EMB, EMBEDDING_MSG, F64, GATE_JSON, GATE_PREFIX, I64, OPT_EMB, OPT_STR, PARAMS, STORED_JSON, STR,
                   U8, U64, WRITERS, embedding, matches, none_reason, populate, valid_kwargs, wrong_type_value)

DEEP = "[" * 1_000_000 + "]" * 1_000_000
FINITE_MSG = "Embedding values must be finite numbers."
U8_MSG = "out of range integral type conversion attempted"


def strict_json(text):
    def refuse(token):
        raise ValueError(f"non-standard JSON token {token}")
    return json.loads(text, parse_constant=refuse)


def snapshot_bytes():
    z.snapshot_arena()
    with open(".zelk_arena.bin", "rb") as f:
        return f.read()


def setup():
    populate(z, "bad")
    z.insert_rule("ws-bad", "d-bad", "keep tests green")
    z.authorize_email("bad@example.org")
    z.insert_episodic_log("ws-bad", "d-bad", '{"e":1}', embedding(2.0))
    z.upsert_core_identity("d-bad", '{"name":"b"}')
    z.store_curated_source("TrustedSource", "bad.example.org", "docs")


def refusal_rows(name):
    """(label, kwargs, exception, message or None for 'any text')."""
    good = valid_kwargs(name, "bad")
    rows = []

    def row(label, param, value, exc, message):
        rows.append((f"{param}: {label}", dict(good, **{param: value}), exc, message))

    for param, kind in PARAMS[name]:
        value, reason = wrong_type_value(kind)
        row("wrong type", param, value, TypeError, f"argument '{param}': {reason}")
        row("a list", param, ["x"] if kind not in (EMB, OPT_EMB) else {"a": 1}, TypeError, None)
        if none_reason(kind):
            row("None", param, None, TypeError, f"argument '{param}': {none_reason(kind)}")
        if kind in (STR, OPT_STR):
            row("lone surrogate", param, "ab\udc80cd", UnicodeEncodeError, None)
            row("bytes", param, b"abc", TypeError, f"argument '{param}': 'bytes' object is not an instance of 'str'")
        if kind == U8:
            for v in (256, -1, 2**64, 2**200):
                row(f"{v}", param, v, OverflowError, U8_MSG)
            row("float", param, 1.0, TypeError, f"argument '{param}': 'float' object is not an instance of 'int'")
        if kind == U64:
            for v in (-1, 2**64, 2**200, -(2**200)):
                row(f"{v}", param, v, OverflowError, None)
        if kind == I64:
            for v in (2**63, -(2**63) - 1, 2**200):
                row(f"{v}", param, v, OverflowError, None)
            row("float", param, 1.5, TypeError, f"argument '{param}': 'float' object is not an instance of 'int'")
        if kind == F64:
            for v in (math.nan, math.inf, -math.inf):
                row(f"{v}", param, v, ValueError, "alpha must be a finite number.")
            row("int beyond float", param, 10**400, OverflowError, None)
        if kind in (EMB, OPT_EMB):
            emb = embedding()
            shorter = [emb[:767], [], emb[:1]]
            if name != "hybrid_search":  # it uses the first 768 of a longer one
                shorter.append(emb + [0.5])
            for e in shorter:
                row(f"{len(e)} values", param, e, ValueError, EMBEDDING_MSG)
            row("element beyond float", param, emb[:767] + [10**400], OverflowError, None)
            row("element None", param, emb[:767] + [None], TypeError,
                f"argument '{param}': 'None' is not an instance of 'float'")
            row("element str", param, emb[:767] + ["1"], TypeError,
                f"argument '{param}': 'str' object is not an instance of 'float'")
            row("a generator", param, (x for x in emb), TypeError,
                f"argument '{param}': 'generator' object is not an instance of 'Sequence'")
            # Values that are not finite 32-bit floats, where they are used;
            # the length is checked first.
            for label, bad in (("NaN", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("1e300", 1e300),
                               ("-3.5e38", -3.5e38)):
                row(f"{label} values", param, [bad] + emb[1:767] + [bad], ValueError, FINITE_MSG)
            row("NaN and 767 values", param, [math.nan] * 767, ValueError, EMBEDDING_MSG)
        if (name, param) in GATE_JSON:
            for label, text in (("nested a million deep", DEEP),
                                ("payload nested a million deep", '{"action":"PING","payload":%s}' % DEEP),
                                ("NUL byte", '{"action":"PING","payload":1}\x00'),
                                ("trailing text", '["PING",1] x'),
                                ("number out of range", '["PING",1e400]'),
                                ("repeated action", '{"action":"a","action":"b","payload":1}'),
                                ("not a query", "{}"), ("empty", "")):
                row(label, param, text, ValueError, GATE_PREFIX)
    # Arguments that bind wrongly.
    if PARAMS[name]:
        rows.append(("unknown keyword", dict(good, extra=1), TypeError,
                     f"{name}() got an unexpected keyword argument 'extra'"))
    else:
        rows.append(("an argument", {"x": 1}, TypeError, None))
    return rows


def accepted_rows(name):
    """Odd but valid arguments: (label, kwargs)."""
    good = valid_kwargs(name, "bad")
    rows = []
    for param, kind in PARAMS[name]:
        if kind in (STR, OPT_STR) and (name, param) not in GATE_JSON:
            rows.append((f"{param}: NUL bytes", dict(good, **{param: "nul\x00in the\x00middle"})))
        if kind in (EMB, OPT_EMB):
            emb = embedding()
            for label, bad in (("2**80", 2**80), ("-0.0", -0.0), ("5e-324", 5e-324), ("3.4e38", 3.4e38)):
                rows.append((f"{param}: {label} values", dict(good, **{param: [bad] + emb[1:767] + [bad]})))
            if name == "hybrid_search":  # only the first 768 values are used, and checked
                rows.append((f"{param}: NaN past the 768th value", dict(good, **{param: emb + [math.nan]})))
        if kind == F64:
            rows.append((f"{param}: 1e308", dict(good, **{param: 1e308})))
            rows.append((f"{param}: 2**1000", dict(good, **{param: 2**1000})))
        if kind in (U64,):
            rows.append((f"{param}: 2**64-1", dict(good, **{param: 2**64 - 1})))
        if kind == I64:
            rows.append((f"{param}: -2**63", dict(good, **{param: -(2**63)})))
            rows.append((f"{param}: 2**63-1", dict(good, **{param: 2**63 - 1})))
        if kind == U8:
            rows.append((f"{param}: 255", dict(good, **{param: 255})))
        if (name, param) in STORED_JSON:
            rows.append((f"{param}: nested a million deep", dict(good, **{param: DEEP})))
    return rows


def run(name):
    setup()
    f = getattr(z, name)
    failures = []
    before = snapshot_bytes()
    for label, kwargs, exc, message in refusal_rows(name):
        try:
            out = f(**kwargs)
        except BaseException as e:  # noqa: BLE001 - judged below
            if not isinstance(e, exc) or (message is not None and not matches(str(e), message)):
                failures.append(f"{label}: raised {type(e).__name__}: {str(e)[:200]!r}, "
                                f"expected {exc.__name__}: {message!r}")
        else:
            failures.append(f"{label}: returned {str(out)[:200]!r}, expected {exc.__name__}")
        if len(str(failures)) > 20000:
            break
        after = snapshot_bytes()
        if after != before:
            failures.append(f"{label}: the refused call changed the graph")
            before = after
    accepted = 0
    for label, kwargs in accepted_rows(name):
        try:
            out = f(**kwargs)
            if isinstance(out, str):
                strict_json(out)
            accepted += 1
        except ValueError as e:
            # Domain outcomes of the valid call itself stay what they are
            # (a NUL in a token hash finds no token).
            if not str(e).startswith(("Token hash not found",)):
                failures.append(f"{label}: raised ValueError {str(e)[:200]!r}")
        except BaseException as e:  # noqa: BLE001
            failures.append(f"{label}: raised {type(e).__name__}: {str(e)[:200]!r}")
    if name in WRITERS or accepted:
        snapshot_bytes()  # whatever was stored can be saved
        # ... and every listing still answers strict JSON over it.
        for reader in PARAMS:
            if reader not in WRITERS and reader not in ("snapshot_arena", "memory_status"):
                try:
                    out = getattr(z, reader)(**valid_kwargs(reader, "bad"))
                    if isinstance(out, str):
                        strict_json(out)
                except BaseException as e:  # noqa: BLE001
                    failures.append(f"after {name}: {reader} raised {type(e).__name__}: {str(e)[:200]!r}")
    sys.stdout.write(json.dumps({"failures": failures, "refused": len(refusal_rows(name)),
                                 "accepted": accepted}) + "\n")


# Damaged snapshot files ---------------------------------------------------------

IO_PREFIXES = ("JSON Deserialization failed: ", "File read failed for both binary and JSON: ")


def _u32(n):
    return n.to_bytes(4, "little")


def _u64(n):
    return n.to_bytes(8, "little")


def _write(name, data):
    if data is None:
        try:
            import os
            os.remove(name)
        except FileNotFoundError:
            pass
        return
    with open(name, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8", "surrogatepass"))


def damaged_binaries(good):
    """(label, bytes) of binary snapshots that must not decode."""
    # Damage to a file with its checksum trailer is refused by the checksum;
    # these reach the decoder's own refusals, as a file without one does.
    good = good[:-16]
    rng = __import__("random").Random(5)
    empty_nodes = _u64(1) + b"\x00" + _u32(0)

    def edge_table(edge_type, version):
        return _u64(2) + b"\x00" + _u32(0) + b"\x01" + _u32(1) * 4 + _u32(edge_type) + b"\x00\x00\x80\x3f" + \
            _u32(version)

    cases = [(f"truncated to {k} bytes", good[:k])
             for k in sorted({0, 1, 7, 8, 9, 12, 13, 20, 21, len(good) // 2, len(good) - 1,
                              *rng.sample(range(len(good)), 40)})]
    text = b"keep tests green"
    at = good.index(text)
    cases += [
        ("node table of 2**63 slots", _u64(2**63) + good[8:]),
        ("node table of 2**32 slots", _u64(2**32) + good[8:]),
        ("node table of no slot", _u64(0) + good[8:]),
        ("optional tag 2", _u64(1) + b"\x02" + good[9:]),
        ("free slot 0 with an odd version", _u64(1) + b"\x00" + _u32(1) + empty_nodes),
        ("edge type 4", empty_nodes + edge_table(4, 1)),
        ("edge type 2**32-1", empty_nodes + edge_table(2**32 - 1, 1)),
        ("occupied edge slot with an even version", empty_nodes + edge_table(0, 2)),
        ("edge table cut inside an edge", empty_nodes + edge_table(0, 1)[:20]),
        ("invalid UTF-8 in a string", good[:at] + b"\xff" + good[at + 1:]),
        ("lone surrogate encoded in a string", good[:at] + b"\xed\xa0\x80" + good[at + 3:]),
        ("string length 2**64-1", good[:at - 8] + _u64(2**64 - 1) + good[at:]),
        ("string length one past the end", good[:at - 8] + _u64(len(good) - at + 1) + good[at:]),
    ]
    return cases


def damaged_jsons(good):
    """(label, text) of JSON snapshots that must not decode."""
    first_emb = good.index('"embedding":[') + len('"embedding":[')
    comma = good.index(",", first_emb)
    edge = ('{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0},{"value":{"source":'
            '{"idx":1,"version":1},"target":{"idx":1,"version":1},"edge_type":%s,"weight":%s},"version":1}]}')
    cases = [(f"truncated to {k} characters", good[:k]) for k in (0, 1, 10, len(good) // 3, len(good) - 1)]
    cases += [
        ("nested a million deep", '{"nodes":%s,"edges":[]}' % DEEP),
        ("a node nested a million deep", good.replace('{"value":null,"version":0}',
                                                      '{"value":%s,"version":0}' % DEEP, 1)),
        ("id beyond 64 bits", good.replace('{"id":', '{"id":1%s' % ("0" * 20) + ',"x":', 1)),
        ("negative id", good.replace('{"id":', '{"id":-1,"x":', 1)),
        ("version beyond 32 bits", good.replace('"version":0}', '"version":4294967296}', 1)),
        ("marker beyond 64 bits", good.replace('"marker":', '"marker":99999999999999999999,"x":', 1)),
        ("767 embedding values", good[:first_emb] + good[comma + 1:]),
        ("repeated id", good.replace('{"id":', '{"id":1,"id":', 1)),
        ("edge type in lower case", edge % ('"generic"', "1.0")),
        ("edge type as a number", edge % ("0", "1.0")),
        ("edge weight 1e999", edge % ('"Generic"', "1e999")),
        ("invalid UTF-8", '{"nodes":[{"value":null,"version":0}],"edges":[\udcff]}'),
        ("empty", ""), ("null", "null"), ("an array", "[]"),
        ("no slot", '{"nodes":[],"edges":[{"value":null,"version":0}]}'),
        ("slot 0 occupied by an edge", (edge % ('"Generic"', "1.0")).replace(
            '"edges":[{"value":null,"version":0},', '"edges":[')),
        ("trailing text", good + "x"),
        ("byte order mark", "\ufeff" + good),
    ]
    return cases


def run_snapshot_damage():
    setup()
    failures = []
    counts = {"refused": 0, "fell_back": 0, "random_loaded": 0, "random_refused": 0}
    baseline = snapshot_bytes()
    with open(".zelk_arena.json", encoding="utf-8") as f:
        good_json = f.read()

    def expect_refusal(label, binary, text):
        _write(".zelk_arena.bin", binary)
        _write(".zelk_arena.json", text)
        try:
            out = z.load_arena()
            failures.append(f"{label}: loaded ({out})")
        except OSError as e:
            if not str(e).startswith(IO_PREFIXES):
                failures.append(f"{label}: OSError {str(e)[:200]!r}")
        except BaseException as e:  # noqa: BLE001
            failures.append(f"{label}: {type(e).__name__} {str(e)[:200]!r}")
        counts["refused"] += 1
        if snapshot_bytes() != baseline:
            failures.append(f"{label}: the failed load changed the graph")

    for label, data in damaged_binaries(baseline):
        expect_refusal(f"binary {label}, no JSON file", data, None)
        # With a good JSON file beside it, the fallback restores the graph.
        _write(".zelk_arena.bin", data)
        _write(".zelk_arena.json", good_json)
        msg = json.loads(z.load_arena())["msg"]
        if msg != "Arena hydrated from JSON fallback disk":
            failures.append(f"binary {label}: {msg}")
        counts["fell_back"] += 1
    # Restore the very graph of the baseline (a JSON load rebuilds hash tables).
    _write(".zelk_arena.bin", baseline)
    z.load_arena()
    baseline = snapshot_bytes()
    for label, text in damaged_jsons(good_json):
        expect_refusal(f"JSON {label}", None, text)
        expect_refusal(f"JSON {label}, damaged binary", baseline[:5], text)

    # Random damage: whatever comes of it, the load answers or refuses
    # cleanly. A refused load changes nothing.
    rng = __import__("random").Random(11)
    for i in range(int(__import__("os").environ.get("ZELK_DAMAGE_ROUNDS", "300"))):
        data = bytearray(baseline)
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        _write(".zelk_arena.bin", bytes(data))
        _write(".zelk_arena.json", None)
        try:
            z.load_arena()
            counts["random_loaded"] += 1
            # Whatever it decoded can be saved and loaded again.
            again = snapshot_bytes()
            z.load_arena()
            if snapshot_bytes() != again:
                failures.append(f"random damage {i}: a loaded graph did not round-trip")
            _write(".zelk_arena.bin", baseline)
            z.load_arena()
        except OSError as e:
            counts["random_refused"] += 1
            if not str(e).startswith(IO_PREFIXES):
                failures.append(f"random damage {i}: OSError {str(e)[:200]!r}")
            if snapshot_bytes() != baseline:
                failures.append(f"random damage {i}: the failed load changed the graph")
        except BaseException as e:  # noqa: BLE001
            failures.append(f"random damage {i}: {type(e).__name__} {str(e)[:200]!r}")
    sys.stdout.write(json.dumps({"failures": failures, "counts": counts}) + "\n")
