"""``zelk serve DIR``: the memory kept in DIR, served to an assistant over the
Model Context Protocol on standard input and output.

    zelk serve ./memory --workspace payments --developer ada

The tools (``remember``, ``recall``, ``forget``, ``rules``, ``goals``,
``stats``) are those of ``zelk.Memory``, described for an assistant, each
with a JSON schema of its arguments and of its answer. The server runs until
the client closes standard input, or until SIGTERM or SIGINT, and then closes
the memory (exit status 0). Standard output carries the protocol alone;
messages go to standard error.

The MCP SDK (the extra ``zelk_graph[mcp]``) is imported only by ``run``, so
this module imports without it.
"""

# No `from __future__ import annotations` here: the SDK reads each tool's
# parameter types from its signature, and the tools are defined inside
# `_tools`, where names in string annotations would not resolve.

import argparse
import datetime as _dt
import importlib
import json
import logging
import os
import signal
import stat
import sys
import threading
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import Any, NamedTuple

from .errors import ZelkError
from .memory import Memory
from .types import Embedder, SearchHit

__all__ = ["add_arguments", "run"]

NEEDS_SDK = "zelk serve needs the MCP SDK: pip install 'zelk_graph[mcp]'"

log = logging.getLogger("zelk.serve")

# What the tools call the kinds of records, and the companion's names for the
# kinds a search finds.
_REMEMBER_KINDS = ("event", "rule", "goal", "note")
_RECALL_KINDS = {"event": "log", "note": "note", "other": "node"}
_HIT_KINDS = {v: k for k, v in _RECALL_KINDS.items()}
_MAX_LIMIT = 100


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds what ``zelk serve`` takes: the directory, the defaults for the
    tools' workspace and developer, the embedder, and the log level."""
    parser.add_argument("directory", metavar="DIR",
                        help="the directory the memory is kept in (created when missing)")
    parser.add_argument("--workspace", metavar="W", default=None,
                        help="the workspace a tool uses when its call names none (default: no workspace)")
    parser.add_argument("--developer", metavar="D", default=None,
                        help="the developer a tool uses when its call names none (default: the call must name one)")
    parser.add_argument("--embed", metavar="MODULE:FUNCTION", default=None,
                        help="an embedder: a function that takes a list of texts and answers one embedding of "
                             "768 values for each; writes and searches then use meaning as well as words")
    parser.add_argument("--log-level", choices=("debug", "info", "warning", "error"), default="info",
                        help="how much the server tells on standard error (default: info)")


class _Sdk(NamedTuple):
    """The parts of the MCP SDK the server uses, imported by ``run``."""

    anyio: ModuleType
    types: ModuleType
    mcpserver: ModuleType
    lowlevel: ModuleType
    stdio: ModuleType
    exceptions: ModuleType
    mcp_error: type[Exception]
    version: str


class _MissingSdk(Exception):
    pass


def _import_sdk() -> _Sdk:
    try:
        import mcp  # noqa: F401  (only whether it is there)
    except ImportError as e:
        raise _MissingSdk(NEEDS_SDK) from e
    from importlib import metadata

    try:
        version = metadata.version("mcp")
    except metadata.PackageNotFoundError:
        version = "unknown"
    try:
        import anyio
        import mcp.server.lowlevel as lowlevel
        import mcp.server.mcpserver as mcpserver
        import mcp.server.mcpserver.exceptions as exceptions
        import mcp.server.stdio as stdio
        import mcp.types as types
        from mcp.shared.exceptions import MCPError
    except ImportError as e:
        raise _MissingSdk(f"zelk serve needs the MCP SDK 2.x, found mcp {version} ({e}): "
                          "pip install 'zelk_graph[mcp]'") from e
    return _Sdk(anyio, types, mcpserver, lowlevel, stdio, exceptions, MCPError, version)


class _UsageError(Exception):
    pass


def _load_embedder(spec: str) -> Embedder:
    """The function `spec` ("package.module:function", or
    "module:Class.method") names, imported."""
    module_name, sep, attribute = spec.partition(":")
    if not sep or not module_name or not attribute:
        raise _UsageError(f"--embed takes MODULE:FUNCTION, got {spec!r}")
    try:
        target: Any = importlib.import_module(module_name)
    except Exception as e:  # an import runs arbitrary code: any failure is the embedder's
        raise _UsageError(f"--embed {spec}: cannot import {module_name}: {type(e).__name__}: {e}") from e
    for part in attribute.split("."):
        try:
            target = getattr(target, part)
        except AttributeError:
            raise _UsageError(f"--embed {spec}: {module_name} has no {attribute}") from None
    if not callable(target):
        raise _UsageError(f"--embed {spec}: {attribute} is a {type(target).__name__}, not a function")
    embed: Embedder = target
    return embed


class _EmbedderFailed(Exception):
    """The embedder raised: its message reaches the client as the tool's error."""


def _guarded(embed: Embedder) -> Embedder:
    def call(texts: list[str]) -> Sequence[Any]:
        try:
            return embed(texts)
        except Exception as e:
            log.warning("the embedder failed: %s: %s", type(e).__name__, e)
            raise _EmbedderFailed(f"the embedder failed: {type(e).__name__}: {e}") from e

    return call


def _time(ms: int) -> str:
    moment = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(milliseconds=ms)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


class _Service:
    """What the tools do, on one open memory. Calls are serialised: the
    embedder the user gave need not be safe to call from several threads."""

    def __init__(self, memory: Memory, workspace: str | None, developer: str | None) -> None:
        self.memory = memory
        self.default_workspace = workspace
        self.default_developer = developer
        self.lock = threading.Lock()

    def workspace(self, given: str | None) -> str | None:
        return given if given is not None else self.default_workspace

    def developer(self, given: str | None) -> str:
        developer = given if given is not None else self.default_developer
        if developer is None:
            raise ValueError("no developer: pass `developer`, or start the server with --developer")
        return developer

    def remember(self, kind: str, text: str | None, event: Any, workspace: str | None,
                 developer: str | None) -> dict[str, Any]:
        if kind not in _REMEMBER_KINDS:
            raise ValueError(f"kind must be one of {', '.join(_REMEMBER_KINDS)}, got {kind!r}")
        ws = self.workspace(workspace)
        if kind == "event":
            if (text is None) == (event is None):
                raise ValueError("an event needs `event` (a JSON object) or `text`, not both")
            dev: str | None = self.developer(developer)
            with self.lock:
                key = self.memory.logs.add(event if event is not None else text, workspace=ws,
                                           developer=dev)  # type: ignore[arg-type]
        else:
            if event is not None:
                raise ValueError(f"a {kind} takes `text`; `event` is for kind \"event\"")
            if text is None:
                raise ValueError(f"a {kind} needs `text`")
            if kind == "note":
                dev = None  # a note belongs to no developer: every developer finds it
                with self.lock:
                    key = self.memory.knowledge.add(text, workspace=ws)
            else:
                dev = self.developer(developer)
                group = self.memory.rules if kind == "rule" else self.memory.goals
                with self.lock:
                    key = group.add(text, workspace=ws, developer=dev)
        log.info("remembered %s %s", kind, key)
        return {"key": key, "kind": kind, "workspace": ws, "developer": dev}

    def recall(self, query: str, limit: int, kinds: list[str] | None, workspace: str | None,
               developer: str | None) -> dict[str, Any]:
        if not query.strip():
            raise ValueError("query is empty")
        if not 1 <= limit <= _MAX_LIMIT:
            raise ValueError(f"limit must be 1 to {_MAX_LIMIT}, got {limit}")
        chosen = None if kinds is None else [_RECALL_KINDS[k] for k in kinds]
        ws, dev = self.workspace(workspace), self.developer(developer)
        with self.lock:
            hits = self.memory.search(query, workspace=ws, developer=dev, limit=limit,
                                      kinds=chosen)  # type: ignore[arg-type]
        return {"hits": [_hit(h) for h in hits]}

    def forget(self, key: str) -> dict[str, Any]:
        with self.lock:
            forgotten = self.memory.forget(key)
        log.info("forget %s: %s", key, "forgotten" if forgotten else "no such record")
        return {"key": key, "forgotten": forgotten}

    def rules(self, workspace: str | None, developer: str | None) -> dict[str, Any]:
        ws, dev = self.workspace(workspace), self.developer(developer)
        with self.lock:
            found = self.memory.rules.list(workspace=ws, developer=dev)
        return {"workspace": ws, "developer": dev,
                "rules": [{"key": r.key, "text": r.text, "workspace": r.workspace} for r in found]}

    def goals(self, workspace: str | None, developer: str | None) -> dict[str, Any]:
        ws, dev = self.workspace(workspace), self.developer(developer)
        with self.lock:
            found = self.memory.goals.list(workspace=ws, developer=dev)
        return {"workspace": ws, "developer": dev,
                "goals": [{"key": g.key, "text": g.text, "workspace": g.workspace, "time": _time(g.timestamp_ms)}
                          for g in found]}

    def stats(self) -> dict[str, Any]:
        with self.lock:
            metrics = self.memory.stats()
        return {"directory": str(self.memory.directory), "records": metrics.total_nodes,
                "events": metrics.episodic_logs, "notes": metrics.knowledge_items, "links": metrics.total_edges}


def _hit(hit: SearchHit) -> dict[str, Any]:
    kind = _HIT_KINDS[hit.kind]
    if kind == "event":
        # A logged text reads as itself; an object as its JSON text.
        text = hit.payload if isinstance(hit.payload, str) else json.dumps(hit.payload, ensure_ascii=False)
    else:
        text = hit.text
    return {"key": hit.key, "kind": kind, "text": text, "event": hit.payload if kind == "event" else None,
            "time": _time(hit.timestamp_ms), "score": hit.score, "workspace": hit.workspace,
            "developer": hit.developer}


# The failures a tool reports to the client as its error, with their message:
# bad arguments, a record or directory the memory refuses, a failing embedder.
_EXPECTED = (ValueError, TypeError, ZelkError, OSError, _EmbedderFailed)


def _tools(sdk: _Sdk, service: _Service) -> Any:
    """The tools, on an SDK server object that only defines them (its schemas
    come from the parameter types below)."""
    from typing import Annotated, Literal

    from pydantic import Field
    from typing_extensions import TypedDict  # pydantic wants this one before Python 3.12

    ToolError = sdk.exceptions.ToolError

    def call(fn: Callable[..., dict[str, Any]], *args: Any) -> Any:
        try:
            return fn(*args)
        except _EXPECTED as e:
            raise ToolError(str(e) or type(e).__name__) from e

    Workspace = Annotated[str | None, Field(
        description="the workspace (project) it belongs to; omitted: the server's default workspace, else none. "
                    "For rules and notes \"GLOBAL\" means every workspace")]
    Developer = Annotated[str | None, Field(
        description="who it is for; omitted: the server's default developer")]
    Scope = Annotated[str | None, Field(description="the workspace; omitted: the server's default workspace")]

    class Remembered(TypedDict):
        key: str
        kind: Literal["event", "rule", "goal", "note"]
        workspace: str | None
        developer: str | None

    class Hit(TypedDict):
        key: str
        kind: Literal["event", "note", "other"]
        text: str
        event: Any
        time: str
        score: float
        workspace: str | None
        developer: str | None

    class Recalled(TypedDict):
        hits: list[Hit]

    class Forgotten(TypedDict):
        key: str
        forgotten: bool

    class RuleItem(TypedDict):
        key: str
        text: str
        workspace: str | None

    class RuleList(TypedDict):
        workspace: str | None
        developer: str
        rules: list[RuleItem]

    class GoalItem(TypedDict):
        key: str
        text: str
        workspace: str | None
        time: str

    class GoalList(TypedDict):
        workspace: str | None
        developer: str
        goals: list[GoalItem]

    class Stats(TypedDict):
        directory: str
        records: int
        events: int
        notes: int
        links: int

    def remember(
        kind: Annotated[Literal["event", "rule", "goal", "note"], Field(
            description="event: something that happened; rule: an instruction to follow from now on; "
                        "goal: what the developer is working towards; note: a fact worth knowing later")],
        text: Annotated[str | None, Field(
            min_length=1, description="what to remember, in words (for an event: or give `event`)")] = None,
        event: Annotated[dict[str, Any] | None, Field(
            description="an event as a JSON object, such as {\"tool\": \"pytest\", \"result\": \"3 failed\"} "
                        "(kind \"event\" only)")] = None,
        workspace: Workspace = None,
        developer: Developer = None,
    ) -> Remembered:
        """Store an event, a rule, a goal or a note in long-term memory; answers its key."""
        result: Remembered = call(service.remember, kind, text, event, workspace, developer)
        return result

    def recall(
        query: Annotated[str, Field(min_length=1, description="what to look for, in words")],
        limit: Annotated[int, Field(ge=1, le=_MAX_LIMIT, description="at most this many hits")] = 10,
        kinds: Annotated[list[Literal["event", "note", "other"]] | None, Field(
            min_length=1, description="only these kinds of records; omitted: all")] = None,
        workspace: Scope = None,
        developer: Developer = None,
    ) -> Recalled:
        """Search long-term memory for events and notes by words (and meaning), best first."""
        result: Recalled = call(service.recall, query, limit, kinds, workspace, developer)
        return result

    def forget(key: Annotated[str, Field(min_length=1, description="the key remember or recall answered")]) \
            -> Forgotten:
        """Delete one record from memory by its key; answers whether something was forgotten."""
        result: Forgotten = call(service.forget, key)
        return result

    def rules(workspace: Scope = None, developer: Developer = None) -> RuleList:
        """List the rules that apply to a developer in a workspace (those of every workspace included)."""
        result: RuleList = call(service.rules, workspace, developer)
        return result

    def goals(workspace: Scope = None, developer: Developer = None) -> GoalList:
        """List a developer's goals in a workspace."""
        result: GoalList = call(service.goals, workspace, developer)
        return result

    def stats() -> Stats:
        """Tell how much the memory holds: records in all, events, notes and links."""
        result: Stats = call(service.stats)
        return result

    defaults = []
    if service.default_workspace is not None:
        defaults.append(f"the workspace is {service.default_workspace!r}")
    if service.default_developer is not None:
        defaults.append(f"the developer is {service.default_developer!r}")
    instructions = ("Long-term memory of a developer's work. Remember events, rules, goals and notes as they "
                    "come up; recall before answering questions about past work; list rules and goals at the "
                    "start of a task. Keys that remember and recall answer are what forget takes. "
                    + (f"Unless a call says otherwise, {' and '.join(defaults)}." if defaults else
                       "Each call that needs a developer must name one."))
    app = sdk.mcpserver.MCPServer("zelk", version=_version(), instructions=instructions)
    annotations = sdk.types.ToolAnnotations
    for fn, read_only, destructive in ((remember, False, False), (recall, True, False), (forget, False, True),
                                       (rules, True, False), (goals, True, False), (stats, True, False)):
        app.add_tool(fn, annotations=annotations(read_only_hint=read_only, destructive_hint=destructive,
                                                 open_world_hint=False))
    return app


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("zelk_graph")
    except metadata.PackageNotFoundError:
        return "0"


class _Lines:
    """The client's messages, one line each, read from a file descriptor.

    The SDK's own reader blocks a worker thread in read(), which a signal
    cannot interrupt: the server could then not stop on SIGTERM while the
    client keeps standard input open. This one waits for input in the event
    loop, so cancelling the server stops it at once.
    """

    def __init__(self, anyio: ModuleType, fd: int) -> None:
        self._anyio = anyio
        self._fd = fd
        # A pipe, socket or terminal can be waited on; a regular file (or the
        # null device) never makes read() wait.
        mode = os.fstat(fd).st_mode
        self._pollable = stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)
        self._buffer = bytearray()
        self._eof = False

    def __aiter__(self) -> "_Lines":
        return self

    async def __anext__(self) -> str:
        while True:
            end = self._buffer.find(b"\n")
            if end >= 0:
                line = bytes(self._buffer[:end + 1])
                del self._buffer[:end + 1]
                return line.decode("utf-8", "replace")
            if self._eof:
                if self._buffer:  # a last message without its newline
                    line = bytes(self._buffer)
                    self._buffer.clear()
                    return line.decode("utf-8", "replace")
                raise StopAsyncIteration
            chunk = await self._read()
            if chunk:
                self._buffer += chunk
            else:
                self._eof = True

    async def _read(self) -> bytes:
        if self._pollable:
            try:
                await self._anyio.wait_readable(self._fd)
            except OSError:  # a device the event loop cannot watch (such as /dev/null) does not block
                self._pollable = False
        else:
            await self._anyio.lowlevel.checkpoint()
        return os.read(self._fd, 1 << 16)


async def _serve(sdk: _Sdk, app: Any, stdin_fd: int) -> None:
    anyio = sdk.anyio
    types = sdk.types
    ToolError = sdk.exceptions.ToolError
    UnexpectedToolError = sdk.exceptions.UnexpectedToolError

    # The SDK server object defines the tools; this one serves them, so that
    # standard input is read the way _Lines does.
    async def list_tools(ctx: Any, params: Any) -> Any:
        return types.ListToolsResult(tools=await app.list_tools())

    async def call_tool(ctx: Any, params: Any) -> Any:
        try:
            return await app.call_tool(params.name, params.arguments or {})
        except sdk.mcp_error:
            raise
        except ToolError as e:
            if isinstance(e, UnexpectedToolError):
                log.error("tool %s failed", params.name, exc_info=e.__cause__ or e)
            else:
                log.info("tool %s answered an error: %s", params.name, e)
            return types.CallToolResult(content=[types.TextContent(type="text", text=str(e))], is_error=True)

    server = sdk.lowlevel.Server(app.name, version=app.version, instructions=app.instructions,
                                 on_list_tools=list_tools, on_call_tool=call_tool)

    async with anyio.create_task_group() as group:
        async def stop_on_signal() -> None:
            with anyio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as received:
                async for number in received:
                    log.info("%s: stopping", signal.Signals(number).name)
                    group.cancel_scope.cancel()
                    return

        group.start_soon(stop_on_signal)
        async with sdk.stdio.stdio_server(stdin=_Lines(anyio, stdin_fd)) as (read_stream, write_stream):
            await server.run(read_stream, write_stream, server.create_initialization_options())
        log.info("the client closed the connection")
        group.cancel_scope.cancel()


def _configure_logging(level: str) -> None:
    # Standard output is the protocol's: every message goes to standard error.
    root = logging.getLogger()
    if not root.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("zelk serve: %(levelname)s %(name)s: %(message)s"))
        root.addHandler(handler)
        root.setLevel(logging.WARNING)
    logging.getLogger("zelk").setLevel(level.upper())


def run(args: argparse.Namespace) -> int:
    """Serves the memory in ``args.directory`` over standard input and output
    until the client closes the connection (or SIGTERM/SIGINT); answers the
    exit status: 0 after a clean close, 1 when the memory cannot be opened,
    2 for a missing SDK or an embedder that cannot be loaded."""
    try:
        sdk = _import_sdk()
    except _MissingSdk as e:
        print(e, file=sys.stderr)
        return 2
    _configure_logging(getattr(args, "log_level", "info"))
    embed = None
    if getattr(args, "embed", None):
        try:
            embed = _guarded(_load_embedder(args.embed))
        except _UsageError as e:
            print(f"zelk serve: {e}", file=sys.stderr)
            return 2
    # Checked before the memory opens its files, which would otherwise take a
    # closed descriptor 0 or 1 and have the protocol run over them.
    for fd, name in ((0, "input"), (1, "output")):
        try:
            os.fstat(fd)
        except OSError:
            print(f"zelk serve: standard {name} is closed; the client speaks to the server over it",
                  file=sys.stderr)
            return 1
    # The client's pipe is read through a descriptor of its own, and
    # descriptor 0 is pointed at the null device meanwhile: a process the
    # embedder starts must not read the client's messages.
    wire = os.dup(0)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    try:
        return _serve_memory(sdk, args, embed, wire)
    finally:
        os.dup2(wire, 0)
        os.close(wire)


def _serve_memory(sdk: _Sdk, args: argparse.Namespace, embed: Embedder | None, wire: int) -> int:
    try:
        memory = Memory.open(args.directory, embed=embed)
    except (ZelkError, OSError, ValueError) as e:
        print(f"zelk serve: cannot open the memory in {args.directory}: {e}", file=sys.stderr)
        return 1
    try:
        service = _Service(memory, getattr(args, "workspace", None), getattr(args, "developer", None))
        app = _tools(sdk, service)
        log.info("serving %s (%d records) with MCP SDK %s%s", memory.directory, memory.stats().total_nodes,
                 sdk.version, f", embedder {args.embed}" if embed is not None else "")
        sdk.anyio.run(_serve, sdk, app, wire)
    finally:
        memory.close()
    log.info("closed %s", memory.directory)
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zelk.mcp_server",
                                     description="Serve a memory to an assistant over MCP (stdio).")
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
