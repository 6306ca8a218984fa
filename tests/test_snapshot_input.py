"""JSON snapshot files the fuzzer found mishandled."""

import json

import pytest

EDGES = (
    '{{"nodes":[{{"value":null,"version":0}}],"edges":[{{"value":null,"version":0}},{{"value":'
    '{{"source":{{"idx":1,"version":1}},"target":{{"idx":1,"version":1}},"edge_type":{},"weight":1.5}},'
    '"version":1}}]}}'
)
PREFIX = "JSON Deserialization failed: "
EXPECTED = "`, expected one of `Generic`, `PathogenLink`, `Trajectory`, `TestResult` at line 1 column "


def load_refusal(fresh, tmp_path, text):
    """The OSError text of loading `text` as the only snapshot file."""
    (tmp_path / ".zelk_arena.json").write_text(text, encoding="utf-8")
    out = fresh(
        """
        try:
            z.load_arena()
        except OSError as e:
            print(json.dumps(str(e)))
        """
    )
    (message,) = out.json_lines()
    return message


@pytest.mark.parametrize(
    "edge_type, quoted",
    [
        # Used to be quoted whole, so a damaged file could carry any amount of
        # its text (token hashes included) into the message.
        ('"' + "x" * 100 + '"', "x" * 40 + "..."),
        ('"' + "\u00e9" * 41 + '"', "\u00e9" * 40 + "..."),
        # Used to put a line break into the one-line message.
        ('"Loop\\nLine"', "Loop\\u000aLine"),
        # An escape counts as the six characters it prints: 40 escaped
        # characters used to make a 240-character excerpt.
        ('"' + "\\u007f" * 41 + '"', "\\u007f" * 6 + "..."),
        # Used to be quoted as bytes that are not UTF-8: Python got
        # UnicodeDecodeError instead of the IOError.
        ('"\\udc00"', "(text that is not UTF-8)"),
    ],
)
def test_unknown_edge_type_is_quoted_as_a_short_excerpt(fresh, tmp_path, edge_type, quoted):
    text = EDGES.format(edge_type)
    message = load_refusal(fresh, tmp_path, text)
    column = text.encode().index(b'"weight"')  # bytes, 1-based: just after the string
    assert message == PREFIX + "unknown variant `" + quoted + EXPECTED + str(column)


def test_float_literals_near_two_to_the_64_load_exactly(fresh, tmp_path):
    # 184467440737095516159 used to be read as -2.0e264 (then -inf as f32).
    text = (
        '{"nodes":[{"value":null,"version":0},{"value":{"id":1,"marker":0,'
        '"spatial":[184467440737095516159,-0.000184467440737095516159],'
        '"properties":{"clock":{"dots":{}},"entries":{},"deferred":{}}},"version":1}],'
        '"edges":[{"value":null,"version":0}]}'
    )
    (tmp_path / ".zelk_arena.json").write_text(text, encoding="utf-8")
    fresh("z.load_arena(); z.snapshot_arena()")
    saved = json.loads((tmp_path / ".zelk_arena.json").read_text())
    assert saved["nodes"][1]["value"]["spatial"] == [1.8446744e20, -0.00018446744]


def test_number_beyond_a_double_is_refused(fresh, tmp_path):
    text = '{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":1e400}]}'
    message = load_refusal(fresh, tmp_path, text)
    assert message.startswith(PREFIX + "Number too big to be stored in double.")
