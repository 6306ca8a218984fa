"""A first session with the typed companion: open a memory on a directory
with an embedder, remember, search, read records back by their keys, save;
then open it again as a new process would.

    python3 examples/companion_quickstart.py [DIRECTORY]

The memory is kept in DIRECTORY (created if needed; a new temporary directory
when none is given). Run it twice on the same directory: the second run starts
from what the first one saved.
"""

from __future__ import annotations

import datetime
import hashlib
import logging
import sys
import tempfile

from zelk import GLOBAL, SYSTEM, Memory


def embed(texts: list[str]) -> list[list[float]]:
    """A stand-in for a real embedding model (the README shows two): for each
    text, 768 values from its words' hashes."""
    vectors = []
    for text in texts:
        vec = [0.0] * 768
        for word in text.lower().split():
            h = hashlib.sha256(word.strip('.,!?:"{}').encode()).digest()
            vec[int.from_bytes(h[:2], "little") % 768] += 1.0
        vectors.append(vec)
    return vectors


def main() -> None:
    logging.basicConfig(level=logging.INFO, format="[%(name)s] %(message)s")  # the companion's messages
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="zelk-memory-")

    # The embedder is given once; adds and searches then take text alone.
    with Memory.open(directory, embed=embed, save_on_exit=True) as mem:  # loads what a previous run saved there
        print("records at start:", mem.stats().total_nodes)

        # Rules: workspace and developer are always named.
        mem.rules.add("Every refund needs an audit log line.", workspace="payments", developer="ada")
        mem.rules.add("Prefer small, reviewable commits.", workspace=None, developer="ada")
        mem.rules.add("Never commit secrets.", workspace=GLOBAL, developer=SYSTEM)
        for rule in mem.rules.list(workspace="payments", developer="ada"):
            print(f"rule {rule.key}: {rule.text} (workspace: {rule.workspace})")

        # Identity: a JSON document per developer, read back parsed.
        mem.identity.set({"name": "Ada", "editor": "vim"}, developer="ada")
        mem.identity.set({"name": "Ada", "editor": "helix"}, developer="ada")
        identity = mem.identity.get(developer="ada")
        print("identity:", identity.document if identity else None)

        # Goals.
        mem.goals.add("Ship the refund flow by Friday.", workspace="payments", developer="ada")
        print("goals:", [g.text for g in mem.goals.list(workspace="payments", developer="ada")])

        # What happened, found again by words and meaning together; every
        # add answers the new record's key, which reads the record back.
        failed = mem.logs.add({"tool": "pytest", "result": "3 failed"}, workspace="payments", developer="ada")
        mem.logs.add({"tool": "pytest", "result": "all passed"}, workspace="payments", developer="ada")
        mem.knowledge.add("Refunds are retried three times with backoff.", workspace="payments")
        for hit in mem.search("which tests failed", workspace="payments", developer="ada", limit=3):
            print(f"search: {hit.score:.2f} (words {hit.lexical:.2f}, meaning {hit.semantic:.2f}) {hit.kind} "
                  f"{hit.text}")
        for hit in mem.search("passed", workspace="payments", developer="ada", alpha=0.0):
            print(f"by words alone: {hit.score:.2f} {hit.payload}")
        print("nonsense finds:", mem.search("xyzzy plugh", workspace="payments", developer="ada", alpha=0.0))
        print("read back:", mem.get(failed))
        nearest = mem.traverse(embed(["how are refunds retried"])[0], workspace="payments", depth=1)
        print("nearest note:", nearest.hits[0].insight if nearest.hits else None)

        # An insight is handed over once.
        mem.insights.add("The refund tests are green again.", workspace="payments", developer="ada")
        print("insights (first):", mem.insights.deliver(developer="ada"))
        print("insights (second):", mem.insights.deliver(developer="ada"))

        # A cached outside answer, valid for an hour.
        mem.knowledge.cache("python retry library", {"answer": "tenacity"}, workspace=None, developer="ada",
                            expires=datetime.timedelta(hours=1))
        print("cached:", mem.knowledge.lookup("python retry library", developer="ada"))

        # Access: an address and a device key (the caller hashes the key).
        mem.access.authorize("ada@example.com")
        token_hash = hashlib.sha256(b"ada's device api key").hexdigest()
        mem.access.provision(developer="uid-ada", team="payments", token_hash=token_hash, device_id="laptop-1",
                             device_name="Ada's laptop")
        print("token owner:", mem.access.validate(token_hash))
        mem.access.revoke_device("laptop-1")
        print("after revoke:", mem.access.validate(token_hash))

        print("records at end:", mem.stats().total_nodes)
    # the with block saved the memory into the directory as it ended
    print("saved in", mem.directory, ":", sorted(p.name for p in mem.directory.iterdir()) if mem.directory else [])

if __name__ == "__main__":
    main()
