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
    assert error_at(11, 'incompatible type "str"; expected "Embedding"')
