"""Long-term memory for a developer assistant: an in-process property graph.

Every function answers compact JSON text (object keys in ascending byte order)
or a bool, and raises TypeError / OverflowError for bad arguments, ValueError
for refused values, OSError for snapshot files and PanicException when the
graph's lock was poisoned by an earlier fatal error.
"""

from typing import Protocol, SupportsFloat, SupportsIndex

__all__ = [
    "memory_status",
    "query_graph",
    "calculate_persona_similarity",
    "insert_node_with_edges",
    "semantic_subgraph_traversal",
    "validate_developer_token",
    "provision_api_key",
    "authorize_email",
    "is_email_authorized",
    "is_node_synchronized",
    "insert_episodic_log",
    "fetch_episodic_logs",
    "snapshot_arena",
    "load_arena",
    "get_roster",
    "revoke_developer_account",
    "revoke_authorized_email",
    "fetch_episodic_logs_global",
    "revoke_device_key",
    "update_device_info",
    "upsert_core_identity",
    "fetch_core_identity",
    "insert_proactive_insight",
    "fetch_undelivered_insights",
    "insert_external_knowledge",
    "fetch_external_knowledge",
    "fetch_all_external_knowledge",
    "insert_research_metric",
    "fetch_research_metrics",
    "insert_rule",
    "fetch_rules",
    "delete_rule",
    "delete_node",
    "fetch_all_knowledge_items",
    "fetch_psych_profile",
    "update_psych_profile",
    "hybrid_search",
    "fetch_recent_knowledge_items",
    "store_orvane_log",
    "store_orvane_recommendation",
    "fetch_nodes_by_type",
    "query_vulnerability_vectors",
    "fetch_graph_metrics",
    "store_project_goal",
    "fetch_project_goals",
    "store_curated_source",
    "fetch_curated_sources",
    "delete_curated_source",
    "check_deployment_marker",
    "store_deployment_marker",
]

class _Embedding(Protocol):
    """Any sequence of numbers (list, tuple, numpy array), but not a str."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat: ...

class PanicException(BaseException):
    """A fatal error: a broken invariant, or a lock poisoned by one."""

def memory_status() -> str:
    """Dummy FFI mapping exporting to Python's Polars/PyTorch boundary."""
def query_graph(json_query: str) -> str:
    """A gate for machine-readable requests from the assistant's tooling, `{"action":…,"payload":…}` or `[action, payload]`, that refuses anything malformed as a prompt injection. "SCHEDULE_LABOR" stores the payload as a "LaborRegistry" record, acknowledged with a fixed reply (no auction runs; only `fetch_nodes_by_type` reads these records); other actions echo the payload.

    Answer: `{"msg":"MATA auction complete natively","node_key":…,"resolved_crdt":true,"status":"success"}` or `{"data":payload,"status":"success"}`; `ValueError("Prompt Injection Blocked: Invalid Machine-Readable Query - <what and where>")`
    """
def calculate_persona_similarity(query_embedding: _Embedding) -> str:
    """Names the "PersonaNode" whose embedding best matches (persona nodes come from restored snapshots; no function writes them).

    Answer: `{"active_persona":name}` (default "Productivity Partner")
    """
def insert_node_with_edges(
    node_type: str, metadata_json: str, workspace_id: str | None = None, embedding: _Embedding | None = None
) -> str:
    """Stores a node of any type; the metadata text (not parsed) is kept as its "semantic_insight" and indexed for lexical search. No edges are created.

    Answer: `{"node_id":"node_<ms>","node_type":…,"status":"success","workspace_id":…}`
    """
def semantic_subgraph_traversal(query_embedding: _Embedding, depth: SupportsIndex, workspace_id: str | None = None) -> str:
    """The insights with the largest raw dot products: 3 for depth 1, 5 for depth 2, 10 otherwise (`depth` 0–255).

    Answer: `{"context":"Retrieved N semantic insights: […]","nodes_traversed":n,"status":"success","workspace_id":…}`
    """
def validate_developer_token(token_hash: str) -> str:
    """Resolves a hash to its developer and team.

    Answer: `{"developer_id","status":"success","team_id"}`; `ValueError` "Invalid token hash provided." (under 10 bytes) or "Token hash not found in Graph DB."
    """
def provision_api_key(google_uid: str, team_id: str, token_hash: str, device_id: str, device_name: str) -> str:
    """Records a device key by the hash of the key (the key itself never reaches the module).

    Answer: `{"device_id","google_uid","msg":"Key provisioned in Graph DB natively.","node_key","status","team_id"}`
    """
def authorize_email(email: str) -> str:
    """Adds an address (byte for byte; duplicates allowed).

    Answer: `{"email":…,"msg":"Email natively authorized in Graph DB.","node_key":…,"status":"success"}`
    """
def is_email_authorized(email: str) -> bool:
    """Whether the exact address is on the list.

    Answer: `bool`
    """
def is_node_synchronized() -> bool:
    """Always `True`; touches no state.

    Answer: `bool`
    """
def insert_episodic_log(
    workspace_id: str, developer_id: str, payload_json: str, embedding: _Embedding | None = None
) -> str:
    """Logs an event; the payload is indexed for lexical search.

    Answer: `{"msg":"Episodic log written natively to GraphArena.","status":"success"}`
    """
def fetch_episodic_logs(workspace_id: str, limit: SupportsIndex = 5) -> str:
    """The newest `limit` logs of a workspace, oldest of them first, payloads parsed (unparsable ones skipped). Logs of the same millisecond keep the order they were written in, so `limit=1` gives the last one written.

    Answer: `{"logs":[{"payload","timestamp"}],"status":"success"}`
    """
def snapshot_arena() -> str:
    """Saves the whole graph to `.zelk_arena.bin` and `.zelk_arena.json` in the current directory.

    Answer: `{"msg":"Arena serialized to disk (dual format)","status":"success"}`; `OSError`
    """
def load_arena() -> str:
    """Replaces the graph with the saved one.

    Answer: `{"msg":"Arena loaded from binary disk","status":"success"}` or `{"msg":"Arena hydrated from JSON fallback disk","status":"success"}`; `OSError`
    """
def get_roster() -> str:
    """Every authorized address and every device key's details (never the hash).

    Answer: `{"authorized_emails":[…],"developer_accounts":[{"device_id","device_name","google_uid","hostname","ide_name","team_id"}],"status":"success"}`
    """
def revoke_developer_account(google_uid: str) -> str:
    """Removes every key of a developer.

    Answer: `{"removed_count":n,"status":"success"}`
    """
def revoke_authorized_email(email: str) -> str:
    """Removes every entry of the address.

    Answer: `{"removed_count":n,"status":"success"}`
    """
def fetch_episodic_logs_global(developer_id: str, limit: SupportsIndex = 5) -> str:
    """The newest `limit` logs of one developer across workspaces, in the same order as `fetch_episodic_logs`.

    Answer: `{"logs":[{"payload","timestamp"}],"status":"success"}`
    """
def revoke_device_key(device_id: str) -> str:
    """Removes the device's keys.

    Answer: `{"removed_count":n,"status":"success"}`
    """
def update_device_info(token_hash: str, hostname: str, ide_name: str) -> str:
    """Records the device's host and IDE.

    Answer: `{"msg":"Device info updated","status":"success"}`; `ValueError("Token hash not found.")`
    """
def upsert_core_identity(developer_id: str, identity_payload: str) -> str:
    """Adds the payload to the developer's identity (created on first use).

    Answer: `{"msg":"Core identity upserted","status":"success"}`
    """
def fetch_core_identity(developer_id: str) -> str:
    """The payload written last.

    Answer: `{"identity_payload":…,"status":"success"}` or `{"identity_payload":"","status":"not_found"}`
    """
def insert_proactive_insight(workspace_id: str | None, developer_id: str, insight_json: str) -> str:
    """Queues an insight: a JSON object with `"delivered": false` and a `text`.

    Answer: `{"msg":"Proactive insight inserted","node_key":…,"status":"success"}`
    """
def fetch_undelivered_insights(developer_id: str) -> str:
    """Hands over the developer's undelivered insights and marks them delivered: each is delivered once.

    Answer: `{"insights":[text…],"status":"success"}`
    """
def insert_external_knowledge(
    workspace_id: str | None, developer_id: str, query: str, result_json: str, expires_at: SupportsIndex
) -> str:
    """Caches an outside result until `expires_at` (milliseconds since the epoch, signed 64-bit).

    Answer: `{"msg":"External knowledge inserted","node_key":…,"status":"success"}`
    """
def fetch_external_knowledge(developer_id: str, query: str) -> str:
    """Current results for that exact query, parsed.

    Answer: `{"knowledge":[…],"status":"success"}`
    """
def fetch_all_external_knowledge(developer_id: str) -> str:
    """Every current entry the developer may see (own, "GLOBAL_BACKGROUND_WORKER", or all for "GLOBAL").

    Answer: `{"knowledge":[{"developer_id","node_key","query","result"}],"status":"success"}`
    """
def insert_research_metric(workspace_id: str | None, developer_id: str, payload_json: str) -> str:
    """Stores a metric document (text).

    Answer: `{"msg":"Research metric inserted","node_key":…,"status":"success"}`
    """
def fetch_research_metrics(developer_id: str) -> str:
    """The developer's metrics of every workspace, parsed; unparsable ones are skipped.

    Answer: `{"metrics":[…],"status":"success"}`
    """
def insert_rule(workspace_id: str | None, developer_id: str, rule_text: str) -> str:
    """Stores a rule (`workspace_id` may be `None`).

    Answer: `{"msg":"Rule inserted","node_key":…,"status":"success"}`
    """
def fetch_rules(workspace_id: str | None, developer_id: str) -> str:
    """The rules that apply to a developer in a workspace: their own and "SYSTEM"'s, kept in that workspace, in "GLOBAL" or in none (the workspace "GLOBAL" sees every rule). Slot order.

    Answer: `{"rules":[{"key","rule","workspace_id"}],"status":"success"}`
    """
def delete_rule(node_key_str: str) -> str:
    """Deletes a rule (only a rule).

    Answer: `"Rule deleted"` / `"Rule not found"` status objects
    """
def delete_node(node_key_str: str) -> str:
    """Deletes any node by key text, and its lexical document.

    Answer: `{"msg":"Node deleted","status":"success"}` or `{"msg":"Node not found","status":"error"}`
    """
def fetch_all_knowledge_items(developer_id: str) -> str:
    """Every "KnowledgeItem" node with its embedding.

    Answer: `{"items":[{"embedding","key","payload","workspace_id"}],"status":"success"}`
    """
def fetch_psych_profile(developer_id: str) -> str:
    """The state written last.

    Answer: `{"key":…,"profile":…,"status":"success"}` or `{"profile":"{}","status":"success"}`
    """
def update_psych_profile(developer_id: str, state_json: str) -> str:
    """Adds a state text to the developer's profile (created on first use).

    Answer: `{"status":"success"}`
    """
def hybrid_search(workspace_id: str, developer_id: str, query: str, query_embedding: _Embedding, alpha: float) -> str:
    """Ranks the records of one workspace for one developer. Candidates are the records stored in `workspace_id` whose "developer_id" is `developer_id`, "global" or absent, and which have an indexed text or an embedding (episodic logs, generic nodes); a record that carries a "workspace_id" property (a restored memory) is matched by that property instead and needs a "developer_id" of `developer_id` or "global". BM25 and cosine, each min-max normalised over the candidates, blended as `(1-alpha)·lexical + alpha·semantic`, kept above 0.1, best first (ties in slot order); each item's text is the "payload", else the "semantic_insight".

    Answer: `{"items":[{"key","payload","score"}],"status":"success"}`; `ValueError` for fewer than 768 values, non-finite values among the first 768, or a non-finite `alpha`
    """
def fetch_recent_knowledge_items(workspace_id: str, developer_id: str, limit: SupportsIndex = 5) -> str:
    """The newest knowledge items visible in a workspace.

    Answer: `{"items":[{"key","payload","workspace_id"}],"status":"success"}`
    """
def store_orvane_log(timestamp: str, interaction: str) -> str:
    """Logs an interaction of the assistant agent Orvane itself, in the workspace "Orvane" (the timestamp is kept as text). Write-only: read with `fetch_nodes_by_type("OrvaneEpisodicLog")`; not searchable, not counted as an episodic log.

    Answer: `{"msg":"Orvane log written natively to GraphArena.","node_key":…,"status":"success"}`
    """
def store_orvane_recommendation(rec_type: str, recommendation: str, confidence: str) -> str:
    """Stores a recommendation of the agent Orvane (`confidence` is text), in the workspace "Orvane". Write-only: read with `fetch_nodes_by_type("OrvaneRecommendation")`.

    Answer: `{"msg":"Orvane recommendation written.","node_key":…,"status":"success"}`
    """
def fetch_nodes_by_type(node_type_query: str) -> str:
    """Every node of that exact type with all its properties (several values as an array, oldest first), newest `marker` first.

    Answer: `{"nodes":[{"marker":…,"node_key":…,<property>:…}],"status":"success"}`
    """
def query_vulnerability_vectors(category: str) -> str:
    """Attack samples for testing the assistant against prompt injection and context poisoning: the stored "VulnerabilityVector" records of a category ("all" for every one; they come from restored snapshots, as no function writes them), or two built-in samples when none match.

    Answer: `{"status":"success","vectors":[{"category","payload"}]}`
    """
def fetch_graph_metrics() -> str:
    """Counts of nodes, edges, "KnowledgeItem" nodes and episodic logs (nodes of type "EpisodicLog", and untyped nodes with a "payload", which is how `insert_episodic_log` writes them).

    Answer: `{"episodic_logs":n,"knowledge_items":n,"status":"success","total_edges":n,"total_nodes":n}`
    """
def store_project_goal(developer_id: str, workspace_id: str | None, goal_text: str) -> str:
    """Stores a goal.

    Answer: `{"node_key":…,"status":"success"}`
    """
def fetch_project_goals(developer_id: str, workspace_id: str | None) -> str:
    """Goals of exactly that workspace (`None` lists goals without one).

    Answer: `{"goals":[{"goal_text","node_key","timestamp","workspace_id"}],"status":"success"}`
    """
def store_curated_source(source_type: str, url_or_domain: str, description: str) -> str:
    """Stores a source under the type given (normally "TrustedSource" or "BlacklistedSource").

    Answer: `{"node_key":…,"status":"success"}`
    """
def fetch_curated_sources(source_type: str) -> str:
    """Sources of that type.

    Answer: `{"sources":[{"description","node_key","timestamp","url_or_domain"}],"status":"success"}`
    """
def delete_curated_source(node_key_str: str) -> str:
    """Deletes a trusted or blacklisted source.

    Answer: `"Curated source deleted"` / `"Curated source not found"`
    """
def check_deployment_marker(uuid: str) -> bool:
    """Whether that exact uuid was recorded.

    Answer: `bool`
    """
def store_deployment_marker(uuid: str) -> str:
    """Records a deployment by its uuid, for `check_deployment_marker` to find.

    Answer: `{"msg":"Deployment marker <uuid> stored","status":"success"}`
    """

_vector_kernel: str
"""Which embedding kernel this CPU runs: "avx512", "avx2" or "scalar"."""

class _LockedError(OSError):
    """The memory directory is open elsewhere."""

class _CorruptJournalError(OSError):
    """A journal is damaged before records that are intact."""
