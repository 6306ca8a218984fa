"""The three helpers of the extension that the companion is built on besides
its 50 functions, and the reading of answers."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import zelk_graph

from .errors import UnexpectedAnswerError
from .types import Embedding


def _helper(name: str) -> Callable[..., str]:
    found = getattr(zelk_graph, name, None)
    if found is None:
        raise UnexpectedAnswerError(
            f"zelk_graph has no {name}: this companion needs a newer build of the extension "
            f"(found {getattr(zelk_graph, '__file__', 'zelk_graph')})"
        )
    fn: Callable[..., str] = found
    return fn


def save_snapshot(directory: str) -> str:
    """Saves the whole memory into `directory`; OSError on failure."""
    return _helper("_save_snapshot")(directory)


def load_snapshot(directory: str) -> str:
    """Loads the memory from `directory`; FileNotFoundError when nothing is there."""
    return _helper("_load_snapshot")(directory)


def hybrid_search_top(workspace: str, developer: str, query: str, embedding: Embedding, alpha: float,
                      limit: int) -> str:
    """hybrid_search's answer cut to its first `limit` items, in C++."""
    return _helper("_hybrid_search_top")(workspace, developer, query, embedding, alpha, limit)


def answer(function: str, text: str) -> dict[str, Any]:
    """The JSON object a function answered."""
    value = json.loads(text)
    if not isinstance(value, dict):
        raise UnexpectedAnswerError(f"{function} answered {text[:200]!r}, not a JSON object")
    return value


def success(function: str, text: str) -> dict[str, Any]:
    """The JSON object a function answered, which must say "success"."""
    value = answer(function, text)
    if value.get("status") != "success":
        raise UnexpectedAnswerError(f"{function} answered {text[:200]!r}")
    return value


def parsed(text: str) -> Any:
    """A stored text parsed as JSON, or None when it is not JSON."""
    try:
        return json.loads(text)
    except ValueError:
        return None
