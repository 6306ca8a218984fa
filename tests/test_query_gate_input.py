"""Query gate inputs the fuzzer found mishandled."""

import pytest

import zelk_graph as z

PREFIX = "Prompt Injection Blocked: Invalid Machine-Readable Query - "


@pytest.mark.parametrize(
    "query, description",
    [
        # A lone low surrogate used to be quoted back as bytes that are not
        # UTF-8, so the caller got UnicodeDecodeError instead of the refusal.
        ('"\\udccc"', "lone leading surrogate in hex escape at line 1 column 8"),
        ('["a","x\\udc00"]', "lone leading surrogate in hex escape at line 1 column 14"),
        ('{"action":"\\udfff","payload":1}', "lone leading surrogate in hex escape at line 1 column 18"),
        ('{"\\ude00":1,"action":"a","payload":1}', "lone leading surrogate in hex escape at line 1 column 9"),
        # The number in a refusal used to be the reader's wrapped-around value.
        ('[184467440737095516159,1]',
         "invalid type: floating point `184467440737095516160.0`, expected a string at line 1 column 22"),
        ('[1e400,1]', "number out of range at line 1 column 6"),
    ],
)
def test_refusals_are_well_formed(query, description):
    with pytest.raises(ValueError) as info:
        z.query_graph(query)
    assert str(info.value) == PREFIX + description


@pytest.mark.parametrize(
    "query, answer",
    [
        ('["a",184467440737095516159]', '{"data":184467440737095500000.0,"status":"success"}'),
        ('["a",[1e-400,-0.0,5e-324]]', '{"data":[0.0,-0.0,5e-324],"status":"success"}'),
        ('["a","\\ud83d\\ude00"]', '{"data":"\U0001f600","status":"success"}'),
    ],
)
def test_payload_numbers_and_pairs_are_exact(query, answer):
    assert z.query_graph(query) == answer
