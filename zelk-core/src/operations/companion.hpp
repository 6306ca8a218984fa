#pragma once
// What the companion package needs beside the 50 functions: writes that
// answer the new record's key, a record read back by its key, the newest
// logs with their keys, and a search whose scores say how well a record
// matched on its own terms (hybrid_search keeps its own scaling).
//
// A log written here keeps the caller's JSON as its "payload" and the words
// of that JSON (every key and value, separated by spaces) as its
// "semantic_insight", which is the text the lexical index files for a node.
// So a value right after a key is a word of its own, also after a load,
// which files each node's texts again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "memory.hpp"
#include "operations/arguments.hpp"
#include "operations/records.hpp"  // NodeKeyArgs

namespace zelk_core {

struct CompanionLogArgs {
    std::optional<std::string_view> workspace_id;  // absent: a log of no workspace
    std::string_view developer_id;
    std::string_view payload_json;
    std::string_view words;  // what the lexical index files for the log
    std::optional<EmbeddingArg> embedding;
};
// {"node_key":…,"status":"success"}
std::string insert_companion_log(Memory& memory, const CompanionLogArgs& args);

struct CompanionNoteArgs {
    std::optional<std::string_view> workspace_id;
    std::string_view text;
    std::optional<EmbeddingArg> embedding;
};
// A "KnowledgeItem" node as insert_node_with_edges writes it; answers its key.
std::string insert_companion_note(Memory& memory, const CompanionNoteArgs& args);

struct CompanionMarkerArgs {
    std::string_view uuid;
};
// A deployment marker, as store_deployment_marker writes one; answers its key.
std::string insert_companion_marker(Memory& memory, const CompanionMarkerArgs& args);

// {"record":{"embedding","key","node_type","properties","time","workspace"},"status":"success"},
// or "record": null when the key names no live record. Properties are read
// as their latest value; a token hash is never answered.
std::string get_record(const GraphArena& graph, const NodeKeyArgs& args);

// Which searchable records a search takes, as bits.
enum CompanionKind : std::uint64_t {
    kKindLog = 1,   // an episodic log
    kKindNote = 2,  // a "KnowledgeItem" node
    kKindNode = 4,  // any other node with a text or an embedding
};

struct CompanionSearchArgs {
    std::optional<std::string_view> workspace_id;  // absent: records of no workspace
    std::string_view developer_id;
    std::optional<std::string_view> query;         // absent: by meaning only
    std::optional<EmbeddingArg> query_embedding;   // absent: by words only
    double alpha;                                  // weight of the meaning, 0..1
    std::uint64_t limit;
    std::uint64_t kinds;  // CompanionKind bits
    std::int64_t since;   // marker >= since
    std::int64_t until;   // marker < until
};
// The best `limit` candidates, best first (equal scores in slot order):
// {"hits":[{"developer","key","kind","lexical","score","semantic","text","time","workspace"}],"status":"success"}.
//
// Candidates: records of the kinds asked for, stored in the workspace (a
// note also when it belongs to no workspace or to "GLOBAL", and every note
// for the workspace "GLOBAL"), of the developer, "global" or no developer,
// with a marker in [since, until), and with an indexed text or an
// embedding. A record that carries a "workspace_id" property is matched by
// it, as hybrid_search does, and needs a developer of its own.
//
// lexical: the record's BM25 score divided by the best among the
// candidates, 0 when no candidate holds a word of the query. semantic: the
// cosine of the embeddings, 0 when below 0, not finite, or when either side
// has none. score = (1 - alpha) * lexical + alpha * semantic; only scores
// above 0 are hits. Refuses a non-finite alpha or one outside 0..1.
std::string companion_search(const Memory& memory, const CompanionSearchArgs& args);

struct CompanionRecentArgs {
    std::optional<std::string_view> workspace_id;
    std::optional<std::string_view> developer_id;  // absent: every developer's
    std::uint8_t by_workspace;                     // 0: logs of every workspace
    std::uint64_t limit;
};
// The newest `limit` logs (by marker, then by slot), oldest of them first,
// each with its latest payload text:
// {"logs":[{"developer","key","text","time","workspace"}],"status":"success"}.
std::string recent_companion_logs(const GraphArena& graph, const CompanionRecentArgs& args);

// A record's kind, as the command line shows it: its "node_type", or
// "EpisodicLog" for a log written without one; absent for a node that has
// neither a type nor a payload.
std::optional<std::string_view> record_kind(const Node& node);

struct CompanionExportArgs {
    std::optional<std::string_view> kind;  // absent: records of every kind
    std::uint64_t start;                   // the first slot to look at
    std::uint64_t limit;                   // at most this many records in one answer
    std::uint8_t with_embeddings;          // 1: each record's embedding too
};
// The live records from slot `start` on, in slot order, at most `limit` of
// them, and where the next answer starts (null once every slot was looked
// at): {"next":…,"records":[{"developer","embedding"?,"key","kind",
// "properties","time","workspace"}],"status":"success"}. A record's
// properties are its latest values, without "node_type" and never a token
// hash; "embedding" (an array, or null for none) only when asked for.
// Paged so that a large memory is written out a part at a time, each part
// under its own read hold.
std::string export_records(const GraphArena& graph, const CompanionExportArgs& args);

struct CompanionSummaryArgs {
    std::uint8_t by_owner;  // 1: count by workspace and developer too
};
// How many records of each kind there are (and, when asked, in each
// workspace and of each developer), in byte order of the name, null last:
// {"developers":[{"count","name"}],"kinds":[{"count","name"}],"status":"success",
// "workspaces":[{"count","name"}]}.
std::string summarize_records(const GraphArena& graph, const CompanionSummaryArgs& args);

}  // namespace zelk_core
