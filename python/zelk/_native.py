"""What the companion needs of the extension: the functions it calls (as a
protocol, which the ``zelk_graph`` module satisfies, and which any object
with the same functions may stand in for), its private helpers, and the
reading of answers and file errors."""

from __future__ import annotations

import errno
import json
import os
import re
from collections.abc import Callable
from typing import Any, Protocol, SupportsIndex

from .errors import UnexpectedAnswerError
from .types import Embedding

BINARY_SNAPSHOT = ".zelk_arena.bin"
JSON_SNAPSHOT = ".zelk_arena.json"


class Native(Protocol):
    """The low-level functions the companion calls, as the ``zelk_graph``
    module defines them. (Its private helpers are reached with `helper`.)"""

    def insert_rule(self, workspace_id: str | None, developer_id: str, rule_text: str, /) -> str: ...
    def fetch_rules(self, workspace_id: str | None, developer_id: str, /) -> str: ...
    def delete_rule(self, node_key_str: str, /) -> str: ...
    def delete_node(self, node_key_str: str, /) -> str: ...
    def fetch_nodes_by_type(self, node_type_query: str, /) -> str: ...
    def store_project_goal(self, developer_id: str, workspace_id: str | None, goal_text: str, /) -> str: ...
    def fetch_project_goals(self, developer_id: str, workspace_id: str | None, /) -> str: ...
    def upsert_core_identity(self, developer_id: str, identity_payload: str, /) -> str: ...
    def fetch_core_identity(self, developer_id: str, /) -> str: ...
    def update_psych_profile(self, developer_id: str, state_json: str, /) -> str: ...
    def fetch_psych_profile(self, developer_id: str, /) -> str: ...
    def insert_proactive_insight(self, workspace_id: str | None, developer_id: str, insight_json: str, /) -> str: ...
    def fetch_undelivered_insights(self, developer_id: str, /) -> str: ...
    def fetch_recent_knowledge_items(self, workspace_id: str, developer_id: str, limit: SupportsIndex = 5, /) -> str:
        ...
    def fetch_all_knowledge_items(self, developer_id: str, /) -> str: ...
    def insert_external_knowledge(self, workspace_id: str | None, developer_id: str, query: str, result_json: str,
                                  expires_at: SupportsIndex, /) -> str: ...
    def fetch_external_knowledge(self, developer_id: str, query: str, /) -> str: ...
    def fetch_all_external_knowledge(self, developer_id: str, /) -> str: ...
    def authorize_email(self, email: str, /) -> str: ...
    def is_email_authorized(self, email: str, /) -> bool: ...
    def revoke_authorized_email(self, email: str, /) -> str: ...
    def provision_api_key(self, google_uid: str, team_id: str, token_hash: str, device_id: str, device_name: str,
                          /) -> str: ...
    def validate_developer_token(self, token_hash: str, /) -> str: ...
    def update_device_info(self, token_hash: str, hostname: str, ide_name: str, /) -> str: ...
    def revoke_device_key(self, device_id: str, /) -> str: ...
    def revoke_developer_account(self, google_uid: str, /) -> str: ...
    def get_roster(self) -> str: ...
    def check_deployment_marker(self, uuid: str, /) -> bool: ...
    def store_curated_source(self, source_type: str, url_or_domain: str, description: str, /) -> str: ...
    def fetch_curated_sources(self, source_type: str, /) -> str: ...
    def delete_curated_source(self, node_key_str: str, /) -> str: ...
    def insert_research_metric(self, workspace_id: str | None, developer_id: str, payload_json: str, /) -> str: ...
    def fetch_research_metrics(self, developer_id: str, /) -> str: ...
    def semantic_subgraph_traversal(self, query_embedding: Embedding, depth: SupportsIndex,
                                    workspace_id: str | None = None, /) -> str: ...
    def fetch_graph_metrics(self) -> str: ...


def helper(native: Native, name: str) -> Callable[..., str]:
    """One of the extension's private helpers (a name with a leading underscore)."""
    found = getattr(native, name, None)
    if found is None:
        raise UnexpectedAnswerError(
            f"zelk_graph has no {name}: this companion needs a newer build of the extension "
            f"(found {getattr(native, '__file__', native)!r})"
        )
    fn: Callable[..., str] = found
    return fn


def answer(function: str, text: str) -> dict[str, Any]:
    """The JSON object a function answered."""
    value = json.loads(text)
    if not isinstance(value, dict):
        raise UnexpectedAnswerError(f"{function} answered {text[:200]!r}, not a JSON object")
    return value


def success(function: str, text: str) -> dict[str, Any]:
    """The JSON object a function answered, which must say "success"."""
    value = answer(function, text)
    if value.get("status") != "success":
        raise UnexpectedAnswerError(f"{function} answered {text[:200]!r}")
    return value


def key(function: str, text: str) -> str:
    """The "node_key" of a successful answer."""
    return str(success(function, text)["node_key"])


def parsed(text: str) -> Any:
    """A stored text parsed as JSON, or None when it is not JSON."""
    try:
        return json.loads(text)
    except ValueError:
        return None


_OS_ERROR = re.compile(r"\(os error (\d+)\)")


def snapshot_error(error: OSError, directory: str) -> OSError:
    """The snapshot helpers' OSError as a caller can use it: the error number
    the message carries (so that a permission failure is a PermissionError, a
    full disk says ENOSPC) and the file it concerns as its filename."""
    message = str(error.strerror or error)
    found = _OS_ERROR.search(message)
    number = int(found.group(1)) if found else error.errno
    name = JSON_SNAPSHOT if message.startswith("JSON") else BINARY_SNAPSHOT
    # OSError(errno, ...) makes the subclass that errno stands for.
    return OSError(number, message, os.path.join(directory, name))


def nothing_to_load(directory: str) -> FileNotFoundError:
    """What ``load`` raises when the directory holds neither snapshot file."""
    binary = os.path.join(directory, BINARY_SNAPSHOT)
    return FileNotFoundError(errno.ENOENT, f"no snapshot in {directory}: neither {BINARY_SNAPSHOT} nor "
                                           f"{JSON_SNAPSHOT} is there", binary)
