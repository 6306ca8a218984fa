"""`mypy --strict` passes on the companion and the examples, and catches the
mistakes that passed it when every answer was JSON text."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

if importlib.util.find_spec("mypy") is None:
    pytest.skip("mypy is not installed (pip install mypy) so the type check cannot run", allow_module_level=True)


def mypy(tmp_path, *targets):
    env = dict(os.environ)
    # The extension's stub and the companion's source, not whatever is installed.
    env["MYPYPATH"] = os.pathsep.join([str(ROOT / "stubs"), str(ROOT / "python")])
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         *map(str, targets)],
        cwd=ROOT, capture_output=True, text=True, env=env, timeout=600,
    )
    return proc.returncode, proc.stdout + proc.stderr


def test_package_and_examples_are_strictly_typed(tmp_path):
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert any(p.name.startswith("companion_") for p in examples)
    code, output = mypy(tmp_path, ROOT / "python" / "zelk", *examples)
    assert (code, output) == (0, "")
    assert (ROOT / "python" / "zelk" / "py.typed").exists()


def test_the_readmes_first_session_is_strictly_typed(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    session = tmp_path / "first_session.py"
    session.write_text(readme.split("## A first session\n\n```python\n", 1)[1].split("```", 1)[0])
    assert mypy(tmp_path, session) == (0, "")


def test_strict_typing_catches_what_users_got_wrong(tmp_path):
    program = tmp_path / "mistakes.py"
    program.write_text(textwrap.dedent(
        """
        from zelk import Memory

        mem = Memory()
        rules = mem.rules.list(workspace="w", developer="d")
        print(rules[0].rulez)
        mem.rules.add("text", "w", "d")
        mem.goals.add("text", developer="d")
        if mem.rules.delete("NodeKey(1v1)") == "ok":
            pass
        mem.search("q", "not an embedding", workspace="w", developer="d")
        hits = mem.search("q", workspace="w", developer="d", kinds=["logs"])
        print(hits[0].payload["tool"])
        mem.search("q", workspace="w", developer="d", since=1_700_000_000)
        mem.search("q", workspace="w")
        print(mem.get("NodeKey(1v1)").text)
        def wrong(texts: list[str]) -> list[str]:
            return texts
        Memory.open("m", embed=wrong)
        print(hits[0].score + hits[0].time)
        """))
    code, output = mypy(tmp_path, program)
    assert code == 1
    lines = output.splitlines()

    def error_at(line, what):
        return any(f"mistakes.py:{line}: error:" in e and what in e for e in lines)

    assert error_at(6, '"Rule" has no attribute "rulez"')
    assert error_at(7, "Too many positional arguments")
    assert error_at(8, 'Missing named argument "workspace"')
    assert error_at(9, "Non-overlapping equality check")
    assert error_at(11, 'incompatible type "str"; expected "Embedding | None"')
    assert error_at(12, 'incompatible type "Literal[\'logs\']"; expected "Literal[\'log\', \'note\', \'node\']"')
    # a payload is any JSON value: narrowed (isinstance) before it is indexed
    assert error_at(13, 'Value of type "dict[str, JsonValue] | list[JsonValue] | str | int | float | bool | None" '
                        'is not indexable')
    assert error_at(14, 'Argument "since" to "search" of "Memory" has incompatible type "int"; '
                        'expected "datetime | None"')
    assert error_at(15, 'Missing named argument "developer" for "search"')
    # get answers the record of any kind, or None: narrowed before use
    assert error_at(16, 'Item "Marker" of') and error_at(16, 'Item "None" of')
    assert error_at(19, 'Argument "embed" to "open" of "Memory" has incompatible type '
                        '"Callable[[list[str]], list[str]]"')
    assert error_at(20, 'Unsupported operand types for + ("float" and "datetime")')
