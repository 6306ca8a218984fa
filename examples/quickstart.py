"""A first session with the 50 low-level functions of `zelk_graph`, from
authorising a developer to searching what the assistant remembers about their
work. (`companion_quickstart.py` does the same through the typed companion.)

Every call answers compact JSON text; `show` pretty-prints it.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any

import zelk_graph as z


def show(label: str, answer: str | bool) -> Any:
    value = json.loads(answer) if isinstance(answer, str) else answer
    print(f"{label}: {json.dumps(value, ensure_ascii=False)}")
    return value


def embed(text: str) -> list[float]:
    """A stand-in for a real embedding model: 768 values from the words' hashes."""
    vec = [0.0] * 768
    for word in text.lower().split():
        h = hashlib.sha256(word.strip('.,!?:"{}').encode()).digest()
        vec[int.from_bytes(h[:2], "little") % 768] += 1.0
    return vec


print(z.memory_status())

# 1. The access registry: an address, a device key (the caller hashes the key).
show("authorize", z.authorize_email("ada@example.com"))
show("authorized?", z.is_email_authorized("ada@example.com"))
token_hash = hashlib.sha256(b"ada's device api key").hexdigest()
show("provision", z.provision_api_key("uid-ada", "team-payments", token_hash, "laptop-1", "Ada's laptop"))
developer = show("validate", z.validate_developer_token(token_hash))["developer_id"]
show("device info", z.update_device_info(token_hash, "ada-thinkpad", "vim"))
show("roster", z.get_roster())

# 2. The developer's memory: rules with scopes, identity, goals.
show("rule (payments only)", z.insert_rule("payments", developer, "Every refund needs an audit log line."))
show("rule (everywhere)", z.insert_rule(None, developer, "Prefer small, reviewable commits."))
show("rule (all developers)", z.insert_rule("GLOBAL", "SYSTEM", "Never commit secrets."))
show("rules in payments", z.fetch_rules("payments", developer))
show("rules in search", z.fetch_rules("search", developer))
z.upsert_core_identity(developer, json.dumps({"name": "Ada", "editor": "vim"}))
z.upsert_core_identity(developer, json.dumps({"name": "Ada", "editor": "helix"}))
show("identity (latest)", z.fetch_core_identity(developer))
show("goal", z.store_project_goal(developer, "payments", "Ship the refund flow by Friday."))
show("goals", z.fetch_project_goals(developer, "payments"))

# 3. What happened, and what the assistant wants to say next time.
for event in ({"tool": "pytest", "result": "3 failed"}, {"tool": "pytest", "result": "all passed"}):
    text = json.dumps(event)
    z.insert_episodic_log("payments", developer, text, embed(text))
show("recent logs", z.fetch_episodic_logs("payments", 5))
# Words and meaning together (alpha 0.5) over the workspace's logged events;
# rules and goals have neither text to match nor an embedding, so they are
# not candidates.
show("search the logs", z.hybrid_search("payments", developer, "which tests failed", embed("which tests failed"), 0.5))
z.insert_proactive_insight("payments", developer, json.dumps({"delivered": False, "text": "The refund tests are green again."}))
show("insights (first fetch)", z.fetch_undelivered_insights(developer))
show("insights (second fetch)", z.fetch_undelivered_insights(developer))

# 4. Knowledge, found again by meaning.
for note in ("Refunds are retried three times with backoff.", "The search service ranks with BM25."):
    z.insert_node_with_edges("KnowledgeItem", note, "payments", embed(note))
found = show("search by meaning", z.semantic_subgraph_traversal(embed("how are refunds retried"), 1, "payments"))

# 5. Deployment markers and the graph's size.
show("marker", z.store_deployment_marker("release-2026-12"))
show("marker present?", z.check_deployment_marker("release-2026-12"))
show("metrics", z.fetch_graph_metrics())

# 6. Revoking access.
show("revoke device", z.revoke_device_key("laptop-1"))
try:
    z.validate_developer_token(token_hash)
except ValueError as e:
    print("validate after revoke:", e)
show("revoke address", z.revoke_authorized_email("ada@example.com"))
