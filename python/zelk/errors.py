"""The companion's own exceptions.

Mistakes in arguments raise the built-in TypeError and ValueError, naming the
argument, before the memory is called; snapshot problems raise OSError
(FileNotFoundError, with the directory as its filename, when there is nothing
to load). The classes here cover the rest; all derive from ZelkError.
"""

from __future__ import annotations

__all__ = ["AlreadyOpenError", "ClosedError", "NoDirectoryError", "UnexpectedAnswerError", "ZelkError"]


class ZelkError(RuntimeError):
    """Base class of the companion's own exceptions."""


class UnexpectedAnswerError(ZelkError):
    """The memory answered something the companion does not expect, or lacks
    a helper the companion needs. The message holds the answer: worth a report."""


class AlreadyOpenError(ZelkError):
    """The process's memory is already open on another directory.

    The extension keeps one graph per process, so two directories would share
    it: close the first Memory before opening another directory."""


class ClosedError(ZelkError):
    """The Memory was closed; open the directory again with ``Memory.open``."""


class NoDirectoryError(ZelkError):
    """``save`` or ``load`` on a Memory made without a directory: use
    ``Memory.open(path)`` for a memory that is saved and loaded."""
