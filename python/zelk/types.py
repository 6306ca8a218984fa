"""The typed values the companion takes and answers.

Every result is a frozen dataclass whose fields are all typed; JSON that the
memory keeps as text (log payloads, identity documents, cached results, the
insights of a traversal) arrives already parsed.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Literal, Protocol, SupportsFloat, TypeAlias

__all__ = [
    "AuthorizedEmail",
    "CachedResult",
    "DeviceAccount",
    "Embedder",
    "Embedding",
    "Goal",
    "Identity",
    "Insight",
    "JsonInput",
    "JsonValue",
    "KnowledgeItem",
    "LoadReport",
    "LogEntry",
    "Marker",
    "Metric",
    "Metrics",
    "OtherRecord",
    "Profile",
    "Record",
    "Roster",
    "Rule",
    "SearchHit",
    "SearchKind",
    "Source",
    "TokenOwner",
    "Traversal",
    "TraversalHit",
]

JsonValue: TypeAlias = "dict[str, JsonValue] | list[JsonValue] | str | int | float | bool | None"
"""A parsed JSON value, as the companion answers it."""

JsonInput: TypeAlias = "Mapping[str, JsonInput] | Sequence[JsonInput] | str | int | float | bool | None"
"""Anything the companion can write as JSON: mappings with str keys, lists and
tuples, str, int, float (finite), bool and None."""


class Embedding(Protocol):
    """Any sequence of exactly 768 numbers: a list, a tuple, a numpy array.

    A str is not an embedding.
    """

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat: ...


Embedder: TypeAlias = Callable[[list[str]], Sequence[Embedding]]
"""A function that embeds texts: given a list of texts, it answers one
embedding of 768 values for each, in the same order (``Memory.open(path,
embed=fn)``)."""

SearchKind: TypeAlias = Literal["log", "note", "node"]
Durability: TypeAlias = Literal["sync", "batch", "off"]
"""How soon a memory kept in a directory has a change on the disk."""
"""What ``Memory.search`` finds: ``"log"`` (``logs.add``), ``"note"``
(``knowledge.add``), ``"node"`` (any other record with a text or an
embedding, written by the low-level functions or restored from elsewhere)."""


def _time(ms: int) -> _dt.datetime:
    return _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(milliseconds=ms)  # exact


@dataclass(frozen=True, slots=True)
class Rule:
    """A rule that applies to a developer in a workspace."""

    key: str
    """The record's key text, such as ``"NodeKey(4v1)"``; pass it to ``rules.delete``."""
    text: str
    """The rule as it was written."""
    workspace: str | None
    """The workspace it was stored for; None for a rule that applies everywhere."""


@dataclass(frozen=True, slots=True)
class Goal:
    """A project goal of a developer."""

    key: str
    """The record's key text; pass it to ``goals.delete``."""
    text: str
    """The goal as it was written."""
    workspace: str | None
    """The workspace it belongs to; None for a goal stored without one."""
    timestamp_ms: int
    """When it was stored, in milliseconds since the Unix epoch (UTC)."""


@dataclass(frozen=True, slots=True)
class Identity:
    """A developer's core identity: the document written last."""

    developer: str
    """Whose identity this is."""
    document: JsonValue
    """The document, parsed; None when the stored text is not JSON (see ``text``)."""
    text: str
    """The document exactly as stored."""


@dataclass(frozen=True, slots=True)
class Profile:
    """A developer's psych profile: the state written last."""

    key: str
    """The profile record's key text."""
    developer: str
    """Whose profile this is."""
    state: JsonValue
    """The state, parsed; None when the stored text is not JSON (see ``text``)."""
    text: str
    """The state exactly as stored."""


@dataclass(frozen=True, slots=True)
class LogEntry:
    """One logged event."""

    payload: JsonValue
    """The event, parsed; None when the stored text is not JSON (see ``text``)."""
    timestamp_ms: int
    """When it was logged, in milliseconds since the Unix epoch (UTC)."""
    key: str
    """The record's key text; ``Memory.get`` reads it, ``Memory.forget`` deletes it."""
    workspace: str | None
    """The workspace it was logged in; None for a log of no workspace."""
    developer: str | None
    """Who logged it."""
    text: str
    """The event exactly as stored (JSON text)."""

    @property
    def time(self) -> _dt.datetime:
        """``timestamp_ms`` as a timezone-aware datetime (UTC)."""
        return _time(self.timestamp_ms)


@dataclass(frozen=True, slots=True)
class KnowledgeItem:
    """A note kept in a workspace, found again by words and meaning."""

    key: str
    """The record's key text; pass it to ``knowledge.delete``."""
    text: str
    """The note as it was written."""
    workspace: str | None
    """Its workspace; None for a note visible in every workspace."""
    embedding: tuple[float, ...] | None = field(default=None, repr=False)
    """Its 768 values (``knowledge.all`` and ``Memory.get``; None when it has none or was not asked for)."""


@dataclass(frozen=True, slots=True)
class CachedResult:
    """A cached outside result, still current."""

    key: str
    """The record's key text; pass it to ``knowledge.delete``."""
    developer: str
    """Whose cache entry it is."""
    query: str
    """The query it answers."""
    result: JsonValue
    """The result, parsed."""


@dataclass(frozen=True, slots=True)
class Source:
    """A web source or domain on the trusted or the blocked list."""

    key: str
    """The record's key text; pass it to ``research.delete_source``."""
    url_or_domain: str
    """The source."""
    description: str
    """Why it is listed."""
    timestamp_ms: int
    """When it was listed, in milliseconds since the Unix epoch (UTC)."""


@dataclass(frozen=True, slots=True)
class SearchHit:
    """One result of ``Memory.search``, best first."""

    key: str
    """The record's key text; ``Memory.get`` reads the whole record, ``Memory.forget`` deletes it."""
    kind: SearchKind
    """``"log"``, ``"note"`` or ``"node"`` (another record with a text or an embedding)."""
    workspace: str | None
    """The record's workspace; None for a record of no workspace."""
    developer: str | None
    """Who wrote it; None for a note, which belongs to no developer."""
    timestamp_ms: int
    """When it was stored, in milliseconds since the Unix epoch (UTC)."""
    score: float
    """``(1 - alpha) * lexical + alpha * semantic``: above 0, at most 1."""
    lexical: float
    """The words: the record's BM25 score over the best one among the
    candidates (1.0 for the best match), 0 when it holds no word of the query."""
    semantic: float
    """The meaning: the cosine of the record's embedding with the query's,
    0 when it is negative or either has none."""
    text: str
    """The record's text exactly as stored: a log's JSON, a note's text."""
    payload: JsonValue
    """A log's event, parsed; a note's text (a str); for another record its
    text parsed when it is JSON, else the text."""

    @property
    def time(self) -> _dt.datetime:
        """``timestamp_ms`` as a timezone-aware datetime (UTC)."""
        return _time(self.timestamp_ms)


@dataclass(frozen=True, slots=True)
class TraversalHit:
    """One note found by ``Memory.traverse``."""

    insight: JsonValue
    """The note's text, parsed when the whole text is JSON, else the text itself."""
    score: float | None
    """The raw dot product with the query; None when it is not finite."""


@dataclass(frozen=True, slots=True)
class Traversal:
    """The records (notes, and logs that carry an embedding) whose embeddings best match a query, by raw
    dot product."""

    hits: tuple[TraversalHit, ...]
    """Best first."""
    nodes_traversed: int
    """How many records were looked at (every record in memory)."""


@dataclass(frozen=True, slots=True)
class TokenOwner:
    """Whom a device key belongs to."""

    developer: str
    """The developer's user id (``"unknown_uid"`` when the record has none)."""
    team: str
    """The developer's team (``"unknown_team"`` when the record has none)."""


@dataclass(frozen=True, slots=True)
class DeviceAccount:
    """One device key in the roster (never the hash)."""

    developer: str
    """The developer's user id."""
    team: str
    """The developer's team."""
    device_id: str
    """The device's id."""
    device_name: str
    """The device's name."""
    hostname: str
    """The host name last reported by ``access.update_device`` ("" before)."""
    ide: str
    """The IDE last reported by ``access.update_device`` ("" before)."""


@dataclass(frozen=True, slots=True)
class Roster:
    """Everyone with access: addresses and device keys, in storage order."""

    emails: tuple[str, ...]
    """Authorized addresses (an address authorized twice appears twice)."""
    accounts: tuple[DeviceAccount, ...]
    """Device keys."""


@dataclass(frozen=True, slots=True)
class Metrics:
    """How much the memory holds."""

    total_nodes: int
    """Every record."""
    total_edges: int
    """Edges (only restored snapshots carry any)."""
    knowledge_items: int
    """Notes stored with ``knowledge.add``."""
    episodic_logs: int
    """Events stored with ``logs.add``."""


@dataclass(frozen=True, slots=True)
class LoadReport:
    """What ``Memory.load`` restored."""

    directory: str
    """The directory it was loaded from."""
    loaded_from: Literal["binary", "json"]
    """Which file was read: the binary snapshot, or the JSON one as a fallback."""
    notices: tuple[str, ...]
    """Why the JSON file was read, when it was (also logged on the ``zelk`` logger)."""


@dataclass(frozen=True, slots=True)
class Recovery:
    """What opening a memory's directory recovered."""

    records_replayed: int
    """Journaled changes replayed on top of the last checkpoint."""
    bytes_dropped: int
    """Bytes of a journal record cut or garbled at its end (a crash mid-write), dropped."""
    warnings: tuple[str, ...]
    """What was dropped or fallen back on, and where (also logged on the ``zelk`` logger)."""


@dataclass(frozen=True, slots=True)
class Insight:
    """A message queued for a developer (``insights.add``)."""

    key: str
    """The record's key text."""
    developer: str
    """Whom it is for."""
    workspace: str | None
    """The workspace it was queued in; None for none."""
    text: JsonValue
    """The message (a str when written by ``insights.add``)."""
    delivered: bool
    """Whether ``insights.deliver`` has handed it over."""


@dataclass(frozen=True, slots=True)
class AuthorizedEmail:
    """An authorized address (``access.authorize``)."""

    key: str
    """The record's key text."""
    email: str
    """The address, byte for byte."""


@dataclass(frozen=True, slots=True)
class Marker:
    """A recorded deployment (``markers.add``)."""

    key: str
    """The record's key text."""
    uuid: str
    """The deployment's uuid."""


@dataclass(frozen=True, slots=True)
class Metric:
    """A research metric document (``research.add_metric``)."""

    key: str
    """The record's key text."""
    developer: str
    """Whose metric it is."""
    workspace: str | None
    """Its workspace; None for none."""
    document: JsonValue
    """The document, parsed; None when the stored text is not JSON (see ``text``)."""
    text: str
    """The document exactly as stored."""


@dataclass(frozen=True, slots=True)
class OtherRecord:
    """A record of a kind the companion does not write (read by ``Memory.get``):
    one of the low-level functions' other records, or one restored from elsewhere."""

    key: str
    """The record's key text."""
    node_type: str | None
    """Its "node_type" property; None when it has none."""
    workspace: str | None
    """Its workspace; None for none."""
    timestamp_ms: int
    """Its marker: for most records when they were stored (ms since the epoch), else 0."""
    properties: dict[str, str]
    """Each property's latest value (a device key's hash is never shown)."""
    embedding: tuple[float, ...] | None = field(repr=False)
    """Its 768 values, or None."""


Record: TypeAlias = (Rule | Goal | Identity | Profile | LogEntry | Insight | KnowledgeItem | CachedResult
                     | AuthorizedEmail | DeviceAccount | Marker | Source | Metric | OtherRecord)
"""Whatever ``Memory.get`` answers: the typed record of the kind the key names."""
