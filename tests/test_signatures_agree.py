"""Besides the module's own declarations, each function's signature is written
out for people and tools: in the type stub, in tests/signatures.py (which the
other tests use) and in the README's function tables. All three must say what
the built module says: the same functions, in the stub and signatures.py in
registration order, with the same parameters, kinds and defaults. Each
function's docstring is declared with it too: the stub repeats it, and its
README row holds the same two parts (what the function is for, and its
answer)."""

import ast
import inspect
import os
import re

import pytest
import zelk_graph as z

from signatures import SIGNATURES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB = os.path.join(ROOT, "stubs", "zelk_graph.pyi")
README = os.path.join(ROOT, "README.md")


def module_signatures():
    return {name: inspect.signature(getattr(z, name)) for name in z.__all__}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def signature_of_def(node):
    """The signature a stub `def` declares, without its annotations (the
    module's functions carry none)."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [
        inspect.Parameter(arg.arg, inspect.Parameter.POSITIONAL_ONLY if i < len(a.posonlyargs)
                          else inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
        for i, (arg, default) in enumerate(zip(positional, defaults))
    ]
    if a.vararg:
        params.append(inspect.Parameter(a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY,
                                        default=inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    if a.kwarg:
        params.append(inspect.Parameter(a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    return inspect.Signature(params)


def stub_differences(source):
    """Where a stub's text disagrees with the module: its __all__, the order
    and set of its functions, and each function's signature."""
    tree = ast.parse(source)
    defs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    all_assign = next(node for node in tree.body if isinstance(node, ast.Assign)
                      and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets))
    found = {}
    if ast.literal_eval(all_assign.value) != z.__all__:
        found["__all__"] = ast.literal_eval(all_assign.value)
    if list(defs) != z.__all__:  # every function, in registration order, and nothing else
        found["functions"] = list(defs)
    for name, sig in module_signatures().items():
        if name in defs and signature_of_def(defs[name]) != sig:
            found[name] = (str(signature_of_def(defs[name])), str(sig))
        if name in defs and ast.get_docstring(defs[name]) != inspect.cleandoc(getattr(z, name).__doc__ or ""):
            found[name + " docstring"] = ast.get_docstring(defs[name])
    return found


# memory_status keeps the one-line docstring it has always had; every other
# function's docstring is its README row: what it is for, then its answer.
FIXED_DOCSTRINGS = {"memory_status"}


def doc_of_row(what, answer):
    return f"{what}\n\nAnswer: {answer}"


def readme_differences(text):
    """Where the README's function tables disagree with the module: a
    function without exactly one row, or a row with another signature."""
    rows = re.findall(r"^\| `(\w+)(\(.*?\))` \|", text, re.M)
    found = {}
    named = [name for name, _ in rows]
    if sorted(named) != sorted(z.__all__):
        found["rows"] = sorted(set(named) ^ set(z.__all__)) or [n for n in named if named.count(n) > 1]
    expected = {name: str(sig) for name, sig in module_signatures().items()}
    for name, signature in rows:
        if signature != expected.get(name):
            found[name] = (signature, expected.get(name))
    for name, what, answer in re.findall(r"^\| `(\w+)\(.*?\)` \| (.*?) \| (.*?) \|$", text, re.M):
        if name in z.__all__ and name not in FIXED_DOCSTRINGS and doc_of_row(what, answer) != getattr(z, name).__doc__:
            found[name + " text"] = (what, answer)
    return found


def test_the_module_has_fifty_functions_in_registration_order():
    # The other checks compare against the module, so it must be the whole of it.
    assert len(z.__all__) == 50 == len(set(z.__all__))
    assert [s.split("(")[0] for s in SIGNATURES] == z.__all__


def test_signatures_py_matches_the_module():
    assert SIGNATURES == [name + str(sig) for name, sig in module_signatures().items()]


def test_stub_declares_each_function_as_the_module_does():
    assert stub_differences(read(STUB)) == {}


def test_readme_tables_give_each_function_its_signature_once():
    assert readme_differences(read(README)) == {}


# Each edit is a drift the checks above must see.
STUB_DRIFTS = [
    ("def fetch_episodic_logs(workspace_id: str, limit: SupportsIndex = 5)",
     "def fetch_episodic_logs(workspace_id: str, limit: SupportsIndex = 10)"),
    ("def fetch_episodic_logs(workspace_id: str, limit: SupportsIndex = 5)",
     "def fetch_episodic_logs(workspace_id: str, limit: SupportsIndex)"),
    ("def store_orvane_recommendation(rec_type: str,", "def store_orvane_recommendation(type: str,"),
    ("def fetch_rules(workspace_id: str | None, developer_id: str)",
     "def fetch_rules(developer_id: str, workspace_id: str | None)"),
    ("def insert_rule(workspace_id: str | None,", "def insert_rule(*, workspace_id: str | None,"),
    ("def delete_rule(node_key_str: str) -> str:", "def _delete_rule(node_key_str: str) -> str:"),
    ("    Answer: `{\"msg\":\"Rule inserted\"", "    Answer: `{\"msg\":\"Rule stored\""),
    ('    "delete_rule",\n    "delete_node",\n', '    "delete_node",\n    "delete_rule",\n'),
]

README_DRIFTS = [
    ("| `fetch_episodic_logs(workspace_id, limit=5)` |", "| `fetch_episodic_logs(workspace_id, limit=10)` |"),
    ("| `insert_rule(workspace_id, developer_id, rule_text)` |", "| `insert_rule(developer_id, workspace_id, rule_text)` |"),
    ("| `get_roster()` |", "| `get_roster` |"),
    ("| `get_roster()` |", "| `get_roster()` | x |\n| `get_roster()` |"),
    ("| Stores a rule (`workspace_id` may be `None`). |", "| Stores a rule. |"),
    ('`{"msg":"Rule inserted","node_key":…,"status":"success"}` |', '`{"msg":"Rule inserted","status":"success"}` |'),
]


@pytest.mark.parametrize("old, new", STUB_DRIFTS)
def test_a_drifted_stub_is_caught(old, new):
    source = read(STUB)
    assert source.count(old) == 1
    assert stub_differences(source.replace(old, new)) != {}


@pytest.mark.parametrize("old, new", README_DRIFTS)
def test_a_drifted_readme_table_is_caught(old, new):
    text = read(README)
    assert text.count(old) == 1
    assert readme_differences(text.replace(old, new)) != {}
