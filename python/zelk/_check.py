"""Argument checks made before the memory is called, so that a mistake names
the argument and says what was expected and what came."""

from __future__ import annotations

import datetime as _dt
import json
import math
import struct
from collections.abc import Iterable, Mapping
from typing import Any, SupportsFloat

from .types import Embedding, JsonInput

DIMENSIONS = 768


def _kind(value: object) -> str:
    return type(value).__name__


def text(name: str, value: object) -> str:
    """`value` as a str, or TypeError naming `name`."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, got {_kind(value)}")
    return value


def optional_text(name: str, value: object) -> str | None:
    """`value` as a str or None, or TypeError naming `name`."""
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be str or None, got {_kind(value)}")
    return value


def count(name: str, value: object) -> int:
    """A non-negative int (bool is refused: True is not a count)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be int, got {_kind(value)}")
    if value < 0:
        raise ValueError(f"{name} must be 0 or more, got {value}")
    return value


def fraction(name: str, value: object) -> float:
    """A finite number between 0 and 1 inclusive."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be float, got {_kind(value)}")
    number = float(value)
    if not 0.0 <= number <= 1.0:  # NaN fails this too
        raise ValueError(f"{name} must be between 0 and 1, got {value!r}")
    return number


def embedding(name: str, value: object) -> Embedding:
    """A sequence of exactly 768 numbers; the values are checked by the memory
    itself, and `refused_value` explains a refusal afterwards."""
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(value, "__len__") \
            or not hasattr(value, "__getitem__"):
        raise TypeError(f"{name} must be a sequence of {DIMENSIONS} numbers, got {_kind(value)}")
    size = len(value)
    if size != DIMENSIONS:
        raise ValueError(f"{name} has {size} values; {DIMENSIONS} expected")
    return value


def optional_embedding(name: str, value: object) -> Embedding | None:
    """None, or an embedding as `embedding` checks it."""
    return None if value is None else embedding(name, value)


def bad_value(name: str, value: Embedding) -> Exception | None:
    """Why the memory refused the values of an embedding of the right length:
    the first value that is not a number (TypeError) or not a finite 32-bit
    number (ValueError), by index; None when every value is fine."""
    for i in range(len(value)):
        item: Any = value[i]
        if not isinstance(item, SupportsFloat):
            return TypeError(f"{name}[{i}] must be a number, got {_kind(item)}")
        try:
            number = float(item)
            struct.pack("<f", number)  # overflows for values that round to infinity in 32 bits
        except (TypeError, ValueError, OverflowError):
            number = math.inf
        if not math.isfinite(number):
            return ValueError(f"{name}[{i}] is {item!r}; every value must be a finite 32-bit number")
    return None


def json_text(name: str, value: JsonInput) -> str:
    """`value` written as compact JSON text (UTF-8 kept as is, so that words
    with accents are indexed as words), or TypeError/ValueError naming `name`."""
    try:
        return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"),
                          default=_refuse)
    except ValueError as e:  # NaN or infinity; a cycle
        raise ValueError(f"{name} cannot be written as JSON: {e}") from None
    except TypeError as e:
        raise TypeError(f"{name} cannot be written as JSON: {e}") from None


def _refuse(value: object) -> object:
    if isinstance(value, Mapping):
        return dict(value)
    if isinstance(value, (tuple, list)):
        return list(value)
    raise TypeError(f"values of type {_kind(value)} are not JSON")


def words(payload_json: str) -> str:
    """The words of a JSON text: every key and every value, strings as they
    are and other values as JSON writes them, in the text's order, one space
    between each. The lexical index splits texts at white space and drops
    punctuation, so in compact JSON a value would be glued to the key before
    it; here each stands alone."""
    out: list[str] = []
    stack: list[Any] = [json.loads(payload_json)]
    while stack:  # depth first, in order, without recursion
        value = stack.pop()
        if isinstance(value, dict):
            for k, v in reversed(value.items()):
                stack.append(v)
                stack.append(k)
        elif isinstance(value, list):
            stack.extend(reversed(value))
        elif isinstance(value, str):
            out.append(value)
        else:
            out.append(json.dumps(value))
    return " ".join(out)


_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_MS = _dt.timedelta(milliseconds=1)


def moment_ms(name: str, value: object) -> int:
    """A timezone-aware datetime as the first whole millisecond since the
    Unix epoch at or after it (so that "at or after" and "before" compare
    exactly with records stamped in milliseconds)."""
    if not isinstance(value, _dt.datetime):
        raise TypeError(f"{name} must be datetime, got {_kind(value)}")
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(f"{name} must be timezone-aware (for example datetime.now(timezone.utc)), "
                         "got a naive datetime")
    return -((_EPOCH - value) // _MS)  # ceiling division


def choices(name: str, value: object, allowed: tuple[str, ...]) -> tuple[str, ...]:
    """An iterable of names from `allowed` (a single str is refused: it is
    not a list of names)."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be an iterable of names, got {_kind(value)}")
    names = tuple(value)
    for item in names:
        if item not in allowed:
            raise ValueError(f"{name} holds {item!r}; each must be one of {', '.join(map(repr, allowed))}")
    return names
