"""A progress line on standard error for the command line: drawn only on a
terminal, and only once the work has gone on for a while, so that quick
commands and scripts reading standard error see nothing of it."""

from __future__ import annotations

import os
import shutil
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from types import TracebackType
from typing import TextIO

# How long work goes on before its line appears; ZELK_PROGRESS_DELAY (in
# seconds) changes it.
DEFAULT_DELAY = 1.0
_REDRAW = 0.1
_BAR = 24
_SPINNER = "|/-\\"


def _delay() -> float:
    try:
        value = float(os.environ.get("ZELK_PROGRESS_DELAY", DEFAULT_DELAY))
    except ValueError:
        return DEFAULT_DELAY
    return value if value >= 0 else DEFAULT_DELAY


def on_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):  # no isatty, or closed
        return False


class Progress:
    """A line that a thread redraws while the work goes on, and erases when
    it ends: a bar when the amount of work is known (``total``), else a
    spinner with the time spent. The thread draws only while the work lets
    the interpreter run: a call into the memory that keeps the interpreter
    lock holds the line still until it returns."""

    def __init__(self, label: str, *, total: int | None = None, unit: str = "", stream: TextIO | None = None,
                 enabled: bool | None = None) -> None:
        self._label = label
        self._total = total
        self._unit = unit
        self._stream = sys.stderr if stream is None else stream
        self._enabled = on_terminal(self._stream) if enabled is None else enabled
        self._done = 0
        self._start = time.monotonic()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._drawn = False
        self._thread: threading.Thread | None = None

    def advance(self, amount: int = 1) -> None:
        self._done += amount

    def __enter__(self) -> Progress:
        self._start = time.monotonic()
        if self._enabled:
            delay = _delay()
            if delay == 0:
                self._draw(0)  # at once: before the work begins
            self._thread = threading.Thread(target=self._run, args=(delay,), name="zelk-progress", daemon=True)
            self._thread.start()
        return self

    def _draw(self, frame: int) -> None:
        with self._lock:
            if self._stop.is_set():
                return
            self._stream.write("\r" + self._line(frame) + "\x1b[K")
            self._stream.flush()
            self._drawn = True

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:
            if self._drawn:
                self._stream.write("\r\x1b[K")
                self._stream.flush()

    def _run(self, delay: float) -> None:
        if self._stop.wait(delay if delay > 0 else _REDRAW):
            return
        frame = 1
        while True:
            self._draw(frame)
            frame += 1
            if self._stop.wait(_REDRAW):
                return

    def _line(self, frame: int) -> str:
        elapsed = f"{time.monotonic() - self._start:.1f} s"
        unit = f" {self._unit}" if self._unit else ""
        if self._total:
            share = min(self._done / self._total, 1.0)
            filled = int(share * _BAR)
            text = f"{self._label} [{'#' * filled}{'.' * (_BAR - filled)}] {self._done}/{self._total}{unit} {elapsed}"
        else:
            done = f" {self._done}{unit}" if self._done else ""
            text = f"{self._label} {_SPINNER[frame % len(_SPINNER)]}{done} {elapsed}"
        width = shutil.get_terminal_size((80, 24)).columns
        return text[: max(width - 1, 10)]


@contextmanager
def status(label: str, *, slow: bool, stream: TextIO | None = None) -> Iterator[None]:
    """A line shown at once, for one call into the memory that keeps the
    interpreter lock (so that no thread can draw meanwhile), when that call
    is expected to be slow; erased when it returns."""
    out = sys.stderr if stream is None else stream
    shown = slow and on_terminal(out)
    if shown:
        out.write("\r" + label + "\x1b[K")
        out.flush()
    try:
        yield
    finally:
        if shown:
            out.write("\r\x1b[K")
            out.flush()
