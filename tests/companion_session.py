"""Running the companion `zelk` in the tests: from the installed package, or
from the source tree when it is not installed (this process and the child
interpreters that `fresh` starts alike)."""

import importlib.util
import os
import pathlib
import sys
import textwrap

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent / "python"
_spec = importlib.util.find_spec("zelk")
# Not installed (or found here because another test file put the source tree
# on sys.path): the source tree is used.
INSTALLED = _spec is not None and not str(_spec.origin).startswith(str(PYTHON_DIR))
if _spec is None:
    sys.path.insert(0, str(PYTHON_DIR))

# A child's preamble: an empty Memory, and out(v) printing a result as a JSON
# line (dataclasses as dicts).
HEADER = "from zelk import Memory\nimport zelk, dataclasses, datetime\nmem = Memory()\n" \
         "def out(v): print(json.dumps(v, default=lambda d: dataclasses.asdict(d)))\n"


def child_environment(monkeypatch):
    """Lets child interpreters import the companion this process imports."""
    if not INSTALLED:
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")])))


def runner(fresh, monkeypatch, header=HEADER):
    """A function that runs the header and then the given parts in a fresh
    interpreter, answering its result (`fresh`'s)."""
    child_environment(monkeypatch)

    def go(*parts, cwd=None, check=True):
        return fresh(header + "".join(textwrap.dedent(p) for p in parts), cwd=cwd, check=check)

    return go
