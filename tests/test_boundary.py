"""The module boundary: registration, signatures, argument binding and
conversion, and the failure conventions shared by every function."""

import inspect
from pathlib import Path

import pytest
import zelk_graph as z

from calls import PARAMS
from signatures import NAMES, SIGNATURES

HERE = Path(__file__).resolve().parent


def test_all_lists_every_function_in_table_order():
    assert z.__all__ == NAMES
    assert "PanicException" not in z.__all__
    assert z.__doc__ == "The formal python module instantiation. "


@pytest.mark.parametrize("signature", SIGNATURES)
def test_docstring_is_the_signature_block_then_the_declared_text(signature):
    # help() shows the signature and what the function is for and answers;
    # memory_status keeps the one line it has always had.
    f = getattr(z, signature.split("(")[0])
    if f.__name__ == "memory_status":
        assert f.__doc__ == "Dummy FFI mapping exporting to Python's Polars/PyTorch boundary."
    else:
        assert "\n\nAnswer: " in f.__doc__
    assert f.__text_signature__ == signature[len(f.__name__):]
    assert f.__name__ + str(inspect.signature(f)) == signature


def test_trivial_functions():
    assert z.memory_status() == "zelk-ffi: Natively bound zero-copy interface established."
    assert z.is_node_synchronized() is True


@pytest.mark.parametrize("name", ["memory_status", "is_node_synchronized", "snapshot_arena", "load_arena",
                                  "get_roster", "fetch_graph_metrics"])
def test_functions_without_parameters_refuse_arguments(name):
    f = getattr(z, name)
    with pytest.raises(TypeError):
        f(1)
    with pytest.raises(TypeError):
        f(x=1)


def test_panic_exception_derives_from_base_exception_only():
    assert z.PanicException.__bases__ == (BaseException,)
    assert not issubclass(z.PanicException, Exception)
    assert z.PanicException.__module__ == "zelk_graph"


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("store_deployment_marker", (), {}, "store_deployment_marker() missing 1 required positional argument: 'uuid'"),
        ("store_deployment_marker", ("a", "b"), {},
         "store_deployment_marker() takes 1 positional arguments but 2 were given"),
        ("check_deployment_marker", (), {"uuid": "a", "other": 1},
         "check_deployment_marker() got an unexpected keyword argument 'other'"),
        ("check_deployment_marker", ("a",), {"uuid": "a"},
         "check_deployment_marker() got multiple values for argument 'uuid'"),
        ("insert_rule", (), {},
         "insert_rule() missing 3 required positional arguments: 'workspace_id', 'developer_id', and 'rule_text'"),
        ("insert_rule", ("w",), {}, "insert_rule() missing 2 required positional arguments: 'developer_id' and 'rule_text'"),
        ("insert_rule", ("w", "d", "t", "x"), {}, "insert_rule() takes 3 positional arguments but 4 were given"),
        ("fetch_episodic_logs", ("w", 1, 2), {},
         "fetch_episodic_logs() takes from 1 to 2 positional arguments but 3 were given"),
        ("insert_node_with_edges", (), {"workspace_id": None},
         "insert_node_with_edges() missing 2 required positional arguments: 'node_type' and 'metadata_json'"),
        ("fetch_recent_knowledge_items", ("w", "d", 1, 2), {},
         "fetch_recent_knowledge_items() takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_binding_messages(name, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(z, name)(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "name, args, exc, message",
    [
        ("store_deployment_marker", (1,), TypeError, "argument 'uuid': 'int' object is not an instance of 'str'"),
        ("store_deployment_marker", (None,), TypeError, "argument 'uuid': 'None' is not an instance of 'str'"),
        ("store_deployment_marker", (b"a",), TypeError, "argument 'uuid': 'bytes' object is not an instance of 'str'"),
        ("insert_node_with_edges", ("T", "{}", None, "abc"), TypeError,
         "argument 'embedding': Can't extract `str` to `Vec`"),
        ("insert_node_with_edges", ("T", "{}", None, 5), TypeError,
         "argument 'embedding': 'int' object is not an instance of 'Sequence'"),
        ("insert_node_with_edges", ("T", "{}", None, ["x"] * 768), TypeError,
         "argument 'embedding': 'str' object is not an instance of 'float'"),
        ("insert_node_with_edges", ("T", "{}", 3), TypeError,
         "argument 'workspace_id': 'int' object is not an instance of 'str'"),
        ("semantic_subgraph_traversal", ([0.0] * 768, 256), OverflowError,
         "out of range integral type conversion attempted"),
        ("semantic_subgraph_traversal", ([0.0] * 768, -1), OverflowError,
         "out of range integral type conversion attempted"),
        ("semantic_subgraph_traversal", ([0.0] * 768, 10**30), OverflowError,
         "out of range integral type conversion attempted"),
        ("semantic_subgraph_traversal", ([0.0] * 768, 1.0), TypeError,
         "argument 'depth': 'float' object is not an instance of 'int'"),
        ("hybrid_search", ("w", "d", "q", [0.0] * 768, "0.5"), TypeError,
         "argument 'alpha': 'str' object is not an instance of 'float'"),
        ("hybrid_search", ("w", "d", "q", None, 0.5), TypeError,
         "argument 'query_embedding': 'None' is not an instance of 'Sequence'"),
        ("store_orvane_recommendation", ("t", "r", 0.9), TypeError,
         "argument 'confidence': 'float' object is not an instance of 'str'"),
    ],
)
def test_conversion_errors(name, args, exc, message):
    with pytest.raises(exc) as e:
        getattr(z, name)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("name, args", [
    ("fetch_episodic_logs", ("w", -1)),
    ("fetch_episodic_logs", ("w", 2**64)),
    ("insert_external_knowledge", (None, "d", "q", "{}", 2**63)),
])
def test_64_bit_overflow_uses_the_interpreter_wording(name, args):
    with pytest.raises(OverflowError) as e:
        getattr(z, name)(*args)
    assert "argument" not in str(e.value)


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        z.store_deployment_marker("bad \ud800 text")


# Every function called in table order on the records of a fresh graph, once
# with valid arguments and once more with each optional one None (where it
# has one). Each run binds them its own way; after every write the graph is
# saved and the JSON file's digest printed (times masked), so a keyword bound
# to the wrong parameter shows in an answer or in the graph. A delete takes
# the key of the record the named writer made last in the same run.
BINDINGS_RUN = """
    sys.path.insert(0, {here!r})
    import hashlib, re
    from calls import OPT_EMB, OPT_STR, PARAMS, WRITERS, populate, valid_kwargs
    from signatures import NAMES

    TARGETS = {{"delete_rule": "insert_rule", "delete_node": "insert_rule",
                "delete_curated_source": "store_curated_source"}}
    made = {{}}

    def bind(params, values, form):
        if form == "positions":
            return values, {{}}
        first = 1 if form == "first by position" else 0
        return values[:first], dict(reversed(list(zip(params, values))[first:]))

    def times_masked(text):
        return re.sub(r"[0-9]{{13,}}", "T", text)

    populate(z, "kw")
    for name in NAMES:
        params = [p for p, _ in PARAMS[name]]
        valid = valid_kwargs(name, "kw")
        if name in TARGETS:
            valid["node_key_str"] = made[TARGETS[name]].pop()
        calls = [valid]
        optional = [p for p, kind in PARAMS[name] if kind in (OPT_STR, OPT_EMB)]
        if optional:
            calls.append(dict(valid, **{{p: None for p in optional}}))
        for kwargs in calls:
            args, kw = bind(params, [kwargs[p] for p in params], {form!r})
            try:
                out = getattr(z, name)(*args, **kw)
            except Exception as e:
                out = "raised " + type(e).__name__ + ": " + str(e)
            if name in TARGETS.values() and isinstance(out, str):
                made.setdefault(name, []).append(json.loads(out)["node_key"])
            print(json.dumps([name, sorted(kw), times_masked(repr(out))]))
            if name in WRITERS:
                z.snapshot_arena()
                with open(".zelk_arena.json", encoding="utf-8") as f:
                    graph = times_masked(f.read())
                print(json.dumps([name, [], "graph " + hashlib.sha256(graph.encode()).hexdigest()]))
"""


def test_keywords_in_any_order_bind_like_positions(fresh, tmp_path):
    runs = {}
    for form, by_position in (("positions", None), ("keywords in reverse order", 0), ("first by position", 1)):
        (tmp_path / form).mkdir()
        lines = fresh(BINDINGS_RUN.format(here=str(HERE), form=form), cwd=tmp_path / form).json_lines()
        runs[form] = [(name, out) for name, _, out in lines]
        if by_position is not None:
            # every function with more parameters than go by position got keywords
            assert {name for name, kw, _ in lines if kw} == {n for n in NAMES if len(PARAMS[n]) > by_position}
    positions = runs.pop("positions")
    assert [out for _, out in positions if out.startswith("raised ")] == []
    assert {name for name, _ in positions} == set(NAMES)
    for form, lines in runs.items():
        assert len(lines) == len(positions), form
        differing = [(a, b) for a, b in zip(positions, lines) if a != b]
        assert differing == [], form


def test_numbers_convert_from_numpy_and_sequences():
    np = pytest.importorskip("numpy")
    traverse = z.semantic_subgraph_traversal
    for emb in (np.zeros(768, dtype=np.float32), np.zeros(768), tuple([0] * 768), range(768)):
        assert '"status":"success"' in traverse(emb, np.int64(3))
