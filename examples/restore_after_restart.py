"""Memory survives a restart, with the low-level functions: snapshot, start a
new process, load, carry on. (`companion_restore.py` does the same through the
typed companion, in a directory of your choice.)

Run it from any directory; it works in a temporary directory of its own,
because the snapshot files are written to the current working directory.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

FIRST_SESSION = r"""
import json
import zelk_graph as z

z.insert_rule(None, "dev-42", "Prefer small, reviewable commits.")
goal = json.loads(z.store_project_goal("dev-42", "payments", "Ship the refund flow by Friday."))
z.upsert_core_identity("dev-42", json.dumps({"name": "Ada", "editor": "vim"}))
z.authorize_email("ada@example.com")
refunds = [1.0 if i % 3 == 0 else 0.0 for i in range(768)]  # a stand-in embedding
z.insert_node_with_edges("KnowledgeItem", "The refund service retries failed payouts three times.", "payments", refunds)
print("first session:", z.fetch_graph_metrics())
print("goal key:", goal["node_key"])
print(z.snapshot_arena())
"""

SECOND_SESSION = r"""
import json
import zelk_graph as z

print("fresh process:", z.fetch_graph_metrics())
print(z.load_arena())
print("restored:", z.fetch_graph_metrics())
print("rules:", z.fetch_rules("payments", "dev-42"))
print("goals:", z.fetch_project_goals("dev-42", "payments"))
print("identity:", z.fetch_core_identity("dev-42"))
print("ada authorized:", z.is_email_authorized("ada@example.com"))
print("knowledge:", z.fetch_recent_knowledge_items("payments", "dev-42", 3))
query = [1.0 if i % 3 == 0 else 0.0 for i in range(768)]
print("search:", json.loads(z.semantic_subgraph_traversal(query, 1, "payments"))["context"])
"""


def run(source: str, cwd: str) -> None:
    out = subprocess.run([sys.executable, "-c", source], cwd=cwd, capture_output=True, text=True, check=True)
    sys.stdout.write(out.stdout)


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        run(FIRST_SESSION, workdir)
        files = sorted(f for f in os.listdir(workdir) if f.startswith(".zelk_arena"))
        print("snapshot files:", ", ".join(f"{f} ({os.path.getsize(os.path.join(workdir, f))} bytes)" for f in files))
        run(SECOND_SESSION, workdir)


if __name__ == "__main__":
    main()
