"""A typed companion to ``zelk_graph``: the long-term memory of a developer
assistant, opened on a directory and used through methods that answer typed
objects.

    from zelk import Memory

    with Memory.open("./memory", save_on_exit=True) as mem:
        mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="payments",
                     developer="ada", embedding=embed("pytest 3 failed"))
        hits = mem.search("which tests failed", embed("which tests failed"),
                          workspace="payments", developer="ada", limit=5)

The memory is process-wide (one per process); see ``Memory``. Messages go to
the ``zelk`` logger (``logging.getLogger("zelk")``); nothing is printed.
"""

from __future__ import annotations

import logging

from .errors import AlreadyOpenError, ClosedError, NoDirectoryError, UnexpectedAnswerError, ZelkError
from .memory import Access, Goals, IdentityGroup, Insights, Knowledge, Logs, Markers, Memory, Research, Rules
from .types import (
    CachedResult,
    DeviceAccount,
    Embedding,
    Goal,
    Identity,
    JsonInput,
    JsonValue,
    KnowledgeItem,
    LoadReport,
    LogEntry,
    Metrics,
    Profile,
    Roster,
    Rule,
    SearchHit,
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
    "CachedResult",
    "ClosedError",
    "DeviceAccount",
    "Embedding",
    "Goal",
    "Goals",
    "Identity",
    "IdentityGroup",
    "Insights",
    "JsonInput",
    "JsonValue",
    "Knowledge",
    "KnowledgeItem",
    "LoadReport",
    "LogEntry",
    "Logs",
    "Markers",
    "Memory",
    "Metrics",
    "NoDirectoryError",
    "Profile",
    "Roster",
    "Rule",
    "Rules",
    "Research",
    "SearchHit",
    "Source",
    "TokenOwner",
    "Traversal",
    "TraversalHit",
    "UnexpectedAnswerError",
    "ZelkError",
]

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
