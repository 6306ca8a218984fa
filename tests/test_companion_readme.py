"""Every Python block of the README runs as written, each in a fresh
interpreter and an empty working directory of its own."""

import pathlib
import re
import subprocess
import sys

import pytest

from companion_session import child_environment

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def test_the_readme_has_python_blocks():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_a_readme_block_runs_as_written(block, tmp_path, monkeypatch):
    child_environment(monkeypatch)
    proc = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


def test_the_first_session_prints_what_it_says(tmp_path, monkeypatch):
    child_environment(monkeypatch)
    first = BLOCKS[0]
    proc = subprocess.run([sys.executable, "-c", first], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    printed = proc.stdout.splitlines()
    # each print's output is written in the comment beside it
    promised = [c.strip() for c in re.findall(r"print\(.*#(.*)$", first, re.M)]
    assert len(printed) == len(promised) == 2
    for line, comment in zip(printed, promised):
        head = comment.split("...")[0]
        assert line.startswith(head), (line, comment)
    # Every change was journaled; nothing asked for a checkpoint.
    assert sorted(p.name for p in (tmp_path / "memory").iterdir()) == [".zelk_journal.1", ".zelk_lock",
                                                                       ".zelk_manifest"]


def _recipes():
    """The embedder recipes' functions, defined as the README defines them."""
    (block,) = [b for b in BLOCKS if "def http_embedder" in b]
    names = {}
    exec(block, names)
    return names


def _unit(place):
    v = [0.0] * 768
    v[place] = 1.0
    return v


def test_the_http_embedder_recipe_speaks_the_protocol(monkeypatch):
    # A local service answering in the protocol's shape, its items out of
    # order: the recipe must put them back in the order of the texts.
    import http.server
    import json
    import threading
    import uuid

    from zelk import Memory

    requests = []

    class Service(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            requests.append((self.path, self.headers.get("Authorization"), body))
            data = [{"index": i, "embedding": _unit(len(t) % 768)} for i, t in enumerate(body["input"])]
            reply = json.dumps({"data": data[::-1]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/v1/embeddings"
        embed = _recipes()["http_embedder"](url, "some-model", api_key="secret")
        assert embed(["a", "bbb"]) == [_unit(1), _unit(3)]
        ws = f"http-{uuid.uuid4().hex}"
        mem = Memory(embed=embed)
        mem.knowledge.add("four", workspace=ws)
        (hit,) = mem.search("abcd", workspace=ws, developer="ada")  # same length, same vector
        assert (hit.text, hit.semantic) == ("four", 1.0)
    finally:
        server.shutdown()
        thread.join()
    assert requests[0] == ("/v1/embeddings", "Bearer secret", {"model": "some-model", "input": ["a", "bbb"]})


def test_the_sentence_model_recipe_encodes_in_one_batch(monkeypatch):
    import sys
    import types

    calls = []

    class Vectors:
        def __init__(self, rows):
            self.rows = rows

        def tolist(self):
            return self.rows

    class SentenceTransformer:
        def __init__(self, name):
            calls.append(("load", name))

        def encode(self, texts, normalize_embeddings):
            calls.append(("encode", list(texts), normalize_embeddings))
            return Vectors([_unit(i) for i, _ in enumerate(texts)])

    module = types.ModuleType("sentence_transformers")
    module.SentenceTransformer = SentenceTransformer
    monkeypatch.setitem(sys.modules, "sentence_transformers", module)
    embed = _recipes()["sentence_embedder"]()
    assert embed(["x", "y"]) == [_unit(0), _unit(1)]
    assert calls == [("load", "sentence-transformers/all-mpnet-base-v2"), ("encode", ["x", "y"], True)]
