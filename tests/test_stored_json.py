"""Stored JSON texts: every record kind whose listings parse what was stored
and write it out again, crossed with one table of stored → emitted texts and
one of texts that do not parse, which are kept but never listed.

A log's payload, a cached answer's result and a research metric are the
stored text itself; an insight's is the "text" member of its document, one
level deeper. Each case writes under a developer and workspace of its own.
"""

import json
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest

import zelk_graph as z

FAR_AHEAD = 2**62
DEEPEST = 128  # levels of nesting a stored document may have


@dataclass(frozen=True)
class Kind:
    write: Callable[[str, str, str], str]  # (workspace, developer, text) -> answer
    msg: str  # the answer's "msg"
    # Listings that show the text: (call(workspace, developer), path to the
    # one listed item's text in the answer).
    readers: tuple
    depth: int = 0  # levels of nesting around the text


KINDS = {
    "log": Kind(lambda w, d, t: z.insert_episodic_log(w, d, t), "Episodic log written natively to GraphArena.",
                ((lambda w, d: z.fetch_episodic_logs(w, 10), ("logs", 0, "payload")),
                 (lambda w, d: z.fetch_episodic_logs_global(d, 10), ("logs", 0, "payload")))),
    "cached answer": Kind(lambda w, d, t: z.insert_external_knowledge(w, d, "q", t, FAR_AHEAD),
                          "External knowledge inserted",
                          ((lambda w, d: z.fetch_external_knowledge(d, "q"), ("knowledge", 0)),
                           (lambda w, d: z.fetch_all_external_knowledge(d), ("knowledge", 0, "result")))),
    "research metric": Kind(lambda w, d, t: z.insert_research_metric(w, d, t), "Research metric inserted",
                            ((lambda w, d: z.fetch_research_metrics(d), ("metrics", 0)),)),
    "insight": Kind(lambda w, d, t: z.insert_proactive_insight(w, d, '{"delivered":false,"text":%s}' % t),
                    "Proactive insight inserted",
                    ((lambda w, d: z.fetch_undelivered_insights(d), ("insights", 0)),), depth=1),
}
EVERY_KIND = pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())

SENTINEL = "\x00the listed text\x00"


def listed_text(answer, path):
    """The listed item's text exactly as the answer spells it, once the rest
    of the answer is shown to be compact JSON with its keys in order."""
    doc = holder = json.loads(answer)
    for depth, step in enumerate(path, 1):
        if isinstance(holder, list):
            assert len(holder) == 1, answer  # one item listed
        if depth < len(path):
            holder = holder[step]
        else:
            holder[step] = SENTINEL
    prefix, suffix = json.dumps(doc, separators=(",", ":"), sort_keys=True).split(json.dumps(SENTINEL))
    assert answer.startswith(prefix) and answer.endswith(suffix), answer
    return answer[len(prefix):len(answer) - len(suffix)]


def place():
    tag = uuid.uuid4().hex
    return f"w-{tag}", f"d-{tag}"


def write(kind, w, d, text):
    answer = json.loads(kind.write(w, d, text))
    assert (answer["msg"], answer["status"]) == (kind.msg, "success")


def nested(levels):
    return "[" * levels + "]" * levels


STORED_EMITTED = [
    # compact, keys in byte order, the last of a repeated key
    ('{"b": 1, "a": 2}', '{"a":2,"b":1}'),
    ('{"z": {"y": [1, 2.50, 1e2, -0.0]}, "a": null}', '{"a":null,"z":{"y":[1,2.5,100.0,-0.0]}}'),
    ('{"z": {"y": [3, {"d": null, "c": true}], "x": false}}', '{"z":{"x":false,"y":[3,{"c":true,"d":null}]}}'),
    ('{"é":1,"a":2,"Z":3}', '{"Z":3,"a":2,"é":1}'),
    ('{"b": 2, "a": 1.0}', '{"a":1.0,"b":2}'),
    ('{"k": 1, "k": 2}', '{"k":2}'),
    ("  [true, false]  ", "[true,false]"),
    ("[1,2]", "[1,2]"),
    ("null", "null"),
    ('"answer"', '"answer"'),
    # strings: escapes decoded, written with the fewest escapes
    ('"caf\\u00e9\\n"', '"caf\u00e9\\n"'),
    ('"text \\u00e9 \\n \\"q\\""', '"text é \\n \\"q\\""'),
    (r'["\ud83d\ude00","\ud7ff\ue000"]', '["\U0001f600","\ud7ff\ue000"]'),
    # integers in 64 bits stay integers; other numbers are the nearest double,
    # in its shortest digits
    ("  [1, 2.5, -0, -0.0, 1e2, 1E-7]  ", "[1,2.5,0,-0.0,100.0,1e-7]"),
    ("18446744073709551615", "18446744073709551615"),
    ("9223372036854775807", "9223372036854775807"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("[-0]", "[0]"),
    ("18446744073709551616", "18446744073709552000.0"),
    ("[184467440737095516159]", "[184467440737095500000.0]"),  # once read as -2.0e264
    ("[18446744073709551615808]", "[1.8446744073709552e22]"),
    ("[-18446744073709551615.5]", "[-18446744073709552000.0]"),
    ("[0.000184467440737095516159]", "[0.0001844674407370955]"),
    ("[1.7976931348623157e308]", "[1.7976931348623157e308]"),
    ("[5e-324]", "[5e-324]"),
    ("[1e-400]", "[0.0]"),
    ("[-1e-400]", "[-0.0]"),
    ("0.1", "0.1"),
    ("1e-7", "1e-7"),
]

UNPARSABLE = [
    "not json", "bare", "", "   ", "\x00", "{", "[1,", "[1,]", "{} {}", '{"a":1} x', '{"a":1,}', "[1 2]", "1 2",
    "{'a':1}", "NaN", '"unterminated',
    # a lone surrogate escape would decode to bytes that are not UTF-8
    r'"\udc00"', r'["ok","a\ude00b"]', r'{"\udfff":1}', r'"\ud83d\ude00\udc00"', r'"\ud83d"',
    # numbers beyond a double
    "[1e309]", "[-1e400]", "[" + "1" * 400 + "]",
]


def total_nodes():
    return json.loads(z.fetch_graph_metrics())["total_nodes"]


@pytest.mark.parametrize("stored, emitted", STORED_EMITTED)
@EVERY_KIND
def test_stored_text_is_listed_as_its_compact_form(kind, stored, emitted):
    w, d = place()
    write(kind, w, d, stored)
    for read, path in kind.readers:
        assert listed_text(read(w, d), path) == emitted


@pytest.mark.parametrize("stored", UNPARSABLE)
@EVERY_KIND
def test_unparsable_text_is_kept_but_never_listed(kind, stored):
    w, d = place()
    before = total_nodes()
    write(kind, w, d, stored)
    assert total_nodes() == before + 1
    write(kind, w, d, "[1]")
    for read, path in kind.readers:
        assert listed_text(read(w, d), path) == "[1]"


@EVERY_KIND
def test_nesting_is_counted_over_the_whole_stored_document(kind):
    deepest, too_deep = nested(DEEPEST - kind.depth), nested(DEEPEST - kind.depth + 1)
    w, d = place()
    write(kind, w, d, too_deep)
    write(kind, w, d, deepest)
    for read, path in kind.readers:
        assert listed_text(read(w, d), path) == deepest
