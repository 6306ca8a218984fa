"""Writes the seed corpora of the two snapshot targets (run once, from the
repository root, with the module importable; the output is committed).

Each seed graph is built through the module's own functions and saved with
snapshot_arena, so the seeds are real snapshots; edges, which no function
creates, are spliced into the binary form by hand (and its checksum trailer
computed again) and the JSON form is made by loading that and saving again.
Broken variants follow, with and without a trailer.
"""

import ctypes
import ctypes.util
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent
TOKEN_HASH = (ROOT / "planted_token_hashes.txt").read_text().split("\n")[-2].strip()
MAGIC = b"ZELKXXH3"
XXHASH = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
XXHASH.XXH3_64bits.restype = ctypes.c_uint64
XXHASH.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]


def seal(body):
    """The body followed by its trailer: the magic, then its XXH3-64."""
    return body + MAGIC + struct.pack("<Q", XXHASH.XXH3_64bits(body, len(body)))


def unseal(data):
    assert data[-16:-8] == MAGIC and data == seal(data[:-16])
    return data[:-16]

BUILD = textwrap.dedent(
    f"""
    import zelk_graph as z
    emb = [((i * 37) % 101 - 50) / 64.0 for i in range(768)]
    z.authorize_email("dev@example.com")
    z.provision_api_key("uid-1", "team-1", "{TOKEN_HASH}", "dev-1", "laptop \\u00e9")
    z.insert_node_with_edges("Concept", '{{"name":"\\u03a3\\u03b1\\u03c2","n":[1,2.5]}}', "ws-1", emb)
    gone = __import__("json").loads(z.insert_rule("ws-1", "dev", "no tabs"))["node_key"]
    z.insert_episodic_log("ws-1", "dev", '{{"event":"edit"}}', None)
    z.delete_node(gone)
    z.snapshot_arena()
    """
)


def run(body, cwd):
    subprocess.run([sys.executable, "-c", body], cwd=cwd, check=True, capture_output=True)


def edge(src, src_v, dst, dst_v, kind, weight):
    return struct.pack("<IIIIIf", src, src_v, dst, dst_v, kind, weight)


def main():
    out_bin = ROOT / "corpus" / "snapshot_binary"
    out_json = ROOT / "corpus" / "snapshot_json"
    out_bin.mkdir(parents=True, exist_ok=True)
    out_json.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        run("import zelk_graph as z; z.snapshot_arena()", tmp)
        empty_file = (tmp / ".zelk_arena.bin").read_bytes()
        empty_bin = unseal(empty_file)
        empty_json = (tmp / ".zelk_arena.json").read_bytes()
        assert len(empty_bin) == 26

        run(BUILD, tmp)
        graph = unseal((tmp / ".zelk_arena.bin").read_bytes())
        assert graph.endswith(empty_bin[-13:])
        # Replace the edge table (its reserved slot only) with three slots.
        edges = struct.pack("<Q", 4) + b"\x00" + struct.pack("<I", 0)
        edges += b"\x01" + edge(1, 1, 2, 1, 1, 0.5) + struct.pack("<I", 1)
        edges += b"\x00" + struct.pack("<I", 2)
        edges += b"\x01" + edge(3, 7, 0xFFFFFFFF, 0, 3, -0.0) + struct.pack("<I", 3)
        with_edges = graph[:-13] + edges
        (tmp / ".zelk_arena.bin").write_bytes(seal(with_edges))
        os.remove(tmp / ".zelk_arena.json")
        run("import zelk_graph as z; z.load_arena(); z.snapshot_arena()", tmp)
        with_edges_json = (tmp / ".zelk_arena.json").read_bytes()
        assert TOKEN_HASH.encode() in with_edges

    flipped = bytearray(seal(with_edges))
    flipped[len(with_edges) // 3] ^= 0x10
    bins = {
        "empty_arena": empty_file,
        "with_developer_account": seal(with_edges),
        "without_trailer": with_edges,
        "checksum_mismatch": bytes(flipped),
        "sealed_truncated": seal(with_edges[: len(with_edges) // 2]),
        "trailer_only": MAGIC + struct.pack("<Q", 0),
        "trailing_bytes": empty_bin + b"\x01\x02garbage",
        "truncated": with_edges[: len(with_edges) // 2],
        "bad_option_byte": empty_bin[:8] + b"\x02" + empty_bin[9:],
        "first_slot_occupied": struct.pack("<Q", 1) + b"\x01" + with_edges[9:60],
        "inconsistent_occupation": empty_bin[:9] + struct.pack("<I", 1) + empty_bin[13:],
        "unknown_edge_type": empty_bin[:13] + struct.pack("<Q", 2) + b"\x00" + struct.pack("<I", 0)
        + b"\x01" + edge(1, 1, 1, 1, 9, 1.0) + struct.pack("<I", 1),
        "huge_count": struct.pack("<Q", 2**63) + b"\x00",
        "huge_string_length": struct.pack("<Q", 2) + b"\x00" + struct.pack("<I", 0) + b"\x01"
        + struct.pack("<Q", 5) + b"\x01" + struct.pack("<Q", 2**40) + b"abc",
        "workspace_not_utf8": struct.pack("<Q", 2) + b"\x00" + struct.pack("<I", 0) + b"\x01"
        + struct.pack("<Q", 5) + b"\x01" + struct.pack("<Q", 3) + b"\xed\xa0\x80",
    }
    for name, data in bins.items():
        (out_bin / name).write_bytes(data)

    doc = json.loads(with_edges_json)
    reordered = {"edges": doc["edges"], "extra": [1, {"x": None}], "nodes": doc["nodes"]}
    texts = {
        "empty_arena": empty_json,
        "with_developer_account": with_edges_json,
        "reordered_with_unknown_key": json.dumps(reordered, ensure_ascii=False).encode(),
        "pretty_printed": json.dumps(doc, indent=1, ensure_ascii=False).encode(),
        "duplicate_field": b'{"nodes":[{"value":null,"version":0}],"nodes":[],"edges":[]}',
        "unknown_edge_type": b'{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0},'
        b'{"value":{"source":{"idx":1,"version":1},"target":{"idx":1,"version":2},"edge_type":"Loop",'
        b'"weight":1.5},"version":1}]}',
        "short_embedding": b'{"nodes":[{"value":null,"version":0},{"value":{"id":1,"marker":0,"embedding":[1.0,2],'
        b'"properties":{"clock":{"dots":{}},"entries":{},"deferred":{}}},"version":1}],"edges":[{"value":null,"version":0}]}',
        "missing_field": b'{"nodes":[{"value":null,"version":0},{"value":{"id":1,"properties":{"clock":{"dots":{}},'
        b'"entries":{},"deferred":{}}},"version":1}],"edges":[{"value":null,"version":0}]}',
        "deep_nesting": b'{"nodes":' + b"[" * 300 + b"]" * 300 + b',"edges":[]}',
        "not_an_object": b'[1,2,3]',
    }
    for name, data in texts.items():
        (out_json / name).write_bytes(data)


if __name__ == "__main__":
    main()
