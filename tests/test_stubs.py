"""The installed type stubs match the built module, so editors and type
checkers see every function as it is."""

import os
import re
import subprocess
import sys

import pytest
import zelk_graph as z

from signatures import NAMES


def test_all_fifty_functions_are_registered_in_order():
    assert z.__all__ == NAMES


@pytest.mark.skipif(os.environ.get("ZELK_SANITIZED") == "1", reason="the stubs are checked against the regular build")
def test_stubtest_finds_no_drift(tmp_path):
    pytest.importorskip("mypy")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zelk_graph", "--mypy-config-file", "/dev/null"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_help_reads_well():
    import pydoc

    text = pydoc.render_doc(z, renderer=pydoc.plaintext)
    assert "The formal python module instantiation." in text
    # From 3.13 on, pydoc puts a signature longer than its line width one
    # parameter a line; read back on one line, it is the same.
    one_line = re.sub(r"\(\s+", "(", re.sub(r"\s+\)", ")", re.sub(r",\s+", ", ", text)))
    assert "insert_node_with_edges(node_type, metadata_json, workspace_id=None, embedding=None)" in one_line
    assert "Dummy FFI mapping exporting to Python's Polars/PyTorch boundary." in text
