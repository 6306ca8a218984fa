"""The MCP server (`zelk serve DIR`) end to end: started as a child process
and spoken to over standard input and output by the MCP SDK's own client
(and, where the bytes on the wire or the process's exit matter, by hand).

Every server runs in a child process with a deadline: a hang fails the test.
"""

import datetime
import itertools
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
from contextlib import asynccontextmanager

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from companion_session import INSTALLED, PYTHON_DIR

from zelk import Memory  # noqa: E402  (after companion_session, which finds it)
from zelk.mcp_server import NEEDS_SDK  # noqa: E402

DEADLINE = 120  # seconds for one test's whole conversation with its servers

TOOLS = {"remember": ["kind"], "recall": ["query"], "forget": ["key"], "rules": [], "goals": [], "stats": []}


def serve_command(directory, *options):
    """The command line that starts a server on `directory`: the one place
    that says how the server is started."""
    return [sys.executable, "-m", "zelk", "serve", str(directory), *options]


def child_env(*paths):
    """This process's environment (a sanitizer run's preloads included), with
    `paths` ahead on PYTHONPATH, and the source tree when the companion is
    not installed."""
    env = dict(os.environ)
    extra = [str(p) for p in paths] + ([] if INSTALLED else [str(PYTHON_DIR)])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [*extra, os.environ.get("PYTHONPATH")]))
    return env


def within_deadline(body):
    """Runs the coroutine function `body` to its end, failing it after DEADLINE."""
    async def guarded():
        with anyio.fail_after(DEADLINE):
            await body()

    anyio.run(guarded)


class Server:
    """One server's command, the way to talk to it, and its stderr log."""

    started = itertools.count()

    def __init__(self, tmp_path, directory, *options, paths=()):
        command = serve_command(directory, *options)
        self.params = StdioServerParameters(command=command[0], args=command[1:], env=child_env(*paths),
                                            cwd=str(tmp_path))
        self.log_path = tmp_path / f"server-{next(self.started)}.log"

    @asynccontextmanager
    async def session(self):
        with open(self.log_path, "w") as errlog:
            async with stdio_client(self.params, errlog=errlog) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    yield session

    @property
    def log(self):
        return self.log_path.read_text()


async def call(session, tool, **arguments):
    """The structured answer of a tool call that must succeed."""
    result = await session.call_tool(tool, arguments)
    assert not result.is_error, f"{tool}({arguments}) answered an error: {result.content}"
    return result.structured_content


async def refused(session, tool, **arguments):
    """The error text of a tool call that must answer an error."""
    result = await session.call_tool(tool, arguments)
    assert result.is_error, f"{tool}({arguments}) answered {result.structured_content} instead of an error"
    return " ".join(block.text for block in result.content)


def test_remember_recall_forget_and_a_second_server_finds_what_was_kept(tmp_path):
    directory = tmp_path / "memory"
    first = Server(tmp_path, directory, "--workspace", "payments", "--developer", "ada")
    second = Server(tmp_path, directory, "--workspace", "payments", "--developer", "ada")
    kept = {}

    async def body():
        async with first.session() as s:
            listed = (await s.list_tools()).tools
            assert sorted(t.name for t in listed) == sorted(TOOLS)
            for tool in listed:
                assert tool.description, tool.name
                assert tool.input_schema["type"] == "object", tool.name
                assert sorted(tool.input_schema.get("required", [])) == TOOLS[tool.name], tool.name
            kind = next(t for t in listed if t.name == "remember").input_schema["properties"]["kind"]
            assert kind["enum"] == ["event", "rule", "goal", "note"]

            kept["tests"] = (await call(s, "remember", kind="event",
                                        event={"tool": "pytest", "result": "3 failed in test_refunds"}))["key"]
            kept["deploy"] = (await call(s, "remember", kind="event", text="deployed the staging cluster"))["key"]
            rebase = await call(s, "remember", kind="event", event={"tool": "git", "action": "rebase onto main"})
            assert (rebase["kind"], rebase["workspace"], rebase["developer"]) == ("event", "payments", "ada")
            kept["rule"] = (await call(s, "remember", kind="rule", text="Refunds need an audit line."))["key"]
            kept["goal"] = (await call(s, "remember", kind="goal", text="Ship partial refunds."))["key"]
            assert len({*kept.values(), rebase["key"]}) == 5

            hits = (await call(s, "recall", query="rebase", limit=5))["hits"]
            assert [(h["key"], h["kind"], h["event"]) for h in hits] == \
                [(rebase["key"], "event", {"tool": "git", "action": "rebase onto main"})]
            assert hits[0]["score"] > 0 and hits[0]["workspace"] == "payments" and hits[0]["developer"] == "ada"
            when = datetime.datetime.fromisoformat(hits[0]["time"].replace("Z", "+00:00"))
            assert abs(datetime.datetime.now(datetime.timezone.utc) - when) < datetime.timedelta(minutes=10)

            assert await call(s, "forget", key=rebase["key"]) == {"key": rebase["key"], "forgotten": True}
            assert (await call(s, "forget", key=rebase["key"]))["forgotten"] is False
            assert (await call(s, "recall", query="rebase"))["hits"] == []

        async with second.session() as s:
            hits = (await call(s, "recall", query="pytest refunds staging", limit=10))["hits"]
            assert sorted(h["key"] for h in hits) == sorted([kept["tests"], kept["deploy"]])
            staging = next(h for h in hits if h["key"] == kept["deploy"])
            assert staging["text"] == "deployed the staging cluster"
            assert (await call(s, "recall", query="rebase"))["hits"] == []
            rules = await call(s, "rules")
            assert rules["rules"] == [{"key": kept["rule"], "text": "Refunds need an audit line.",
                                       "workspace": "payments"}]
            goals = (await call(s, "goals"))["goals"]
            assert [(g["key"], g["text"], g["workspace"]) for g in goals] == \
                [(kept["goal"], "Ship partial refunds.", "payments")]
            stats = await call(s, "stats")
            assert (stats["events"], stats["notes"], stats["records"]) == (2, 0, 4)
            # Another developer's view of the same workspace holds none of ada's rules.
            assert (await call(s, "rules", developer="bob"))["rules"] == []

    within_deadline(body)
    # Each server closed the memory before it exited (and so let the next one open it).
    for server in (first, second):
        assert f"closed {directory}" in server.log, server.log


# Calls that must answer an error, with a word the error must hold, to a
# server started without a default developer.
BAD_CALLS = [
    ("recall", {"query": "refunds"}, "developer"),
    ("remember", {"kind": "rule", "text": "Use tabs."}, "developer"),
    ("remember", {"kind": "event", "event": {"tool": "make"}}, "developer"),
    ("rules", {"workspace": "payments"}, "developer"),
    ("goals", {}, "developer"),
    ("remember", {"kind": "event", "text": "ran make", "event": {"tool": "make"}, "developer": "ada"}, "not both"),
    ("remember", {"kind": "note", "developer": "ada"}, "text"),
    ("remember", {"kind": "rule", "event": {"a": 1}, "developer": "ada"}, "event"),
    ("remember", {"kind": "memo", "text": "x", "developer": "ada"}, "kind"),
    ("remember", {"kind": "rule", "text": 42, "developer": "ada"}, "text"),
    ("recall", {"query": "refunds", "developer": "ada", "limit": 0}, "limit"),
    ("recall", {"query": "refunds", "developer": "ada", "kinds": ["rule"]}, "kinds"),
    ("recall", {"query": "   ", "developer": "ada"}, "query"),
    ("forget", {}, "key"),
    ("no_such_tool", {}, "no_such_tool"),
]


def test_bad_calls_answer_errors_and_the_server_keeps_serving(tmp_path):
    server = Server(tmp_path, tmp_path / "memory", "--workspace", "payments")
    answers = []

    async def body():
        async with server.session() as s:
            for tool, arguments, word in BAD_CALLS:
                answers.append((tool, arguments, word, await refused(s, tool, **arguments)))
            # Still serving, and nothing was written by the refused calls.
            assert await call(s, "stats") == {"directory": str(tmp_path / "memory"), "records": 0, "events": 0,
                                              "notes": 0, "links": 0}
            # A note belongs to no developer, so it needs none.
            note = await call(s, "remember", kind="note", text="Refund windows are 30 days.")
            assert note["developer"] is None
            hits = (await call(s, "recall", query="refund windows", developer="bob"))["hits"]
            assert [(h["key"], h["kind"]) for h in hits] == [(note["key"], "note")]

    within_deadline(body)
    wrong = [(tool, arguments, word, text) for tool, arguments, word, text in answers if word not in text]
    assert not wrong, wrong
    assert "developer" in answers[0][3] and "--developer" in answers[0][3]
    assert f"closed {tmp_path / 'memory'}" in server.log


# A deterministic embedder: words of one concept share a dimension, any other
# word gets one of its own. It also prints to standard output, which the
# server must keep off the wire.
EMBEDDER = textwrap.dedent("""
    import sys, zlib

    CONCEPTS = [{"car", "automobile", "vehicle"}, {"bug", "defect", "fault"}]

    def embed(texts):
        print("embedding", len(texts), "texts")
        sys.stdout.flush()
        out = []
        for text in texts:
            v = [0.0] * 768
            for word in text.lower().replace('"', " ").replace(":", " ").split():
                place = next((i for i, c in enumerate(CONCEPTS) if word in c), None)
                v[place if place is not None else 16 + zlib.crc32(word.encode()) % 700] += 1.0
            out.append(v)
        return out
""")


@pytest.fixture
def embedder_dir(tmp_path):
    where = tmp_path / "embedders"
    where.mkdir()
    (where / "tiny_embedder.py").write_text(EMBEDDER)
    return where


def test_an_embedder_finds_records_by_meaning(tmp_path, embedder_dir):
    directory = tmp_path / "memory"
    options = ("--workspace", "garage", "--developer", "ada")
    with_embedder = Server(tmp_path, directory, *options, "--embed", "tiny_embedder:embed", paths=[embedder_dir])
    words_only = Server(tmp_path, directory, *options)

    async def body():
        async with with_embedder.session() as s:
            note = (await call(s, "remember", kind="note", text="The automobile would not start."))["key"]
            event = (await call(s, "remember", kind="event", event={"found": "a defect in the brakes"}))["key"]
            await call(s, "remember", kind="event", text="rebased the branch")
            # No word in common with either record: only their meaning matches.
            hits = (await call(s, "recall", query="car", limit=3))["hits"]
            assert [h["key"] for h in hits][:1] == [note], hits
            assert event not in [h["key"] for h in hits]
            hits = (await call(s, "recall", query="bug", kinds=["event"]))["hits"]
            assert [h["key"] for h in hits] == [event]
        async with words_only.session() as s:
            assert (await call(s, "recall", query="car"))["hits"] == []
            assert [h["key"] for h in (await call(s, "recall", query="automobile"))["hits"]] == [note]

    within_deadline(body)
    # The embedder's print went to the log, not into the protocol.
    assert "embedding 1 texts" in with_embedder.log


def _message(line):
    message = json.loads(line)
    assert message.get("jsonrpc") == "2.0", line
    return message


@pytest.mark.parametrize("stop", ["close stdin", "SIGTERM", "SIGINT"])
def test_the_server_stops_cleanly(tmp_path, embedder_dir, stop):
    """Spoken to by hand: standard output carries JSON-RPC messages alone (the
    embedder's prints included), and closing standard input or a signal, with
    standard input still open, closes the memory and exits 0."""
    directory = tmp_path / "memory"
    command = serve_command(directory, "--developer", "ada", "--embed", "tiny_embedder:embed")
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env(embedder_dir), cwd=tmp_path, text=True)
    # A server that stops answering is killed, which ends any read below.
    watchdog = threading.Timer(DEADLINE, proc.kill)
    watchdog.start()
    try:
        def send(message):
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
            proc.stdin.flush()

        send({"id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "0"}}})
        answer = _message(proc.stdout.readline())
        assert answer["id"] == 1 and answer["result"]["serverInfo"]["name"] == "zelk", answer
        send({"method": "notifications/initialized"})
        send({"id": 2, "method": "tools/call", "params": {
            "name": "remember", "arguments": {"kind": "event", "event": {"tool": "pytest", "result": "green"}}}})
        answer = _message(proc.stdout.readline())
        assert answer["id"] == 2 and not answer["result"].get("isError"), answer
        key = answer["result"]["structuredContent"]["key"]

        if stop == "close stdin":
            proc.stdin.close()
        else:
            proc.send_signal(getattr(signal, stop))
        # Waited for with standard input still open in the signal cases: the
        # signal alone must stop the server. (What it writes after this point
        # is a few lines, well within a pipe's buffer.)
        proc.wait(timeout=30)
        rest, errors = proc.stdout.read(), proc.stderr.read()
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()
    assert proc.returncode == 0, errors
    for line in rest.splitlines():
        _message(line)
    assert "embedding 1 texts" in errors
    assert f"closed {directory}" in errors
    # The directory is free again, and holds the event.
    with Memory.open(directory, create=False) as mem:
        assert mem.get(key).payload == {"tool": "pytest", "result": "green"}


# A package named mcp that fails to import as a missing one does.
NO_SDK = "raise ModuleNotFoundError(\"No module named 'mcp'\", name='mcp')\n"


def test_without_the_sdk_the_server_says_how_to_install_it(tmp_path):
    (tmp_path / "hide" / "mcp").mkdir(parents=True)
    (tmp_path / "hide" / "mcp" / "__init__.py").write_text(NO_SDK)
    proc = subprocess.run(serve_command(tmp_path / "memory"), capture_output=True, text=True, timeout=DEADLINE,
                          env=child_env(tmp_path / "hide"), cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout, proc.stderr.strip()) == (2, "", NEEDS_SDK)
    assert not (tmp_path / "memory").exists()


@pytest.mark.parametrize("embed, message", [
    ("tiny_embedder", "MODULE:FUNCTION"),
    ("no_such_module_here:embed", "cannot import no_such_module_here"),
    ("tiny_embedder:absent", "tiny_embedder has no absent"),
    ("tiny_embedder:CONCEPTS", "not a function"),
])
def test_an_embedder_that_cannot_be_loaded_stops_the_server_before_it_starts(tmp_path, embedder_dir, embed,
                                                                             message):
    proc = subprocess.run(serve_command(tmp_path / "memory", "--embed", embed), capture_output=True, text=True,
                          timeout=DEADLINE, env=child_env(embedder_dir), cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert message in proc.stderr
    assert not (tmp_path / "memory").exists()


def test_a_directory_open_elsewhere_is_refused(tmp_path):
    with Memory.open(tmp_path / "memory"):
        proc = subprocess.run(serve_command(tmp_path / "memory"), capture_output=True, text=True,
                              timeout=DEADLINE, env=child_env(), cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout) == (1, ""), proc.stderr
    assert "cannot open the memory" in proc.stderr
