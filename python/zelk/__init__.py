"""A typed companion to ``zelk_graph``: the long-term memory of a developer
assistant, opened on a directory and used through methods that answer typed
objects.

    from zelk import Memory

    with Memory.open("./memory", embed=my_model, save_on_exit=True) as mem:
        key = mem.logs.add({"tool": "pytest", "result": "3 failed"},
                           workspace="payments", developer="ada")
        hits = mem.search("which tests failed", workspace="payments", developer="ada", limit=5)
        record = mem.get(key)

(``my_model`` takes a list of texts and answers one embedding of 768 values
for each; without an embedder, pass ``embedding=`` yourself or search by
words alone.)

Each Memory keeps records of its own, in a directory that it journals every
change to (durably, at the default "sync" level) or in memory only; see
``Memory``. Messages go to
the ``zelk`` logger (``logging.getLogger("zelk")``); nothing is printed.
"""

from __future__ import annotations

import logging

import zelk_graph

from .errors import (
    AlreadyOpenError,
    ClosedError,
    CorruptJournalError,
    LockedError,
    NoDirectoryError,
    UnexpectedAnswerError,
    ZelkError,
)
from .memory import Access, Goals, IdentityGroup, Insights, Knowledge, Logs, Markers, Memory, Research, Rules
from .types import (
    AuthorizedEmail,
    CachedResult,
    DeviceAccount,
    Embedder,
    Embedding,
    Goal,
    Identity,
    Insight,
    JsonInput,
    JsonValue,
    KnowledgeItem,
    Durability,
    LoadReport,
    Recovery,
    LogEntry,
    Marker,
    Metric,
    Metrics,
    OtherRecord,
    Profile,
    Record,
    Roster,
    Rule,
    SearchHit,
    SearchKind,
    Source,
    TokenOwner,
    Traversal,
    TraversalHit,
)

__all__ = [
    "DIMENSIONS",
    "GLOBAL",
    "GLOBAL_BACKGROUND_WORKER",
    "SYSTEM",
    "Access",
    "AlreadyOpenError",
    "AuthorizedEmail",
    "CachedResult",
    "ClosedError",
    "CorruptJournalError",
    "DeviceAccount",
    "Durability",
    "Embedder",
    "Embedding",
    "Goal",
    "Goals",
    "Identity",
    "IdentityGroup",
    "Insight",
    "Insights",
    "JsonInput",
    "JsonValue",
    "Knowledge",
    "KnowledgeItem",
    "LoadReport",
    "LockedError",
    "LogEntry",
    "Logs",
    "Marker",
    "Markers",
    "Memory",
    "Metric",
    "Metrics",
    "NoDirectoryError",
    "OtherRecord",
    "Profile",
    "Recovery",
    "Record",
    "Roster",
    "Rule",
    "Rules",
    "Research",
    "SearchHit",
    "SearchKind",
    "Source",
    "TokenOwner",
    "Traversal",
    "TraversalHit",
    "UnexpectedAnswerError",
    "ZelkError",
    "__version__",
]

# The extension carries the package's version (the two are released together).
__version__: str = str(getattr(zelk_graph, "__version__"))
"""The version of the package, such as ``"0.1.0"``."""

DIMENSIONS = 768
"""Every embedding holds exactly this many numbers."""

GLOBAL = "GLOBAL"
"""As a record's workspace: visible in every workspace (rules, notes). As a
workspace argument of ``rules.list``, ``knowledge.recent``, ``traverse``: sees every workspace."""

SYSTEM = "SYSTEM"
"""As a rule's developer: the rule applies to every developer."""

GLOBAL_BACKGROUND_WORKER = "GLOBAL_BACKGROUND_WORKER"
"""As a cache entry's developer: visible to every developer in ``knowledge.cached``."""

# A library configures no output of its own: the program decides where the
# "zelk" logger's records go.
logging.getLogger("zelk").addHandler(logging.NullHandler())
