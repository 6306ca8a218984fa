"""Stored JSON texts re-emitted on fetch: inputs the fuzzer found mishandled.

External knowledge is the shortest way in and out: its result text is stored
as given and parsed and written out again on every fetch.
"""

import json
import math
import uuid

import pytest

import zelk_graph as z

FAR_AHEAD = 2**62


def fetch_raw(result_json):
    """Stores `result_json` under a new developer id and returns the fetch text."""
    dev = f"d-{uuid.uuid4().hex}"
    z.insert_external_knowledge("w", dev, "q", result_json, FAR_AHEAD)
    return z.fetch_external_knowledge(dev, "q")


@pytest.mark.parametrize(
    "text",
    [r'"\udc00"', r'["ok","a\ude00b"]', r'{"\udfff":1}', r'"\ud83d\ude00\udc00"', r'"\ud83d"'],
)
def test_lone_surrogate_escapes_count_as_unparsable(text):
    # These used to come back as bytes that are not UTF-8, so every fetch of
    # the record raised UnicodeDecodeError.
    assert json.loads(fetch_raw(text)) == {"knowledge": [], "status": "success"}


def test_surrogate_pairs_decode_to_their_character():
    assert json.loads(fetch_raw(r'["\ud83d\ude00","\ud7ff\ue000"]'))["knowledge"] == [["\U0001f600", "\ud7ff\ue000"]]


@pytest.mark.parametrize(
    "literal",
    [
        "184467440737095516159",  # used to come back as -2.0e264
        "18446744073709551615808",
        "-18446744073709551615.5",
        "0.000184467440737095516159",
        "18446744073709551616",
        "1.7976931348623157e308",
        "5e-324",
        "1e-400",
        "-1e-400",
        "0.1",
    ],
)
def test_float_literals_read_as_the_nearest_double(literal):
    (value,) = json.loads(fetch_raw(f"[{literal}]"))["knowledge"][0]
    assert isinstance(value, float)
    assert value == float(literal)
    assert math.copysign(1.0, value) == math.copysign(1.0, float(literal))


@pytest.mark.parametrize("literal", ["18446744073709551615", "-9223372036854775808", "9223372036854775807", "-0"])
def test_integer_literals_stay_integers(literal):
    raw = fetch_raw(f"[{literal}]")
    assert json.loads(raw)["knowledge"] == [[int(literal)]]
    assert f"[{int(literal)}]" in raw


@pytest.mark.parametrize("literal", ["1e309", "-1e400", "1" * 400])
def test_literals_beyond_a_double_count_as_unparsable(literal):
    assert json.loads(fetch_raw(f"[{literal}]"))["knowledge"] == []
