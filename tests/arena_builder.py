"""Hand-made binary arena snapshots for tests.

Only a snapshot can give nodes properties that no exported function writes
("workspace_id"/"developer_id" properties, "persona_name", vulnerability
vectors), and only the binary form can carry NaN and infinite embedding
values. `write_arena(dir, nodes)` writes ".zelk_arena.bin" so that a later
`load_arena()` restores exactly these nodes in slots 1, 2, ... (key texts
"NodeKey(1v1)", "NodeKey(2v1)", ...).

Files written by `snapshot_arena()` end with a 16-byte trailer ("ZELKXXH3"
and the XXH3-64 of the bytes before it); `seal` adds one, with the hash
computed by the system's xxHash library, independently of the module.
"""

import ctypes
import ctypes.util
import struct
from dataclasses import dataclass, field

DIMS = 768
TRAILER_MAGIC = b"ZELKXXH3"

_xxhash = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
_xxhash.XXH3_64bits.restype = ctypes.c_uint64
_xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]


def xxh3(data):
    """XXH3-64 of `data`, seed 0."""
    return _xxhash.XXH3_64bits(bytes(data), len(data))


def seal(data):
    """`data` followed by the trailer that vouches for it."""
    return bytes(data) + TRAILER_MAGIC + struct.pack("<Q", xxh3(data))


@dataclass
class N:
    props: list = field(default_factory=list)  # (key, value) pairs, written in this order
    workspace: str | None = None
    embedding: list | None = None
    id: int = 1
    marker: int = 0


def _str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def _clock(counter):
    return struct.pack("<QQQ", 1, 1, counter)


def _props(pairs):
    # Every write carries the next dot of actor 1, as record writes do.
    keys = {}
    for counter, (k, v) in enumerate(pairs, start=1):
        entry = keys.setdefault(k, {"last": 0, "members": {}})
        entry["last"] = counter
        entry["members"][v] = counter
    out = _clock(len(pairs)) if pairs else struct.pack("<Q", 0)
    out += struct.pack("<Q", len(keys))
    for k in sorted(keys, key=lambda s: s.encode("utf-8")):
        entry = keys[k]
        out += _str(k) + _clock(entry["last"])  # entry clock
        out += _clock(entry["last"])  # set clock
        out += struct.pack("<Q", len(entry["members"]))
        for member, counter in entry["members"].items():
            out += _str(member) + _clock(counter)
        out += struct.pack("<Q", 0)  # set deferred
    out += struct.pack("<Q", 0)  # map deferred
    return out


def _node(n):
    out = struct.pack("<Q", n.id)
    out += b"\x00" if n.workspace is None else b"\x01" + _str(n.workspace)
    out += b"\x00"  # spatial
    out += struct.pack("<q", n.marker)
    if n.embedding is None:
        out += b"\x00"
    else:
        assert len(n.embedding) == DIMS
        out += b"\x01" + struct.pack(f"<{DIMS}f", *n.embedding)
    return out + _props(n.props)


def arena_bytes(nodes):
    out = struct.pack("<Q", len(nodes) + 1) + b"\x00" + struct.pack("<I", 0)
    for n in nodes:
        out += b"\x01" + _node(n) + struct.pack("<I", 1)
    out += struct.pack("<Q", 1) + b"\x00" + struct.pack("<I", 0)  # edge table: the reserved slot only
    return out


def write_arena(directory, nodes):
    (directory / ".zelk_arena.bin").write_bytes(arena_bytes(nodes))


def onehot(values):
    """An embedding whose first entries are `values` and the rest 0.0."""
    v = list(values) + [0.0] * (DIMS - len(values))
    return v
