"""Lexical, semantic and hybrid retrieval side by side on a small corpus.

Embeddings come from a deterministic stand-in for a real model: each word is
hashed to a few of the 768 dimensions, so texts that share words point the
same way. Swap `embed` for your model's encoder in real use.

The notes are stored with `knowledge.add` in one workspace, and
`Memory.search` finds them: a note belongs to no developer, so it is shared by
every developer of its workspace. `limit` keeps the best three of each
ranking. Nothing is written to disk: `Memory()` has no directory.
"""

from __future__ import annotations

import hashlib
import math

from zelk import Memory

DIMS = 768
WORKSPACE = "backend"
DEVELOPER = "dev-7"

CORPUS = [
    "Retry failed payouts with exponential backoff and a jitter of up to one second.",
    "The payment gateway times out after thirty seconds; raise the client timeout to match.",
    "Use the connection pool for every database query; never open ad hoc connections.",
    "Database migrations run in a transaction and must be reversible.",
    "Cache user profiles in memory for five minutes to spare the database.",
    "Log every refund with the order id and the operator who approved it.",
    "Unit tests must not touch the network; stub the payment gateway instead.",
    "Rotate API keys every ninety days and revoke keys of departed developers at once.",
    "Prefer small pull requests that change one thing and explain why.",
    "The search service tokenises text with Unicode rules and ranks with BM25.",
    "Background workers pick jobs from the queue and acknowledge them after success.",
    "Profile before optimising: measure the slow query, then add the missing index.",
]

QUERIES = [
    "payment gateway timeout",
    "how do I speed up a slow database query",
    "revoke keys",
]


def embed(text: str) -> list[float]:
    """A deterministic embedding: signed feature hashing of lowercased words."""
    vec = [0.0] * DIMS
    for word in "".join(c if c.isalnum() else " " for c in text.lower()).split():
        digest = hashlib.sha256(word.encode()).digest()
        for i in range(0, 12, 4):
            slot = int.from_bytes(digest[i:i + 2], "little") % DIMS
            vec[slot] += 1.0 if digest[i + 2] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vec)) or 1.0
    return [v / norm for v in vec]


def short(text: str, width: int = 48) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


def main() -> None:
    mem = Memory()
    for text in CORPUS:
        mem.knowledge.add(text, workspace=WORKSPACE, embedding=embed(text))

    for query in QUERIES:
        q = embed(query)
        columns = {}
        for label, alpha in (("lexical (alpha 0)", 0.0), ("semantic (alpha 1)", 1.0), ("hybrid (alpha 0.5)", 0.5)):
            hits = mem.search(query, q, workspace=WORKSPACE, developer=DEVELOPER, alpha=alpha, limit=3)
            columns[label] = [f"{hit.score:.2f} {short(hit.text)}" for hit in hits]
        traversal = mem.traverse(q, workspace=WORKSPACE, depth=1)
        print(f"\nquery: {query!r}")
        for label, rows in columns.items():
            print(f"  {label}:")
            for row in rows or ["(nothing above the 0.1 threshold)"]:
                print(f"    {row}")
        print("  traversal (raw dot products): "
              + "; ".join(f"{hit.score or 0.0:.2f} {short(str(hit.insight), 32)}" for hit in traversal.hits))

if __name__ == "__main__":
    main()
