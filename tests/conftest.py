"""Shared fixtures.

The module's state is process-wide and has no reset, so a test that needs an
empty graph or exact key texts runs its body in a fresh interpreter, in a
temporary working directory (snapshot files are written there).
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest


class FreshResult:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def json_lines(self):
        return [json.loads(line) for line in self.stdout.splitlines() if line.strip()]


@pytest.fixture
def fresh(tmp_path):
    """Runs Python source in a new interpreter with `zelk_graph as z` imported.

    The body's standard output is returned; a failing body fails the test with
    its standard error, unless `check=False`.
    """

    def run(body, check=True, cwd=None, timeout=120):
        source = "import json, sys\nimport zelk_graph as z\n" + textwrap.dedent(body)
        proc = subprocess.run(
            [sys.executable, "-c", source],
            cwd=cwd or tmp_path,
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
        )
        if check and proc.returncode != 0:
            pytest.fail(f"fresh interpreter failed ({proc.returncode}):\n{proc.stderr}")
        return FreshResult(proc)

    return run
