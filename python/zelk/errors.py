"""The companion's own exceptions.

Mistakes in arguments raise the built-in TypeError and ValueError, naming the
argument, before the memory is called; file problems raise OSError
(FileNotFoundError, with the snapshot file as its filename, when there is
nothing to load). The classes here cover the rest; all derive from
ZelkError, and LockedError and CorruptJournalError from OSError as well.
"""

from __future__ import annotations

import zelk_graph

__all__ = ["AlreadyOpenError", "ClosedError", "CorruptJournalError", "LockedError", "NoDirectoryError",
           "UnexpectedAnswerError", "ZelkError"]


class ZelkError(RuntimeError):
    """Base class of the companion's own exceptions."""


class UnexpectedAnswerError(ZelkError):
    """The memory answered something the companion does not expect, or lacks
    a helper the companion needs. The message holds the answer: worth a report."""


class LockedError(zelk_graph._LockedError, ZelkError):
    """The memory's directory is open elsewhere: in another process, or in
    another Memory of this one. Its filename is the directory; the message
    names the holder's process id where it is known. (An OSError too.)"""


# The name this error had while a process could hold one memory only.
AlreadyOpenError = LockedError


class CorruptJournalError(zelk_graph._CorruptJournalError, ZelkError):
    """The directory's journal is damaged before records that are intact,
    which no crash leaves. Its filename is the journal; the message names the
    offset. Nothing on disk was changed; ``Memory.open(path,
    recover="truncate")`` opens the memory up to the damage. (An OSError too.)"""


class ClosedError(ZelkError):
    """The Memory was closed; open the directory again with ``Memory.open``."""


class NoDirectoryError(ZelkError):
    """``save`` or ``load`` on a Memory made without a directory: use
    ``Memory.open(path)`` for a memory that is saved and loaded."""
