"""The ``zelk`` command: a look into a memory's directory from the shell.

    zelk stats DIR                 what the memory holds
    zelk search DIR "words"        its logs and notes found by words
    zelk export DIR [--kind K]     every record, one JSON line each
    zelk verify DIR                its files checked, nothing changed
    zelk checkpoint DIR            a checkpoint written
    zelk serve ...                 the memory served to an assistant, where installed

Every subcommand takes ``--json`` for scripts. A directory that is open in
another process is refused (exit 2), as is one that holds no memory; stats,
search, export and checkpoint open the memory as its owner would (and so
finish what a crash left: a torn journal tail cut off, a checkpoint left half
done completed), while verify reads the files and changes nothing.

Exit codes: 0 done; 1 verify found a problem, or the work failed part-way;
2 a usage mistake or a memory that cannot be opened; 130 interrupted.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import importlib
import json
import logging
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal, NoReturn, TextIO, cast

import zelk_graph

from . import __version__, _native
from ._progress import Progress, on_terminal, status
from .errors import CorruptJournalError, LockedError
from .memory import Memory
from .types import SearchHit

__all__ = ["main"]

MANIFEST = ".zelk_manifest"
JOURNAL_PREFIX = ".zelk_journal."
# A memory whose files are larger than this takes about a second or more to
# load: a line on standard error says what is going on meanwhile.
SLOW_LOAD_BYTES = 48 << 20
EXPORT_PAGE = 512  # records read under one hold of the memory
TEXT_WIDTH = 160   # what a human-readable search hit shows of its text

Recover = Literal["refuse", "truncate"]


class Failure(Exception):
    """An expected failure: its message is printed on one line, and the
    command exits with `code`."""

    def __init__(self, message: str, code: int = 2) -> None:
        super().__init__(message)
        self.code = code


class _Parser(argparse.ArgumentParser):
    """Usage mistakes on one line, with where to read more."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


# --- small formatting helpers -----------------------------------------------------------

def _iso(ms: int) -> str:
    moment = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(milliseconds=ms)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _short_time(ms: int) -> str:
    moment = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(milliseconds=ms)
    return moment.strftime("%Y-%m-%d %H:%M:%SZ")


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    value = float(n)
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        value /= 1024
        if value < 1024 or unit == "TiB":
            return f"{value:.1f} {unit}"
    raise AssertionError("unreachable")


def _one_line(text: str, width: int = TEXT_WIDTH) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= width else flat[: width - 1] + "…"


def _named(name: str | None) -> str:
    return "(none)" if name is None else name


def _emit(document: Any, out: TextIO) -> None:
    out.write(json.dumps(document, ensure_ascii=False) + "\n")


def _json_or_text(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return text


# --- the memory's directory ---------------------------------------------------------------

def _memory_directory(given: str) -> Path:
    """The directory as an absolute path, once it is known to hold a memory:
    a directory that does not, or is no directory at all, is refused before
    anything would create files in it."""
    path = Path(given).expanduser().resolve()
    if not path.exists():
        raise Failure(f"{given}: no such directory")
    if not path.is_dir():
        raise Failure(f"{given}: not a directory")
    try:
        names = os.listdir(path)
    except OSError as e:
        raise Failure(f"{given}: cannot be read: {e.strerror}") from None
    if not any(n in (MANIFEST, _native.BINARY_SNAPSHOT, _native.JSON_SNAPSHOT) or n.startswith(JOURNAL_PREFIX)
               for n in names):
        raise Failure(f"{given}: holds no memory (no {MANIFEST}, snapshot or journal file)")
    return path


def _files_size(path: Path) -> int:
    total = 0
    for name in os.listdir(path):
        if name in (_native.BINARY_SNAPSHOT, _native.JSON_SNAPSHOT) or name.startswith(JOURNAL_PREFIX):
            try:
                total += (path / name).stat().st_size
            except OSError:
                pass
    return total


def _locked(e: OSError, hint: str) -> Failure:
    return Failure(f"{e.strerror or e}; {hint}")


@contextmanager
def _opened(given: str, *, recover: str = "refuse") -> Iterator[Memory]:
    """The memory of `given`, open for the command and closed after it."""
    path = _memory_directory(given)
    size = _files_size(path)
    try:
        with status(f"loading {given} ({_size(size)})…", slow=size >= SLOW_LOAD_BYTES):
            memory = Memory.open(path, durability="sync", recover=cast(Recover, recover), create=False)
    except LockedError as e:
        raise _locked(e, "close it there first") from None
    except CorruptJournalError as e:
        # The memory's own advice names the companion's argument; here it is
        # an option of checkpoint.
        message = str(e.strerror).split("; open with", 1)[0]
        raise Failure(f"{message}; `zelk verify {given}` lists the damage, and `zelk checkpoint --recover truncate "
                      f"{given}` keeps what comes before it") from None
    except OSError as e:
        raise Failure(f"{given}: cannot open the memory: {e.strerror or e}") from None
    try:
        yield memory
    finally:
        memory.close()


def _summary(memory: Memory, by_owner: bool) -> dict[str, Any]:
    # The companion's private helpers are this package's own.
    text = _native.helper(memory._native, "_summarize_records")(1 if by_owner else 0)
    return _native.success("_summarize_records", text)


def _journal(memory: Memory) -> dict[str, Any]:
    found: dict[str, Any] = json.loads(memory._store._journal_stats())
    return found


# --- stats -------------------------------------------------------------------------------------

def _stats(args: argparse.Namespace, out: TextIO) -> int:
    with _opened(args.directory) as memory:
        metrics = memory.stats()
        summary = _summary(memory, by_owner=True)
        journal = _journal(memory)
        recovery = memory.recovery
        path = memory.directory
    assert path is not None
    binary, text = path / _native.BINARY_SNAPSHOT, path / _native.JSON_SNAPSHOT
    checkpoint: dict[str, Any] | None = None
    if binary.exists():
        checkpoint = {"time": _iso(int(binary.stat().st_mtime * 1000)), "binary_bytes": binary.stat().st_size,
                      "json_bytes": text.stat().st_size if text.exists() else None}
    journal_name = Path(journal["journal"]).name if journal["journal"] else None
    document = {
        "directory": str(path),
        "records": metrics.total_nodes,
        "edges": metrics.total_edges,
        "episodic_logs": metrics.episodic_logs,
        "knowledge_items": metrics.knowledge_items,
        "kinds": [{"kind": k["name"], "count": k["count"]} for k in summary["kinds"]],
        "workspaces": [{"workspace": w["name"], "count": w["count"]} for w in summary["workspaces"]],
        "developers": [{"developer": d["name"], "count": d["count"]} for d in summary["developers"]],
        "journal": {"file": journal_name, "bytes": journal["journal_bytes"], "generation": journal["generation"],
                    "records": recovery.records_replayed},
        "last_checkpoint": checkpoint,
        "recovery": {"records_replayed": recovery.records_replayed, "bytes_dropped": recovery.bytes_dropped,
                     "warnings": list(recovery.warnings)},
    }
    if args.json:
        _emit(document, out)
        return 0
    def counted(items: list[dict[str, Any]]) -> str:
        return ", ".join(f"{_named(i['name'])} ({i['count']})" for i in items) or "none"

    width = max((len(_named(k["name"])) for k in summary["kinds"]), default=0)
    lines = [f"{'memory':<12}{path}", f"{'records':<12}{metrics.total_nodes} ({metrics.total_edges} edges)"]
    lines += [f"  {_named(k['name']):<{width}}  {k['count']}" for k in summary["kinds"]]
    lines.append(f"{'workspaces':<12}{counted(summary['workspaces'])}")
    lines.append(f"{'developers':<12}{counted(summary['developers'])}")
    if journal_name:
        changes = f"{recovery.records_replayed} change{'s' if recovery.records_replayed != 1 else ''}"
        lines.append(f"{'journal':<12}{journal_name}: {changes} since the last checkpoint, "
                     f"{_size(journal['journal_bytes'])}")
    else:
        lines.append(f"{'journal':<12}none (durability off)")
    if checkpoint:
        copy = f", JSON {_size(checkpoint['json_bytes'])}" if checkpoint["json_bytes"] is not None else ", no JSON copy"
        lines.append(f"{'checkpoint':<12}{checkpoint['time']} (binary {_size(checkpoint['binary_bytes'])}{copy})")
    else:
        lines.append(f"{'checkpoint':<12}none yet")
    out.write("\n".join(lines) + "\n")
    return 0


# --- search ------------------------------------------------------------------------------------

def _hit_document(hit: SearchHit) -> dict[str, Any]:
    return {"score": hit.score, "lexical": hit.lexical, "semantic": hit.semantic, "kind": hit.kind, "key": hit.key,
            "workspace": hit.workspace, "developer": hit.developer, "timestamp_ms": hit.timestamp_ms,
            "time": _iso(hit.timestamp_ms), "text": hit.text, "payload": hit.payload}


def _search(args: argparse.Namespace, out: TextIO) -> int:
    developer = "" if args.developer is None else args.developer
    with _opened(args.directory) as memory:
        try:
            hits = memory.search(args.words, workspace=args.workspace, developer=developer, limit=args.limit)
        except ValueError as e:
            raise Failure(str(e)) from None
        owners = _summary(memory, by_owner=True) if not hits and (args.workspace is None or args.developer is None) \
            else None
    if args.json:
        _emit({"query": args.words, "workspace": args.workspace, "developer": args.developer,
               "hits": [_hit_document(h) for h in hits]}, out)
    else:
        for h in hits:
            shown = h.text if h.kind == "note" else json.dumps(h.payload, ensure_ascii=False) \
                if h.payload is not None else h.text
            out.write(f"{h.score:.3f}  {h.kind:<4}  {h.key:<16}  {_short_time(h.timestamp_ms)}  {_one_line(shown)}\n")
        if not hits:
            out.write("no hits\n")
    if owners is not None:
        # Nothing found without a workspace or a developer: say which there are.
        workspaces = ", ".join(repr(w["name"]) for w in owners["workspaces"] if w["name"] is not None) or "none"
        developers = ", ".join(repr(d["name"]) for d in owners["developers"] if d["name"] is not None) or "none"
        workspace = "no workspace" if args.workspace is None else f"workspace {args.workspace!r}"
        developer = "no developer" if args.developer is None else f"developer {args.developer!r}"
        print(f"zelk: searched the records of {workspace} and {developer}; workspaces here: {workspaces}; "
              f"developers here: {developers} (--workspace, --developer)", file=sys.stderr)
    return 0


# --- export ------------------------------------------------------------------------------------

def _export_line(record: dict[str, Any]) -> dict[str, Any]:
    properties: dict[str, str] = record["properties"]
    # A log's payload is the event it was given; any other record's, its
    # properties as stored.
    payload: Any = properties
    if record["kind"] == "EpisodicLog" and "payload" in properties:
        payload = _json_or_text(properties["payload"])
    line = {"key": record["key"], "kind": record["kind"], "workspace": record["workspace"],
            "developer": record["developer"], "timestamp_ms": record["time"], "time": _iso(record["time"]),
            "payload": payload}
    if "embedding" in record:
        line["embedding"] = record["embedding"]
    return line


def _export(args: argparse.Namespace, out: TextIO) -> int:
    with _opened(args.directory) as memory:
        summary = _summary(memory, by_owner=False)
        kinds = {k["name"]: k["count"] for k in summary["kinds"]}
        total = sum(kinds.values()) if args.kind is None else kinds.get(args.kind, 0)
        if args.kind is not None and args.kind not in kinds:
            known = ", ".join(k for k in kinds if k is not None) or "none"
            print(f"zelk: no record of kind {args.kind!r} in {args.directory} (kinds here: {known})", file=sys.stderr)
        page = _native.helper(memory._native, "_export_records")
        # Drawn only when the lines go somewhere else than the terminal.
        shown = on_terminal(sys.stderr) and not on_terminal(out)
        with Progress("exporting", total=total, unit="records", enabled=shown) as progress:
            start: int | None = 0
            while start is not None:
                answer = _native.success("_export_records", page(args.kind, start, EXPORT_PAGE,
                                                                  1 if args.embeddings else 0))
                for record in answer["records"]:
                    _emit(_export_line(record), out)
                progress.advance(len(answer["records"]))
                start = answer["next"]
    return 0


# --- verify ------------------------------------------------------------------------------------

def _verify(args: argparse.Namespace, out: TextIO) -> int:
    path = _memory_directory(args.directory)
    with Progress(f"verifying {args.directory}"):
        try:
            found = _native.success("_check_directory", _native.helper(zelk_graph, "_check_directory")(str(path)))
        except zelk_graph._LockedError as e:
            raise _locked(e, "verify reads only a directory that no process has open: close it there first") \
                from None
        except OSError as e:
            raise Failure(f"{args.directory}: cannot verify: {e.strerror or e}") from None
    problems = found["problems"]

    def shown(file: str) -> str:
        # Named as the directory was given: `zelk verify memory` says memory/.zelk_journal.2.
        inside = os.path.relpath(file, path)
        return file if inside.startswith("..") else os.path.join(args.directory, inside)

    if args.json:
        _emit({"directory": str(path), "sound": not problems, **{k: found[k] for k in
                                                               ("generation", "files", "problems", "notes")}}, out)
        return 1 if problems else 0
    for f in found["files"]:
        records = f", {f['records']} record{'s' if f['records'] != 1 else ''}" if f["records"] is not None else ""
        out.write(f"{'ok ' if f['sound'] else 'BAD'}  {shown(f['file'])}  ({f['role']}, {_size(f['bytes'] - f['room'])}"
                  f"{records})\n")
    for p in problems:
        where = f"byte {p['offset']}: " if p["offset"] is not None else ""
        out.write(f"{shown(p['file'])}: {where}{p['what']}\n")
    for note in found["notes"]:
        out.write(f"note: {note}\n")
    count = len(problems)
    verdict = "sound" if not count else f"{count} problem{'s' if count != 1 else ''}"
    out.write(f"{args.directory}: {verdict}\n")
    return 1 if problems else 0


# --- checkpoint ------------------------------------------------------------------------------

def _checkpoint(args: argparse.Namespace, out: TextIO) -> int:
    notices: list[str] = []

    class _Notices(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            notices.append(record.getMessage())

    catcher = _Notices(logging.WARNING)
    with _opened(args.directory, recover=args.recover) as memory:
        logger = logging.getLogger("zelk")
        logger.addHandler(catcher)
        try:
            memory.save()
        except OSError as e:
            raise Failure(f"{args.directory}: the checkpoint failed: {e.strerror or e}", code=1) from None
        finally:
            logger.removeHandler(catcher)
        records = memory.stats().total_nodes
        journal = _journal(memory)
        recovery = memory.recovery
        path = memory.directory
    assert path is not None
    files: list[dict[str, Any]] = [{"file": str(path / name), "bytes": (path / name).stat().st_size}
             for name in (_native.BINARY_SNAPSHOT, _native.JSON_SNAPSHOT) if (path / name).exists()]
    journal_name = Path(journal["journal"]).name if journal["journal"] else None
    if args.json:
        _emit({"directory": str(path), "records": records, "generation": journal["generation"], "files": files,
               "journal": journal_name, "notices": notices,
               "recovery": {"records_replayed": recovery.records_replayed, "bytes_dropped": recovery.bytes_dropped,
                            "warnings": list(recovery.warnings)}}, out)
        return 0
    written = " and ".join(f"{Path(f['file']).name} ({_size(f['bytes'])})" for f in files)
    out.write(f"checkpoint of {path}: {records} record{'s' if records != 1 else ''} written to {written}")
    out.write(f"; the journal goes on in {journal_name}\n" if journal_name else "\n")
    return 0


# --- serve -------------------------------------------------------------------------------------

def _serve(argv: Sequence[str]) -> int:
    """``zelk serve``: its options and its work are the server module's; it
    is imported only here, so that the other subcommands never load it."""
    try:
        mcp_server = importlib.import_module(f"{__package__}.mcp_server")
    except ModuleNotFoundError as e:
        if e.name != f"{__package__}.mcp_server":
            print(f"zelk serve cannot start: {e}", file=sys.stderr)
            return 2
        print("zelk serve is not available in this installation", file=sys.stderr)
        return 2
    parser = _Parser(prog="zelk serve", description="Serves a memory to an assistant.")
    mcp_server.add_arguments(parser)
    code: int = mcp_server.run(parser.parse_args(list(argv)))
    return code


# --- the parser --------------------------------------------------------------------------------

def _directory(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("directory", metavar="DIR", help="the memory's directory")
    parser.add_argument("--json", action="store_true", help="one JSON document on standard output, for scripts")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


Command = Callable[[argparse.Namespace, TextIO], int]


def parser() -> argparse.ArgumentParser:
    top = _Parser(prog="zelk", description="Looks into a memory kept in a directory: what it holds, a search, "
                  "every record as JSON lines, a check of its files, a checkpoint.",
                  epilog="Exit codes: 0 done, 1 problems found or the work failed, 2 a usage mistake or a memory "
                  "that cannot be opened.")
    top.add_argument("--version", action="version", version=f"zelk {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)

    p = commands.add_parser("stats", help="what the memory holds",
                            description="Counts the records by kind, workspace and developer, and tells the "
                            "journal's size and the last checkpoint.")
    _directory(p)
    p.set_defaults(run=_stats)

    p = commands.add_parser("search", help="the logs and notes that hold some words",
                            description="Searches the logs and notes by words (no embedder here), best first. "
                            "Without --workspace, the records of no workspace (notes of every workspace "
                            "included); without --developer, the records of no developer.")
    _directory(p)
    p.add_argument("words", help="what to look for")
    p.add_argument("--workspace", metavar="W", help="the workspace searched")
    p.add_argument("--developer", metavar="D", help="the developer searched for")
    p.add_argument("--limit", metavar="N", type=_positive, default=10, help="at most N hits (10)")
    p.set_defaults(run=_search)

    p = commands.add_parser("export", help="every record as JSON lines",
                            description="Writes every record as one JSON line on standard output: key, kind, "
                            "workspace, developer, time and payload (a log's event, or another record's "
                            "properties).")
    _directory(p)
    p.add_argument("--kind", metavar="K", help="only records of kind K, as stats lists them (Rule, EpisodicLog, "
                   "KnowledgeItem, ...)")
    p.add_argument("--embeddings", action="store_true", help="each record's embedding too")
    p.set_defaults(run=_export)

    p = commands.add_parser("verify", help="checks the files, changing nothing",
                            description="Checks the checksums of the manifest, both snapshot files and every "
                            "journal record, and that they fit together, without changing anything. A directory "
                            "that a process has open is refused. Exit 0 when sound, 1 with a line per problem.")
    _directory(p)
    p.set_defaults(run=_verify)

    p = commands.add_parser("checkpoint", help="writes a checkpoint",
                            description="Opens the memory, writes a checkpoint (both snapshot files) and closes it.")
    _directory(p)
    p.add_argument("--recover", choices=("refuse", "truncate"), default="refuse",
                   help="a journal damaged before intact records: refuse it (the default), or keep what comes "
                   "before the damage and move the journal aside")
    p.set_defaults(run=_checkpoint)

    commands.add_parser("serve", help="serves the memory to an assistant (where installed)", add_help=False)
    return top


def _warnings_to_stderr() -> None:
    # What the companion logs as a warning (a torn journal tail dropped, a
    # fallback to the JSON copy) is worth a line here.
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(logging.WARNING)
    handler.setFormatter(logging.Formatter("zelk: %(message)s"))
    logger = logging.getLogger("zelk")
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; answers the exit code."""
    args_list = list(sys.argv[1:] if argv is None else argv)
    if args_list[:1] == ["serve"]:
        return _serve(args_list[1:])
    args = parser().parse_args(args_list)
    _warnings_to_stderr()
    out = sys.stdout
    try:
        run: Command = args.run
        return run(args, out)
    except Failure as e:
        out.flush()
        print(f"zelk: {e}", file=sys.stderr)
        return e.code
    except KeyboardInterrupt:
        print("zelk: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`zelk export DIR | head`): nothing more to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
