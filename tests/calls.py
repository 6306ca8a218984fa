"""A table of every exported function: its parameters with their kinds, a
valid call, and the calls that must be refused with their specified errors.

Shared by the reliability tests (threads, leaks, bad input, security). The
valid calls are built from a tag so that callers can keep their records apart
(one tag per thread, for instance); calls that need an existing record (a
provisioned token, say) rely on `populate(z, tag)` having run first.
"""

import math

from signatures import NAMES, SIGNATURES

EMBEDDING_MSG = "Embedding must be exactly 768 dimensions."
GATE_PREFIX = "Prompt Injection Blocked: Invalid Machine-Readable Query - "

# Parameter kinds as the binder converts them.
STR, OPT_STR, U8, U64, I64, F64, EMB, OPT_EMB = "str", "optstr", "u8", "u64", "i64", "f64", "emb", "optemb"

PARAMS = {
    "memory_status": [],
    "query_graph": [("json_query", STR)],
    "calculate_persona_similarity": [("query_embedding", EMB)],
    "insert_node_with_edges": [("node_type", STR), ("metadata_json", STR), ("workspace_id", OPT_STR),
                               ("embedding", OPT_EMB)],
    "semantic_subgraph_traversal": [("query_embedding", EMB), ("depth", U8), ("workspace_id", OPT_STR)],
    "validate_developer_token": [("token_hash", STR)],
    "provision_api_key": [("google_uid", STR), ("team_id", STR), ("token_hash", STR), ("device_id", STR),
                          ("device_name", STR)],
    "authorize_email": [("email", STR)],
    "is_email_authorized": [("email", STR)],
    "is_node_synchronized": [],
    "insert_episodic_log": [("workspace_id", STR), ("developer_id", STR), ("payload_json", STR),
                            ("embedding", OPT_EMB)],
    "fetch_episodic_logs": [("workspace_id", STR), ("limit", U64)],
    "snapshot_arena": [],
    "load_arena": [],
    "get_roster": [],
    "revoke_developer_account": [("google_uid", STR)],
    "revoke_authorized_email": [("email", STR)],
    "fetch_episodic_logs_global": [("developer_id", STR), ("limit", U64)],
    "revoke_device_key": [("device_id", STR)],
    "update_device_info": [("token_hash", STR), ("hostname", STR), ("ide_name", STR)],
    "upsert_core_identity": [("developer_id", STR), ("identity_payload", STR)],
    "fetch_core_identity": [("developer_id", STR)],
    "insert_proactive_insight": [("workspace_id", OPT_STR), ("developer_id", STR), ("insight_json", STR)],
    "fetch_undelivered_insights": [("developer_id", STR)],
    "insert_external_knowledge": [("workspace_id", OPT_STR), ("developer_id", STR), ("query", STR),
                                  ("result_json", STR), ("expires_at", I64)],
    "fetch_external_knowledge": [("developer_id", STR), ("query", STR)],
    "fetch_all_external_knowledge": [("developer_id", STR)],
    "insert_research_metric": [("workspace_id", OPT_STR), ("developer_id", STR), ("payload_json", STR)],
    "fetch_research_metrics": [("developer_id", STR)],
    "insert_rule": [("workspace_id", OPT_STR), ("developer_id", STR), ("rule_text", STR)],
    "fetch_rules": [("workspace_id", OPT_STR), ("developer_id", STR)],
    "delete_rule": [("node_key_str", STR)],
    "delete_node": [("node_key_str", STR)],
    "fetch_all_knowledge_items": [("developer_id", STR)],
    "fetch_psych_profile": [("developer_id", STR)],
    "update_psych_profile": [("developer_id", STR), ("state_json", STR)],
    "hybrid_search": [("workspace_id", STR), ("developer_id", STR), ("query", STR), ("query_embedding", EMB),
                      ("alpha", F64)],
    "fetch_recent_knowledge_items": [("workspace_id", STR), ("developer_id", STR), ("limit", U64)],
    "store_orvane_log": [("timestamp", STR), ("interaction", STR)],
    "store_orvane_recommendation": [("rec_type", STR), ("recommendation", STR), ("confidence", STR)],
    "fetch_nodes_by_type": [("node_type_query", STR)],
    "query_vulnerability_vectors": [("category", STR)],
    "fetch_graph_metrics": [],
    "store_project_goal": [("developer_id", STR), ("workspace_id", OPT_STR), ("goal_text", STR)],
    "fetch_project_goals": [("developer_id", STR), ("workspace_id", OPT_STR)],
    "store_curated_source": [("source_type", STR), ("url_or_domain", STR), ("description", STR)],
    "fetch_curated_sources": [("source_type", STR)],
    "delete_curated_source": [("node_key_str", STR)],
    "check_deployment_marker": [("uuid", STR)],
    "store_deployment_marker": [("uuid", STR)],
}
assert list(PARAMS) == NAMES
for _sig in SIGNATURES:
    assert [p.split("=")[0].strip() for p in _sig[_sig.index("(") + 1:-1].split(",") if p.strip()] == \
        [p for p, _ in PARAMS[_sig.split("(")[0]]], _sig

# Parameters that carry JSON text. The gate parses its query and refuses what
# does not parse; the others are stored as given and parsed (or not) when read.
GATE_JSON = {("query_graph", "json_query")}
STORED_JSON = {
    ("insert_node_with_edges", "metadata_json"),
    ("insert_episodic_log", "payload_json"),
    ("upsert_core_identity", "identity_payload"),
    ("insert_proactive_insight", "insight_json"),
    ("insert_external_knowledge", "result_json"),
    ("insert_research_metric", "payload_json"),
    ("update_psych_profile", "state_json"),
}

# Functions that change the graph when they succeed.
WRITERS = {
    "insert_node_with_edges", "provision_api_key", "authorize_email", "insert_episodic_log", "load_arena",
    "revoke_developer_account", "revoke_authorized_email", "revoke_device_key", "update_device_info",
    "upsert_core_identity", "insert_proactive_insight", "fetch_undelivered_insights", "insert_external_knowledge",
    "insert_research_metric", "insert_rule", "delete_rule", "delete_node", "update_psych_profile",
    "store_orvane_log", "store_orvane_recommendation", "store_project_goal", "store_curated_source",
    "delete_curated_source", "store_deployment_marker", "query_graph",
}


def embedding(seed=0.0):
    return [math.sin(seed + i * 0.01) for i in range(768)]


def token_of(tag):
    """A token hash long enough to validate; the marker word lets output
    scans find any hash in any text."""
    return f"TOKENHASH-{tag}-0123456789abcdef"


def populate(z, tag):
    """Records that the valid calls of `tag` look up."""
    z.provision_api_key(f"uid-{tag}", f"team-{tag}", token_of(tag), f"dev-{tag}", "laptop")
    z.insert_proactive_insight(f"ws-{tag}", f"d-{tag}", '{"delivered":false,"text":"hello"}')
    z.insert_node_with_edges("KnowledgeItem", f"note about {tag}", f"ws-{tag}", embedding(1.0))


def valid_kwargs(name, tag="t"):
    """Arguments of a call of `name` that succeeds (given `populate(z, tag)`)."""
    emb = embedding(len(tag))
    ws, dev = f"ws-{tag}", f"d-{tag}"
    table = {
        "memory_status": {},
        "query_graph": {"json_query": '{"action":"PING","payload":{"tag":"%s"}}' % tag},
        "calculate_persona_similarity": {"query_embedding": emb},
        "insert_node_with_edges": {"node_type": "KnowledgeItem", "metadata_json": '{"n":"%s"}' % tag,
                                   "workspace_id": ws, "embedding": emb},
        "semantic_subgraph_traversal": {"query_embedding": emb, "depth": 2, "workspace_id": ws},
        "validate_developer_token": {"token_hash": token_of(tag)},
        "provision_api_key": {"google_uid": f"uid-{tag}", "team_id": f"team-{tag}", "token_hash": token_of(tag),
                              "device_id": f"dev-{tag}", "device_name": "laptop"},
        "authorize_email": {"email": f"{tag}@example.org"},
        "is_email_authorized": {"email": f"{tag}@example.org"},
        "is_node_synchronized": {},
        "insert_episodic_log": {"workspace_id": ws, "developer_id": dev, "payload_json": '{"e":"%s"}' % tag,
                                "embedding": emb},
        "fetch_episodic_logs": {"workspace_id": ws, "limit": 3},
        "snapshot_arena": {},
        "load_arena": {},
        "get_roster": {},
        "revoke_developer_account": {"google_uid": f"nobody-{tag}"},
        "revoke_authorized_email": {"email": f"nobody-{tag}@example.org"},
        "fetch_episodic_logs_global": {"developer_id": dev, "limit": 3},
        "revoke_device_key": {"device_id": f"nodevice-{tag}"},
        "update_device_info": {"token_hash": token_of(tag), "hostname": "host", "ide_name": "ide"},
        "upsert_core_identity": {"developer_id": dev, "identity_payload": '{"name":"%s"}' % tag},
        "fetch_core_identity": {"developer_id": dev},
        "insert_proactive_insight": {"workspace_id": ws, "developer_id": dev,
                                     "insight_json": '{"delivered":false,"text":"%s"}' % tag},
        "fetch_undelivered_insights": {"developer_id": dev},
        "insert_external_knowledge": {"workspace_id": ws, "developer_id": dev, "query": "q",
                                      "result_json": '{"r":"%s"}' % tag, "expires_at": 2**62},
        "fetch_external_knowledge": {"developer_id": dev, "query": "q"},
        "fetch_all_external_knowledge": {"developer_id": dev},
        "insert_research_metric": {"workspace_id": ws, "developer_id": dev, "payload_json": '{"m":1}'},
        "fetch_research_metrics": {"developer_id": dev},
        "insert_rule": {"workspace_id": ws, "developer_id": dev, "rule_text": f"rule of {tag}"},
        "fetch_rules": {"workspace_id": ws, "developer_id": dev},
        "delete_rule": {"node_key_str": "NodeKey(999999v1)"},
        "delete_node": {"node_key_str": "NodeKey(999999v1)"},
        "fetch_all_knowledge_items": {"developer_id": dev},
        "fetch_psych_profile": {"developer_id": dev},
        "update_psych_profile": {"developer_id": dev, "state_json": '{"mood":"%s"}' % tag},
        "hybrid_search": {"workspace_id": ws, "developer_id": dev, "query": "note about", "query_embedding": emb,
                          "alpha": 0.5},
        "fetch_recent_knowledge_items": {"workspace_id": ws, "developer_id": dev, "limit": 3},
        "store_orvane_log": {"timestamp": "2024-01-01T00:00:00Z", "interaction": f"talk {tag}"},
        "store_orvane_recommendation": {"rec_type": "tip", "recommendation": f"rest {tag}", "confidence": "0.9"},
        "fetch_nodes_by_type": {"node_type_query": "KnowledgeItem"},
        "query_vulnerability_vectors": {"category": "all"},
        "fetch_graph_metrics": {},
        "store_project_goal": {"developer_id": dev, "workspace_id": ws, "goal_text": f"ship {tag}"},
        "fetch_project_goals": {"developer_id": dev, "workspace_id": ws},
        "store_curated_source": {"source_type": "TrustedSource", "url_or_domain": f"{tag}.example.org",
                                 "description": "docs"},
        "fetch_curated_sources": {"source_type": "TrustedSource"},
        "delete_curated_source": {"node_key_str": "NodeKey(999999v1)"},
        "check_deployment_marker": {"uuid": f"uuid-{tag}"},
        "store_deployment_marker": {"uuid": f"uuid-{tag}"},
    }
    return table[name]


def domain_errors(tag="t"):
    """(name, kwargs, exception, message) for calls whose arguments convert but
    that the function refuses with its own fixed text. A message ending in
    " - " or ": " is a prefix."""
    emb = embedding()
    ws, dev = f"ws-{tag}", f"d-{tag}"
    return [
        ("query_graph", {"json_query": "not json"}, ValueError, GATE_PREFIX),
        ("query_graph", {"json_query": '{"action":"SCHEDULE_LABOR"}'}, ValueError, GATE_PREFIX),
        ("calculate_persona_similarity", {"query_embedding": emb[:767]}, ValueError, EMBEDDING_MSG),
        ("insert_node_with_edges", {"node_type": "T", "metadata_json": "{}", "embedding": emb + [0.0]}, ValueError,
         EMBEDDING_MSG),
        ("semantic_subgraph_traversal", {"query_embedding": [], "depth": 1}, ValueError, EMBEDDING_MSG),
        ("validate_developer_token", {"token_hash": "123456789"}, ValueError, "Invalid token hash provided."),
        ("validate_developer_token", {"token_hash": f"unknown-hash-{tag}"}, ValueError,
         "Token hash not found in Graph DB."),
        ("insert_episodic_log", {"workspace_id": ws, "developer_id": dev, "payload_json": "{}", "embedding": [1.0]},
         ValueError, EMBEDDING_MSG),
        ("update_device_info", {"token_hash": f"unknown-hash-{tag}", "hostname": "h", "ide_name": "i"}, ValueError,
         "Token hash not found."),
        ("hybrid_search", {"workspace_id": ws, "developer_id": dev, "query": "q", "query_embedding": emb[:10],
                           "alpha": 0.5}, ValueError, EMBEDDING_MSG),
        ("hybrid_search", {"workspace_id": ws, "developer_id": dev, "query": "q", "query_embedding": emb,
                           "alpha": float("nan")}, ValueError, "alpha must be a finite number."),
    ]


def wrong_type_value(kind):
    """A value of the wrong type for a parameter of `kind`, with the reason
    the refusal gives."""
    return {
        STR: (12, "'int' object is not an instance of 'str'"),
        OPT_STR: (b"w", "'bytes' object is not an instance of 'str'"),
        U8: ("3", "'str' object is not an instance of 'int'"),
        U64: (2.0, "'float' object is not an instance of 'int'"),
        I64: ("1", "'str' object is not an instance of 'int'"),
        F64: ("0.5", "'str' object is not an instance of 'float'"),
        EMB: ("0.5", "Can't extract `str` to `Vec`"),
        OPT_EMB: (7, "'int' object is not an instance of 'Sequence'"),
    }[kind]


def none_reason(kind):
    """The reason for None given to a required parameter, or None when None is
    accepted."""
    return {
        STR: "'None' is not an instance of 'str'",
        U8: "'None' is not an instance of 'int'",
        U64: "'None' is not an instance of 'int'",
        I64: "'None' is not an instance of 'int'",
        F64: "'None' is not an instance of 'float'",
        EMB: "'None' is not an instance of 'Sequence'",
    }.get(kind)


def matches(message, expected):
    """Whether an exception text is the expected one (or starts with it, when
    the expected text is a prefix ending in ' - ' or ': ')."""
    if expected.endswith((" - ", ": ")):
        return message.startswith(expected) and len(message) > len(expected)
    return message == expected
