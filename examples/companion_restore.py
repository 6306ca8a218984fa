"""Memory survives a restart: one process remembers and saves into a
directory, a new process opens the same directory and carries on.

    python3 examples/companion_restore.py

Both processes run from working directories of their own; the memory's
directory is named by path, so neither changes directory and neither writes
anything where it runs.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

from zelk import Memory

REFUNDS = [1.0 if i % 3 == 0 else 0.0 for i in range(768)]  # a stand-in embedding


def first_session(directory: str) -> None:
    with Memory.open(directory, save_on_exit=True) as mem:
        print("first session starts with:", mem.stats())
        mem.rules.add("Prefer small, reviewable commits.", workspace=None, developer="dev-42")
        goal = mem.goals.add("Ship the refund flow by Friday.", workspace="payments", developer="dev-42")
        mem.identity.set({"name": "Ada", "editor": "vim"}, developer="dev-42")
        mem.access.authorize("ada@example.com")
        mem.knowledge.add("The refund service retries failed payouts three times.", workspace="payments",
                          embedding=REFUNDS)
        mem.logs.add({"tool": "pytest", "result": "refund tests failed"}, workspace="payments", developer="dev-42")
        print("first session:", mem.stats())
        print("goal key:", goal)


def second_session(directory: str) -> None:
    mem = Memory.open(directory)  # loads the snapshot saved by the first process
    print("restored:", mem.stats())
    print("rules:", [r.text for r in mem.rules.list(workspace="payments", developer="dev-42")])
    print("goals:", [(g.key, g.text) for g in mem.goals.list(workspace="payments", developer="dev-42")])
    identity = mem.identity.get(developer="dev-42")
    print("identity:", identity.document if identity else None)
    print("ada authorized:", mem.access.is_authorized("ada@example.com"))
    print("knowledge:", [k.text for k in mem.knowledge.recent(workspace="payments", limit=3)])
    hits = mem.search("refund tests", REFUNDS, workspace="payments", developer="dev-42", limit=2)
    print("search:", [h.text for h in hits])
    # keys stay valid across the restart: each hit's record read back whole
    print("read back:", [type(mem.get(h.key)).__name__ for h in hits])
    mem.close()


def main() -> None:
    if len(sys.argv) == 3:
        {"first": first_session, "second": second_session}[sys.argv[1]](sys.argv[2])
        return
    with tempfile.TemporaryDirectory() as memory, tempfile.TemporaryDirectory() as elsewhere:
        for session in ("first", "second"):
            # each session is a new process, started in a working directory of its own
            out = subprocess.run([sys.executable, os.path.abspath(__file__), session, memory], cwd=elsewhere,
                                 capture_output=True, text=True, check=True)
            sys.stdout.write(out.stdout)
        print("files in the memory's directory:", sorted(os.listdir(memory)))
        print("files where the sessions ran:", sorted(os.listdir(elsewhere)))


if __name__ == "__main__":
    main()
