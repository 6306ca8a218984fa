"""The entry object: the process's memory, opened on a directory."""

from __future__ import annotations

import datetime as _dt
import errno
import json
import logging
import os
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from types import TracebackType
from typing import Any, Literal, cast

import zelk_graph

from . import _check, _native
from ._native import Native
from .errors import ClosedError, CorruptJournalError, LockedError, NoDirectoryError, UnexpectedAnswerError
from .types import (
    AuthorizedEmail,
    CachedResult,
    DeviceAccount,
    Embedder,
    Embedding,
    Goal,
    Identity,
    Insight,
    JsonInput,
    JsonValue,
    KnowledgeItem,
    Durability,
    LoadReport,
    Recovery,
    LogEntry,
    Marker,
    Metric,
    Metrics,
    OtherRecord,
    Profile,
    Record,
    Roster,
    Rule,
    SearchHit,
    SearchKind,
    Source,
    TokenOwner,
    Traversal,
    TraversalHit,
)

__all__ = ["Memory"]

log = logging.getLogger("zelk")

# The extension's store type: a memory of its own, whose methods are the
# module's functions (the stub leaves it out: the companion reaches it only
# here, and through the Native protocol).
_STORE: Any = getattr(zelk_graph, "_Store")

@contextmanager
def _embedding_values(name: str, value: Embedding | None) -> Iterator[None]:
    """Names the embedding argument and the first bad value when the memory
    refuses an embedding's values (its own message names neither)."""
    try:
        yield
    except (TypeError, ValueError):
        problem = None if value is None else _check.bad_value(name, value)
        if problem is None:
            raise
        raise problem from None


def _stored(z: Native, key: str) -> dict[str, Any] | None:
    """The record a key names, as the extension reads it back, or None."""
    record: dict[str, Any] | None = _native.success("_get_record", _native.helper(z, "_get_record")(key))["record"]
    return record


def _delete_of_kind(z: Native, key: object, kinds: tuple[str, ...]) -> bool:
    """Deletes the record named by `key` when it is of one of `kinds`; a key of
    another kind of record is left alone (delete_node would take anything)."""
    key = _check.text("key", key)
    record = _stored(z, key)
    if record is None or record["node_type"] not in kinds:
        return False
    return _native.answer("delete_node", z.delete_node(key)).get("status") == "success"


def _single(value: Any) -> str:
    """A property as fetch_nodes_by_type lists it: one value, or several
    (oldest first) when it was written more than once: the latest counts."""
    if isinstance(value, list):
        return str(value[-1]) if value else ""
    return str(value)


def _json_or_text(text: str) -> JsonValue:
    """A text parsed when the whole of it is JSON, else the text itself."""
    try:
        value: JsonValue = json.loads(text)
    except ValueError:
        return text
    return value


def _log_entry(item: dict[str, Any]) -> LogEntry:
    text = str(item["text"])
    return LogEntry(payload=_native.parsed(text), timestamp_ms=int(item["time"]), key=item["key"],
                    workspace=item["workspace"], developer=item["developer"], text=text)


def _embedding_of(values: list[float | None] | None) -> tuple[float, ...] | None:
    # Non-finite values (from an old JSON snapshot) come as null.
    return None if values is None else tuple(float("nan") if v is None else float(v) for v in values)


def _record(item: dict[str, Any]) -> Record:
    """The typed record of what ``_get_record`` answered."""
    key: str = item["key"]
    kind: str | None = item["node_type"]
    p: dict[str, str] = item["properties"]
    workspace: str | None = item["workspace"]
    time = int(item["time"])

    def prop(name: str) -> str:
        return p.get(name, "")

    if (kind is None and "payload" in p) or kind == "EpisodicLog":
        return _log_entry({"key": key, "text": prop("payload"), "time": time, "workspace": workspace,
                           "developer": p.get("developer_id")})
    if kind == "Rule":
        return Rule(key=key, text=prop("rule_text"), workspace=workspace)
    if kind == "ProjectGoal":
        return Goal(key=key, text=prop("goal_text"), workspace=workspace, timestamp_ms=time)
    if kind == "CoreIdentity":
        text = prop("identity_payload")
        return Identity(developer=prop("developer_id"), document=_native.parsed(text), text=text)
    if kind == "UserPsychProfile":
        text = prop("state_json")
        return Profile(key=key, developer=prop("developer_id"), state=_native.parsed(text), text=text)
    if kind == "ProactiveInsight":
        document = _native.parsed(prop("insight_json"))
        if not isinstance(document, dict):
            document = {"text": document}
        return Insight(key=key, developer=prop("developer_id"), workspace=workspace, text=document.get("text"),
                       delivered=document.get("delivered") is True)
    if kind == "KnowledgeItem":
        return KnowledgeItem(key=key, text=prop("semantic_insight"), workspace=workspace,
                             embedding=_embedding_of(item["embedding"]))
    if kind == "ExternalKnowledge":
        return CachedResult(key=key, developer=prop("developer_id"), query=prop("query"),
                            result=_native.parsed(prop("result_json")))
    if kind == "AuthorizedEmail":
        return AuthorizedEmail(key=key, email=prop("email"))
    if kind == "DeveloperAccount":
        return DeviceAccount(developer=prop("google_uid"), team=prop("team_id"), device_id=prop("device_id"),
                             device_name=prop("device_name"), hostname=prop("hostname"), ide=prop("ide_name"))
    if kind == "DeploymentMarker":
        return Marker(key=key, uuid=prop("uuid"))
    if kind in ("TrustedSource", "BlacklistedSource"):
        return Source(key=key, url_or_domain=prop("url_or_domain"), description=prop("description"),
                      timestamp_ms=time)
    if kind == "ResearchMetric":
        text = prop("payload_json")
        return Metric(key=key, developer=prop("developer_id"), workspace=workspace, document=_native.parsed(text),
                      text=text)
    return OtherRecord(key=key, node_type=kind, workspace=workspace, timestamp_ms=time, properties=dict(p),
                       embedding=_embedding_of(item["embedding"]))


def _hit(item: dict[str, Any]) -> SearchHit:
    kind: SearchKind = item["kind"]
    text = str(item["text"])
    payload: JsonValue = text if kind == "note" else _native.parsed(text) if kind == "log" else _json_or_text(text)
    return SearchHit(key=item["key"], kind=kind, workspace=item["workspace"], developer=item["developer"],
                     timestamp_ms=int(item["time"]), score=float(item["score"]), lexical=float(item["lexical"]),
                     semantic=float(item["semantic"]), text=text, payload=payload)


_KIND_BITS: dict[str, int] = {"log": 1, "note": 2, "node": 4}
_SEARCH_KINDS: tuple[SearchKind, ...] = ("log", "note", "node")
_ALL = 2**64 - 1  # a limit that keeps everything
_EARLIEST, _LATEST = -(2**63), 2**63 - 1


class _Group:
    __slots__ = ("_memory",)

    def __init__(self, memory: Memory) -> None:
        self._memory = memory

    def _live(self) -> Native:
        """The memory's native functions, once it is known to be open."""
        self._memory._check_open()
        return self._memory._native


class Rules(_Group):
    """Free-text instructions for a developer, scoped to a workspace.

    Scope words: workspace None (no workspace) or ``"GLOBAL"`` means every
    workspace; developer ``"SYSTEM"`` means every developer.
    """

    __slots__ = ()

    def add(self, text: str, *, workspace: str | None, developer: str) -> str:
        """Stores a rule and answers its key.

        ``workspace=None`` (or ``"GLOBAL"``) makes it apply in every workspace.
        """
        z = self._live()
        args = (_check.optional_text("workspace", workspace), _check.text("developer", developer),
                _check.text("text", text))
        return _native.key("insert_rule", z.insert_rule(*args))

    def list(self, *, workspace: str | None, developer: str) -> list[Rule]:
        """The rules that apply to `developer` in `workspace`, in storage order:
        the developer's and ``"SYSTEM"``'s, of that workspace and of every
        workspace (None or ``"GLOBAL"``).

        With ``workspace=None`` only the rules that apply everywhere; with
        ``"GLOBAL"`` the developer's rules of every workspace.
        """
        z = self._live()
        out = _native.success("fetch_rules", z.fetch_rules(
            _check.optional_text("workspace", workspace), _check.text("developer", developer)))
        return [Rule(key=r["key"], text=r["rule"], workspace=r["workspace_id"]) for r in out["rules"]]

    def delete(self, key: str) -> bool:
        """Deletes a rule by key: True when deleted, False when no rule has
        that key (a key of another kind of record is left alone)."""
        z = self._live()
        answer = _native.answer("delete_rule", z.delete_rule(_check.text("key", key)))
        return answer.get("status") == "success"


class Goals(_Group):
    """A developer's project goals, per workspace."""

    __slots__ = ()

    def add(self, text: str, *, workspace: str | None, developer: str) -> str:
        """Stores a goal and answers its key (``workspace=None``: a goal of no workspace)."""
        z = self._live()
        args = (_check.text("developer", developer), _check.optional_text("workspace", workspace),
                _check.text("text", text))
        return _native.key("store_project_goal", z.store_project_goal(*args))

    def list(self, *, workspace: str | None, developer: str) -> list[Goal]:
        """The developer's goals of exactly that workspace, in storage order
        (``workspace=None`` lists the goals of no workspace)."""
        z = self._live()
        out = _native.success("fetch_project_goals", z.fetch_project_goals(
            _check.text("developer", developer), _check.optional_text("workspace", workspace)))
        return [Goal(key=g["node_key"], text=g["goal_text"], workspace=g["workspace_id"],
                     timestamp_ms=int(g["timestamp"])) for g in out["goals"]]

    def delete(self, key: str) -> bool:
        """Deletes a goal by key: True when deleted, False when no goal has that key."""
        return _delete_of_kind(self._live(), key, ("ProjectGoal",))


class IdentityGroup(_Group):
    """Who a developer is (the core identity) and how they are doing (the psych
    profile): one JSON document each per developer; the latest write is read."""

    __slots__ = ()

    def set(self, document: JsonInput, *, developer: str) -> None:
        """Writes the developer's identity document (created on first use)."""
        z = self._live()
        args = (_check.text("developer", developer), _check.json_text("document", document))
        _native.success("upsert_core_identity", z.upsert_core_identity(*args))

    def get(self, *, developer: str) -> Identity | None:
        """The identity document written last, or None when there is none."""
        z = self._live()
        developer = _check.text("developer", developer)
        out = _native.answer("fetch_core_identity", z.fetch_core_identity(developer))
        if out.get("status") == "not_found":
            return None
        if out.get("status") != "success":
            raise UnexpectedAnswerError(f"fetch_core_identity answered {out!r}")
        text = str(out["identity_payload"])
        return Identity(developer=developer, document=_native.parsed(text), text=text)

    def delete(self, *, developer: str) -> bool:
        """Deletes the developer's identity: True when there was one."""
        z = self._live()
        developer = _check.text("developer", developer)
        nodes = _native.success("fetch_nodes_by_type", z.fetch_nodes_by_type("CoreIdentity"))["nodes"]
        keys = [n["node_key"] for n in nodes if _single(n.get("developer_id", "")) == developer]
        deleted = [k for k in keys if _native.answer("delete_node", z.delete_node(k)).get("status") == "success"]
        return bool(deleted)

    def set_profile(self, state: JsonInput, *, developer: str) -> None:
        """Writes the developer's psych profile state (created on first use)."""
        z = self._live()
        args = (_check.text("developer", developer), _check.json_text("state", state))
        _native.success("update_psych_profile", z.update_psych_profile(*args))

    def profile(self, *, developer: str) -> Profile | None:
        """The profile state written last, or None when there is none."""
        z = self._live()
        developer = _check.text("developer", developer)
        out = _native.success("fetch_psych_profile", z.fetch_psych_profile(developer))
        if "key" not in out:  # no profile: the answer carries "{}" and no key
            return None
        text = str(out["profile"])
        return Profile(key=out["key"], developer=developer, state=_native.parsed(text), text=text)

    def delete_profile(self, *, developer: str) -> bool:
        """Deletes the developer's psych profile: True when there was one."""
        found = self.profile(developer=developer)
        if found is None:
            return False
        return _native.answer("delete_node", self._live().delete_node(found.key)).get("status") == "success"


class Logs(_Group):
    """Episodic logs: what happened while a developer worked in a workspace.

    Every key and every value of a logged event is a word of its own for
    ``Memory.search``, which also finds a log by its embedding when it has
    one; ``Memory.get`` reads a log by its key, ``Memory.forget`` deletes it.
    """

    __slots__ = ()

    def add(self, event: JsonInput, *, workspace: str | None, developer: str,
            embedding: Embedding | None = None) -> str:
        """Logs an event (any JSON value, usually a dict) and answers its key.

        ``workspace=None`` logs it in no workspace. `embedding` (768 values)
        lets search find it by meaning; without one, the Memory's embedder
        (``embed=``), if any, embeds the event's words.
        """
        z = self._live()
        workspace = _check.optional_text("workspace", workspace)
        developer = _check.text("developer", developer)
        payload = _check.json_text("event", event)
        embedding = _check.optional_embedding("embedding", embedding)
        words = _check.words(payload)
        name, embedding = self._memory._embedding_for(words, embedding)
        with _embedding_values(name, embedding):
            answer = _native.helper(z, "_insert_log")(workspace, developer, payload, words, embedding)
        return _native.key("_insert_log", answer)

    def recent(self, *, workspace: str | None, limit: int = 5) -> list[LogEntry]:
        """The newest `limit` events of a workspace (every developer's), oldest
        of them first; ``workspace=None``: the logs of no workspace."""
        z = self._live()
        args = (_check.optional_text("workspace", workspace), None, 1, _check.count("limit", limit))
        out = _native.success("_recent_logs", _native.helper(z, "_recent_logs")(*args))
        return [_log_entry(e) for e in out["logs"]]

    def recent_by_developer(self, *, developer: str, limit: int = 5) -> list[LogEntry]:
        """The newest `limit` events of a developer across workspaces, oldest of them first."""
        z = self._live()
        args = (None, _check.text("developer", developer), 0, _check.count("limit", limit))
        out = _native.success("_recent_logs", _native.helper(z, "_recent_logs")(*args))
        return [_log_entry(e) for e in out["logs"]]


class Insights(_Group):
    """Messages prepared for a developer ahead of time, each handed over once."""

    __slots__ = ()

    def add(self, text: str, *, workspace: str | None, developer: str) -> str:
        """Queues an insight for the developer and answers its key."""
        z = self._live()
        document: dict[str, JsonInput] = {"delivered": False, "text": _check.text("text", text)}
        args = (_check.optional_text("workspace", workspace), _check.text("developer", developer),
                _check.json_text("text", document))
        return _native.key("insert_proactive_insight", z.insert_proactive_insight(*args))

    def deliver(self, *, developer: str) -> list[str]:
        """Hands over the developer's undelivered insights, in storage order,
        and marks them delivered: the next call does not answer them again.

        (An insight whose text is not a string, which only the low-level
        ``insert_proactive_insight`` can write, comes back as its JSON text.)
        """
        z = self._live()
        out = _native.success("fetch_undelivered_insights",
                              z.fetch_undelivered_insights(_check.text("developer", developer)))
        return [t if isinstance(t, str) else _check.json_text("text", t) for t in out["insights"]]

    def delete(self, key: str) -> bool:
        """Deletes an insight by key: True when deleted, False when no insight has that key."""
        return _delete_of_kind(self._live(), key, ("ProactiveInsight",))


def _expiry_ms(expires: object) -> int:
    if isinstance(expires, _dt.timedelta):
        moment = _dt.datetime.now(_dt.timezone.utc) + expires
    elif isinstance(expires, _dt.datetime):
        if expires.tzinfo is None or expires.utcoffset() is None:
            raise ValueError("expires must be timezone-aware (for example datetime.now(timezone.utc) + ttl), "
                             "got a naive datetime")
        moment = expires
    else:
        raise TypeError(f"expires must be datetime or timedelta, got {type(expires).__name__}")
    return int(moment.timestamp() * 1000)


class Knowledge(_Group):
    """Notes of a workspace, found again by words and meaning, and a cache of
    outside results that expire."""

    __slots__ = ()

    def add(self, text: str, *, workspace: str | None, embedding: Embedding | None = None) -> str:
        """Stores a note and answers its key. A note of no workspace
        (``workspace=None``) or of ``"GLOBAL"`` belongs to every workspace.

        `embedding` (768 values) lets search and traverse find it by meaning;
        without one, the Memory's embedder (``embed=``), if any, embeds the
        text. Notes belong to no developer: ``Memory.search`` finds them for
        every developer.
        """
        z = self._live()
        workspace = _check.optional_text("workspace", workspace)
        text = _check.text("text", text)
        embedding = _check.optional_embedding("embedding", embedding)
        name, embedding = self._memory._embedding_for(text, embedding)
        with _embedding_values(name, embedding):
            answer = _native.helper(z, "_insert_note")(workspace, text, embedding)
        return _native.key("_insert_note", answer)

    def recent(self, *, workspace: str | None, limit: int = 5) -> list[KnowledgeItem]:
        """The newest `limit` notes visible in a workspace, newest first: its
        own and those of every workspace (no workspace, or ``"GLOBAL"``).
        ``workspace=None``: only the latter; ``"GLOBAL"``: the notes of every
        workspace. Embeddings are not included."""
        z = self._live()
        workspace = _check.optional_text("workspace", workspace)
        limit = _check.count("limit", limit)
        # The notes of every workspace, when only those of none are asked for.
        asked, cut = (workspace, limit) if workspace is not None else ("GLOBAL", _ALL)
        out = _native.success("fetch_recent_knowledge_items", z.fetch_recent_knowledge_items(asked, "", cut))
        items = [KnowledgeItem(key=i["key"], text=i["payload"], workspace=i["workspace_id"]) for i in out["items"]]
        if workspace is None:
            items = [i for i in items if i.workspace in (None, "GLOBAL")][:limit]
        return items

    def all(self) -> list[KnowledgeItem]:
        """Every note of every workspace, in storage order, with its embedding."""
        z = self._live()
        out = _native.success("fetch_all_knowledge_items", z.fetch_all_knowledge_items(""))
        return [KnowledgeItem(key=i["key"], text=i["payload"], workspace=i["workspace_id"],
                              embedding=_embedding_of(i["embedding"]) or None)
                for i in out["items"]]

    def cache(self, query: str, result: JsonInput, *, workspace: str | None, developer: str,
              expires: _dt.datetime | _dt.timedelta) -> str:
        """Caches an outside result for `query` until `expires` (a
        timezone-aware datetime, or a timedelta from now); answers its key."""
        z = self._live()
        args = (_check.optional_text("workspace", workspace), _check.text("developer", developer),
                _check.text("query", query), _check.json_text("result", result), _expiry_ms(expires))
        return _native.key("insert_external_knowledge", z.insert_external_knowledge(*args))

    def lookup(self, query: str, *, developer: str) -> list[JsonValue]:
        """The developer's current cached results for exactly that query, in storage order."""
        z = self._live()
        out = _native.success("fetch_external_knowledge", z.fetch_external_knowledge(
            _check.text("developer", developer), _check.text("query", query)))
        results: list[JsonValue] = out["knowledge"]
        return results

    def cached(self, *, developer: str) -> list[CachedResult]:
        """Every current cache entry the developer may see: their own and the
        background worker's (``"GLOBAL_BACKGROUND_WORKER"``); ``"GLOBAL"`` sees all."""
        z = self._live()
        out = _native.success("fetch_all_external_knowledge",
                              z.fetch_all_external_knowledge(_check.text("developer", developer)))
        return [CachedResult(key=k["node_key"], developer=k["developer_id"], query=k["query"], result=k["result"])
                for k in out["knowledge"]]

    def delete(self, key: str) -> bool:
        """Deletes a note or a cache entry by key: True when deleted, False
        when neither has that key."""
        return _delete_of_kind(self._live(), key, ("KnowledgeItem", "ExternalKnowledge"))


class Access(_Group):
    """Who may use the assistant: authorized e-mail addresses and device keys.

    Keys are recorded by their hash (computed by the caller); the key itself
    never reaches the memory, and no answer holds a hash.
    """

    __slots__ = ()

    def authorize(self, email: str) -> str:
        """Adds an address (byte for byte: no case folding) and answers its record's key."""
        z = self._live()
        return _native.key("authorize_email", z.authorize_email(_check.text("email", email)))

    def is_authorized(self, email: str) -> bool:
        """Whether that exact address is authorized."""
        z = self._live()
        return bool(z.is_email_authorized(_check.text("email", email)))

    def revoke(self, email: str) -> int:
        """Removes every entry of the address; answers how many there were."""
        z = self._live()
        out = _native.success("revoke_authorized_email", z.revoke_authorized_email(_check.text("email", email)))
        return int(out["removed_count"])

    def provision(self, *, developer: str, team: str, token_hash: str, device_id: str, device_name: str) -> str:
        """Records a device key by its hash for a developer (their user id)
        and team; answers the record's key."""
        z = self._live()
        args = (_check.text("developer", developer), _check.text("team", team),
                _check.text("token_hash", token_hash), _check.text("device_id", device_id),
                _check.text("device_name", device_name))
        return _native.key("provision_api_key", z.provision_api_key(*args))

    def validate(self, token_hash: str) -> TokenOwner | None:
        """Whom a key hash belongs to, or None when no device key has it."""
        z = self._live()
        token_hash = _check.text("token_hash", token_hash)
        size = len(token_hash.encode("utf-8", "surrogatepass"))
        if size < 10:
            raise ValueError(f"token_hash has {size} bytes; at least 10 expected (pass the hash of the key)")
        try:
            out = _native.success("validate_developer_token", z.validate_developer_token(token_hash))
        except ValueError as e:
            if str(e) == "Token hash not found in Graph DB.":
                return None
            raise
        return TokenOwner(developer=out["developer_id"], team=out["team_id"])

    def update_device(self, token_hash: str, *, hostname: str, ide: str) -> bool:
        """Records the host and IDE of the device behind a key hash: False when
        no device key has that hash."""
        z = self._live()
        args = (_check.text("token_hash", token_hash), _check.text("hostname", hostname), _check.text("ide", ide))
        try:
            _native.success("update_device_info", z.update_device_info(*args))
        except ValueError as e:
            if str(e) == "Token hash not found.":
                return False
            raise
        return True

    def revoke_device(self, device_id: str) -> int:
        """Removes the device's keys; answers how many there were."""
        z = self._live()
        out = _native.success("revoke_device_key", z.revoke_device_key(_check.text("device_id", device_id)))
        return int(out["removed_count"])

    def revoke_developer(self, *, developer: str) -> int:
        """Removes every key of a developer; answers how many there were."""
        z = self._live()
        out = _native.success("revoke_developer_account",
                              z.revoke_developer_account(_check.text("developer", developer)))
        return int(out["removed_count"])

    def roster(self) -> Roster:
        """Every authorized address and every device key's details."""
        z = self._live()
        out = _native.success("get_roster", z.get_roster())
        return Roster(
            emails=tuple(out["authorized_emails"]),
            accounts=tuple(DeviceAccount(developer=a["google_uid"], team=a["team_id"], device_id=a["device_id"],
                                         device_name=a["device_name"], hostname=a["hostname"],
                                         ide=a["ide_name"]) for a in out["developer_accounts"]),
        )


class Markers(_Group):
    """Deployment markers: whether a deployment (by its uuid) was recorded."""

    __slots__ = ()

    def add(self, uuid: str) -> str:
        """Records a deployment and answers its record's key."""
        z = self._live()
        return _native.key("_insert_marker", _native.helper(z, "_insert_marker")(_check.text("uuid", uuid)))

    def has(self, uuid: str) -> bool:
        """Whether that exact uuid was recorded."""
        z = self._live()
        return bool(z.check_deployment_marker(_check.text("uuid", uuid)))


class Research(_Group):
    """The assistant's research aids: web sources to trust or avoid, and the
    metric documents a developer's research produces."""

    __slots__ = ()

    _KINDS = {"trusted": "TrustedSource", "blocked": "BlacklistedSource"}

    def _kind(self, kind: object) -> str:
        if kind not in self._KINDS:
            raise ValueError(f"kind must be 'trusted' or 'blocked', got {kind!r}")
        return self._KINDS[str(kind)]

    def add_source(self, url_or_domain: str, *, kind: Literal["trusted", "blocked"], description: str) -> str:
        """Adds a source to the trusted or the blocked list; answers its key."""
        z = self._live()
        args = (self._kind(kind), _check.text("url_or_domain", url_or_domain),
                _check.text("description", description))
        return _native.key("store_curated_source", z.store_curated_source(*args))

    def sources(self, *, kind: Literal["trusted", "blocked"]) -> list[Source]:
        """The trusted or the blocked sources, in storage order."""
        z = self._live()
        out = _native.success("fetch_curated_sources", z.fetch_curated_sources(self._kind(kind)))
        return [Source(key=x["node_key"], url_or_domain=x["url_or_domain"], description=x["description"],
                       timestamp_ms=int(x["timestamp"])) for x in out["sources"]]

    def delete_source(self, key: str) -> bool:
        """Deletes a trusted or blocked source by key: True when deleted."""
        z = self._live()
        answer = _native.answer("delete_curated_source", z.delete_curated_source(_check.text("key", key)))
        return answer.get("status") == "success"

    def add_metric(self, document: JsonInput, *, workspace: str | None, developer: str) -> str:
        """Stores a metric document of the developer; answers its key."""
        z = self._live()
        args = (_check.optional_text("workspace", workspace), _check.text("developer", developer),
                _check.json_text("document", document))
        return _native.key("insert_research_metric", z.insert_research_metric(*args))

    def metrics(self, *, developer: str) -> list[JsonValue]:
        """The developer's metric documents of every workspace, parsed, in storage order."""
        z = self._live()
        out = _native.success("fetch_research_metrics", z.fetch_research_metrics(_check.text("developer", developer)))
        documents: list[JsonValue] = out["metrics"]
        return documents


_TRAVERSAL_PREFIX = "Retrieved "


def _traversal_hits(context: str) -> tuple[TraversalHit, ...]:
    # The context sentence is "Retrieved N semantic insights: [...]", or a fixed
    # sentence when nothing was found.
    if not context.startswith(_TRAVERSAL_PREFIX):
        return ()
    items = _native.parsed(context.split(": ", 1)[1])
    if not isinstance(items, list):
        raise UnexpectedAnswerError(f"semantic_subgraph_traversal answered the context {context[:200]!r}")
    return tuple(TraversalHit(insight=i["insight"], score=None if i["score"] is None else float(i["score"]))
                 for i in items)


def _embedder(embed: object) -> Embedder | None:
    if embed is not None and not callable(embed):
        raise TypeError(f"embed must be a function of a list of texts, got {type(embed).__name__}")
    return cast("Embedder | None", embed)  # what it answers is checked at each use


class Memory:
    """A long-term memory: usually kept in a directory, or in memory only.

    ``Memory.open("./memory")`` creates the directory if needed and recovers
    what it holds: the last checkpoint and every change journaled since. Each
    change is journaled as part of the call that makes it, at the durability
    chosen when the directory is opened (``"sync"``: on stable storage before
    the call returns; ``"batch"``: within about 50 ms; ``"off"``: only what
    ``save()`` writes). ``save()`` writes a checkpoint; one is also written on
    its own when the journal grows large. A directory has one owner: a second
    open, from this process or another, raises LockedError.

    Each Memory has records of its own: two Memory objects never see each
    other's records, and neither sees those of the low-level ``zelk_graph``
    functions, which keep one process-wide memory of their own. ``Memory()``
    without a directory is a memory of its own that cannot save or load (for
    work that needs no files).

    ``workspace=None`` means "no workspace" wherever a workspace is asked
    for: a record written with it belongs to no workspace, and a read with
    it reads the records of no workspace. Rules and notes of no workspace
    (and of ``"GLOBAL"``) apply in every workspace, so reads of any workspace
    include them as well; goals and logs match their workspace exactly.

    What users do is grouped: ``rules``, ``goals``, ``identity``, ``logs``,
    ``insights``, ``knowledge``, ``access``, ``markers``, ``research``; and on the object
    itself ``search``, ``get``, ``traverse``, ``forget``, ``stats``.
    """

    rules: Rules
    """Free-text instructions, scoped by workspace and developer."""
    goals: Goals
    """Project goals per developer and workspace."""
    identity: IdentityGroup
    """The core identity and psych profile of each developer."""
    logs: Logs
    """Episodic logs: what happened."""
    insights: Insights
    """Messages for a developer, each handed over once."""
    knowledge: Knowledge
    """Notes with embeddings, and cached outside results."""
    access: Access
    """Authorized addresses and device keys."""
    markers: Markers
    """Deployment markers."""
    research: Research
    """Trusted and blocked sources, research metrics."""

    def __init__(self, *, embed: Embedder | None = None) -> None:
        """A memory of its own, in memory only: ``save`` and ``load`` raise
        NoDirectoryError. Use ``Memory.open(path)`` to keep a memory in a
        directory. `embed` as for ``open``."""
        self._attach(_STORE(), None, _embedder(embed), "off")

    def _attach(self, store: Any, directory: Path | None, embed: Embedder | None, durability: Durability) -> None:
        # Every call to the extension goes through this one attribute: the
        # store's methods are the module's functions, working on its records.
        self._store = store
        self._native: Native = cast(Native, store)
        self._embed = embed
        self._directory = directory
        self._durability: Durability = durability
        self._closed = False
        self._save_on_exit = False
        self._recovery = Recovery(records_replayed=0, bytes_dropped=0, warnings=())
        self.rules = Rules(self)
        self.goals = Goals(self)
        self.identity = IdentityGroup(self)
        self.logs = Logs(self)
        self.insights = Insights(self)
        self.knowledge = Knowledge(self)
        self.access = Access(self)
        self.markers = Markers(self)
        self.research = Research(self)

    @classmethod
    def open(cls, directory: str | os.PathLike[str], *, durability: Durability = "sync",
             recover: Literal["refuse", "truncate"] = "refuse", save_on_exit: bool = False, create: bool = True,
             embed: Embedder | None = None) -> Memory:
        """Opens the memory kept in `directory`, recovering what it holds.

        The directory is created if needed (with its parents); with
        ``create=False`` a directory that does not exist is refused
        (FileNotFoundError), so that a mistyped path does not start an empty
        memory.

        `durability`: ``"sync"`` (every change on stable storage before its
        call returns; threads writing at once share one sync), ``"batch"``
        (synced at least every 50 ms, at ``close`` and at checkpoints), or
        ``"off"`` (nothing but what ``save`` writes).

        Recovery drops a journal record cut or garbled at the end (a crash in
        the middle of a write) and logs a warning saying how many bytes (see
        ``recovery``). Damage followed by intact records raises
        CorruptJournalError naming the file and offset, and changes nothing;
        ``recover="truncate"`` then opens the memory up to the damage and
        moves the damaged journal aside.

        ``save_on_exit=True`` makes a ``with`` block save (checkpoint) when it
        ends without an exception. `embed`, a function that takes a list of
        texts and answers one embedding of 768 values for each, embeds what
        ``logs.add``, ``knowledge.add`` and ``search`` are given without an
        embedding.

        Raises LockedError when the directory is open elsewhere (in this
        process or another), NotADirectoryError when `directory` is a file.
        """
        if not isinstance(directory, (str, os.PathLike)):
            raise TypeError(f"directory must be str or os.PathLike, got {type(directory).__name__}")
        if durability not in ("sync", "batch", "off"):
            raise ValueError(f'durability must be "sync", "batch" or "off", not {durability!r}')
        if recover not in ("refuse", "truncate"):
            raise ValueError(f'recover must be "refuse" or "truncate", not {recover!r}')
        embed = _embedder(embed)
        # Absolute, so that a later chdir of the program changes nothing.
        path = Path(directory).expanduser().resolve()
        _make_directory(path, create)
        memory = cls.__new__(cls)
        memory._attach(_open_store(path, durability, recover), path, embed, durability)
        memory._save_on_exit = save_on_exit
        memory._note_recovery("opening")
        return memory

    def _note_recovery(self, doing: str) -> None:
        found = json.loads(self._store._recovery())
        self._recovery = Recovery(records_replayed=int(found["records_replayed"]),
                                  bytes_dropped=int(found["bytes_dropped"]),
                                  warnings=tuple(str(w) for w in found["warnings"]))
        for warning in self._recovery.warnings:
            log.warning("%s %s: %s", doing, self._directory, warning)
        if self._recovery.records_replayed:
            log.info("opened %s: %d journaled changes replayed", self._directory, self._recovery.records_replayed)

    @property
    def directory(self) -> Path | None:
        """The directory the memory is kept in (absolute), or None."""
        return self._directory

    @property
    def durability(self) -> Durability:
        """How soon a change reaches the disk: ``"sync"``, ``"batch"`` or ``"off"``."""
        return self._durability

    @property
    def recovery(self) -> Recovery:
        """What opening the directory recovered and what it dropped."""
        return self._recovery

    @property
    def closed(self) -> bool:
        """Whether ``close`` was called."""
        return self._closed

    def _check_open(self) -> None:
        if self._closed:
            raise ClosedError(f"this Memory of {str(self._directory)!r} is closed; open it again with Memory.open")

    def _need_directory(self, what: str) -> Path:
        self._check_open()
        if self._directory is None:
            raise NoDirectoryError(f"{what}() needs a directory: use Memory.open(path) instead of Memory()")
        return self._directory

    def _embedding_for(self, text: str, given: Embedding | None) -> tuple[str, Embedding | None]:
        """The embedding to store or search with, and its name for messages:
        the one given, else the embedder's for `text`, else None."""
        if given is not None or self._embed is None:
            return "embedding", given
        return "embed()[0]", self._embeddings([text])[0]

    def _embeddings(self, texts: list[str]) -> list[Embedding]:
        assert self._embed is not None
        vectors = self._embed(texts)
        if isinstance(vectors, (str, bytes)) or not hasattr(vectors, "__len__"):
            raise TypeError(f"embed() must answer a sequence of embeddings, got {type(vectors).__name__}")
        if len(vectors) != len(texts):
            raise ValueError(f"embed() answered {len(vectors)} embeddings for {len(texts)} text(s); it takes a list "
                             "of texts and answers one embedding of 768 values for each")
        return [_check.embedding(f"embed()[{i}]", vectors[i]) for i in range(len(texts))]

    def save(self) -> None:
        """Writes a checkpoint of every record into the directory (the files
        ``.zelk_arena.bin`` and ``.zelk_arena.json``, replaced whole) and
        retires the journal up to it. Also ends the refusal of writes that
        follows a failed sync of the journal.

        Raises OSError when the snapshot cannot be written, with the error
        number (a PermissionError for a directory you cannot write to) and the
        file as its filename; the files already there are then left as they
        were, and the journal still holds every change. A notice (such as a
        graph that could be saved in binary only) is logged as a warning on
        the ``zelk`` logger.
        """
        directory = self._need_directory("save")
        try:
            text = self._store.checkpoint()
        except OSError as e:
            raise _native.snapshot_error(e, str(directory)) from None
        out = _native.success("checkpoint", text)
        for notice in out.get("notices", ()):  # e.g. only the binary file could be written
            log.warning("saving %s: %s", directory, notice)
        log.info("saved the memory to %s", directory)

    def load(self, *, missing_ok: bool = False) -> LoadReport | None:
        """Reads the memory back from the directory, as opening it does: the
        last checkpoint and the journal since. (Every acknowledged change is
        in the journal at "sync", so this changes nothing then; at "off" it
        drops what was not saved.)

        Reads the binary checkpoint file, or the JSON file when the binary
        one is missing or damaged (each such notice is logged as a warning on
        the ``zelk`` logger, and listed in the report). Raises
        FileNotFoundError, whose filename is the binary snapshot file, when
        the directory holds neither a checkpoint nor a journaled change,
        unless ``missing_ok``: then answers None.
        """
        directory = self._need_directory("load")
        had_checkpoint = any((directory / name).exists() for name in (_native.BINARY_SNAPSHOT, _native.JSON_SNAPSHOT))
        self._store.close()
        self._store = _open_store(directory, self._durability, "refuse")
        self._native = cast(Native, self._store)
        self._note_recovery("loading")
        if not had_checkpoint and not self._recovery.records_replayed:
            if not missing_ok:
                raise _native.nothing_to_load(str(directory))
            log.info("no snapshot in %s; nothing loaded", directory)
            return None
        notices = self._recovery.warnings
        loaded_from: Literal["binary", "json"] = "json" if any("JSON" in n for n in notices) else "binary"
        log.info("loaded the memory from %s (%s snapshot)", directory, loaded_from)
        return LoadReport(directory=str(directory), loaded_from=loaded_from, notices=notices)

    def close(self) -> None:
        """Syncs the journal and releases the directory, which another Memory
        (or process) may then open. Closing twice is harmless; every later
        call raises ClosedError."""
        if self._closed:
            return
        self._closed = True
        self._store.close()

    def __enter__(self) -> Memory:
        """The Memory itself."""
        self._check_open()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        """Saves when opened with ``save_on_exit=True`` and the block ended
        without an exception, then closes."""
        try:
            if self._save_on_exit and not self._closed:
                if exc_type is None:
                    self.save()
                else:
                    log.warning("not saving %s: the with block raised %s", self._directory, exc_type.__name__)
        finally:
            self.close()

    def __repr__(self) -> str:
        state = " closed" if self._closed else ""
        return f"<zelk.Memory {str(self._directory) if self._directory else '(no directory)'}{state}>"

    def search(self, query: str | None = None, embedding: Embedding | None = None, *, workspace: str | None,
               developer: str, alpha: float | None = None, limit: int = 10, kinds: Iterable[SearchKind] | None = None,
               since: _dt.datetime | None = None, until: _dt.datetime | None = None) -> list[SearchHit]:
        """The best `limit` logs and notes of a workspace for a developer, best first.

        By words (`query`), by meaning (`embedding`, or the embedder's
        embedding of `query` when the Memory has one), or by both; at least
        one is needed. Each hit's score is ``(1 - alpha) * lexical + alpha *
        semantic``: lexical is the record's BM25 score over the best one among
        the candidates (0 when it holds no word of the query), semantic the
        cosine of the embeddings (0 when negative, or when either has none).
        Only hits scoring above 0 are answered, so a query that matches
        nothing answers no hits. `alpha` defaults to 0.5 with both, else to the
        one given (0: words only, 1: meaning only).

        Candidates are the logs of the workspace (the developer's own and
        those of no developer) and its notes, with those of every workspace
        (no workspace, or ``"GLOBAL"``); ``workspace=None`` searches the
        records of no workspace. `kinds` (``"log"``, ``"note"``, ``"node"``),
        `since` (at or after) and `until` (before), timezone-aware datetimes,
        choose the candidates before any is ranked; equal scores keep storage
        order.
        """
        self._check_open()
        args_workspace = _check.optional_text("workspace", workspace)
        developer = _check.text("developer", developer)
        query = _check.optional_text("query", query)
        embedding = _check.optional_embedding("embedding", embedding)
        weight = None if alpha is None else _check.fraction("alpha", alpha)
        limit = _check.count("limit", limit)
        chosen = _SEARCH_KINDS if kinds is None else _check.choices("kinds", kinds, _SEARCH_KINDS)
        bits = sum(_KIND_BITS[k] for k in set(chosen))
        since_ms = _EARLIEST if since is None else _check.moment_ms("since", since)
        until_ms = _LATEST if until is None else _check.moment_ms("until", until)
        if query is None and embedding is None:
            raise TypeError("search() needs a query, an embedding, or both")
        name = "embedding"
        if embedding is None and query is not None and self._embed is not None and weight != 0.0:
            name, embedding = self._embedding_for(query, None)
        if weight is None:
            weight = 0.5 if query is not None and embedding is not None else 0.0 if embedding is None else 1.0
        if weight == 1.0 and embedding is None:
            raise ValueError("alpha=1.0 ranks by meaning alone, but no embedding was given and this Memory has no "
                             "embedder (Memory.open(path, embed=fn))")
        if weight == 0.0 and query is None:
            raise ValueError("alpha=0.0 ranks by words alone, but query is None")
        if not bits:
            return []
        with _embedding_values(name, embedding):
            text = _native.helper(self._native, "_search")(args_workspace, developer, query, embedding, weight,
                                                           limit, bits, since_ms, until_ms)
        return [_hit(i) for i in _native.success("_search", text)["hits"]]

    def get(self, key: str) -> Record | None:
        """The record a key names, typed by its kind (a Rule, a LogEntry, a
        KnowledgeItem, ...; OtherRecord for kinds the companion does not
        write), or None when no record has that key (any more)."""
        self._check_open()
        found = _stored(self._native, _check.text("key", key))
        return None if found is None else _record(found)

    def traverse(self, embedding: Embedding, *, workspace: str | None, depth: int = 1) -> Traversal:
        """The notes (and logs) whose embeddings have the largest raw dot
        products with `embedding`: 3 for depth 1, 5 for depth 2, 10 otherwise
        (0 to 255). A log is shown by its words.

        Records of `workspace`, of no workspace and of ``"GLOBAL"`` take part
        (``workspace="GLOBAL"``: all; None: only the last two kinds).
        """
        self._check_open()
        emb = _check.embedding("embedding", embedding)
        depth = _check.count("depth", depth)
        if depth > 255:
            raise ValueError(f"depth must be 0 to 255, got {depth}")
        ws = _check.optional_text("workspace", workspace)
        with _embedding_values("embedding", embedding):
            text = self._native.semantic_subgraph_traversal(emb, depth, ws)
        out = _native.success("semantic_subgraph_traversal", text)
        return Traversal(hits=_traversal_hits(str(out["context"])), nodes_traversed=int(out["nodes_traversed"]))

    def forget(self, key: str) -> bool:
        """Deletes any record by key (a search hit, a log, a note...), with its
        text in the search index: True when deleted, False when none has that key."""
        self._check_open()
        answer = self._native.delete_node(_check.text("key", key))
        return _native.answer("delete_node", answer).get("status") == "success"

    def stats(self) -> Metrics:
        """How many records the memory holds, in all and of some kinds."""
        self._check_open()
        out = _native.success("fetch_graph_metrics", self._native.fetch_graph_metrics())
        return Metrics(total_nodes=int(out["total_nodes"]), total_edges=int(out["total_edges"]),
                       knowledge_items=int(out["knowledge_items"]), episodic_logs=int(out["episodic_logs"]))


def _open_store(path: Path, durability: Durability, recover: str) -> Any:
    """The native store of `path`, its refusals as the companion's errors."""
    try:
        return _STORE(str(path), durability=durability, recover=recover, create=False)
    except zelk_graph._LockedError as e:
        raise LockedError(e.errno, e.strerror, e.filename) from None
    except zelk_graph._CorruptJournalError as e:
        raise CorruptJournalError(e.errno, e.strerror, e.filename) from None


def _make_directory(path: Path, create: bool) -> None:
    """Makes sure `path` is a directory: created (with its parents) when it
    does not exist and `create`, else FileNotFoundError."""
    if path.is_dir():
        return
    if path.exists():
        raise NotADirectoryError(errno.ENOTDIR, "a memory needs a directory; this is a file", str(path))
    if not create:
        raise FileNotFoundError(errno.ENOENT, "no such directory (Memory.open(..., create=True) makes it)",
                                str(path))
    path.mkdir(parents=True, exist_ok=True)
    log.info("created %s", path)
