// The companion package's helpers (operations/companion.hpp): module
// attributes with a leading underscore, not in __all__.

#include "declare.hpp"
#include "directory_check.hpp"
#include "exports.hpp"
#include "operations/companion.hpp"

namespace zelk_ffi {

using namespace zelk_core;

namespace {

// The parameters are listed in Python's positional order. The optional embedding comes last, so it
// meets the rule in check_declaration that no required parameter may follow one with a default. If
// it is left out, the embedding member stays absent (None).
constexpr auto kInsertLog =
    declare(1, "_insert_log", insert_companion_log, ZELK_ARG(CompanionLogArgs, workspace_id),
            ZELK_ARG(CompanionLogArgs, developer_id), ZELK_ARG(CompanionLogArgs, payload_json),
            ZELK_ARG(CompanionLogArgs, words), ZELK_ARG(CompanionLogArgs, embedding).defaults_to_none())
        .with_doc("Logs an event whose lexical text is `words`; answers its key.");
// Same shape as the log helper, but without a developer: the workspace and text are required, and
// the embedding defaults to None.
constexpr auto kInsertNote =
    declare(2, "_insert_note", insert_companion_note, ZELK_ARG(CompanionNoteArgs, workspace_id),
            ZELK_ARG(CompanionNoteArgs, text), ZELK_ARG(CompanionNoteArgs, embedding).defaults_to_none())
        .with_doc("Stores a \"KnowledgeItem\" note; answers its key.");
// The uuid is the only parameter, so the Python signature is just `_insert_marker(uuid)`.
constexpr auto kInsertMarker = declare(3, "_insert_marker", insert_companion_marker,
                                       ZELK_ARG(CompanionMarkerArgs, uuid))
                                   .with_doc("Records a deployment marker; answers its key.");
// The node key is read from the single argument. When the key names no record, the answer is null
// rather than an error.
constexpr auto kGetRecord = declare(4, "_get_record", get_record, ZELK_ARG(NodeKeyArgs, node_key_str))
                                .with_doc("The record a key names, with its latest properties, or null.");
// None of the nine parameters has a default, so a caller must supply every one, whether by
// position or by keyword.
constexpr auto kSearch =
    declare(5, "_search", companion_search, ZELK_ARG(CompanionSearchArgs, workspace_id),
            ZELK_ARG(CompanionSearchArgs, developer_id), ZELK_ARG(CompanionSearchArgs, query),
            ZELK_ARG(CompanionSearchArgs, query_embedding), ZELK_ARG(CompanionSearchArgs, alpha),
            ZELK_ARG(CompanionSearchArgs, limit), ZELK_ARG(CompanionSearchArgs, kinds),
            ZELK_ARG(CompanionSearchArgs, since), ZELK_ARG(CompanionSearchArgs, until))
        .with_doc("The companion's search: words relative to the best match, meaning as the cosine.");
// The limit has no default here, unlike the public knowledge fetch.
constexpr auto kRecentLogs =
    declare(6, "_recent_logs", recent_companion_logs, ZELK_ARG(CompanionRecentArgs, workspace_id),
            ZELK_ARG(CompanionRecentArgs, developer_id), ZELK_ARG(CompanionRecentArgs, by_workspace),
            ZELK_ARG(CompanionRecentArgs, limit))
        .with_doc("The newest logs with their keys, oldest of them first.");
// The start slot and limit make up the paging: a caller passes the next slot to continue from
// where the last page ended.
constexpr auto kExportRecords =
    declare(7, "_export_records", export_records, ZELK_ARG(CompanionExportArgs, kind),
            ZELK_ARG(CompanionExportArgs, start), ZELK_ARG(CompanionExportArgs, limit),
            ZELK_ARG(CompanionExportArgs, with_embeddings))
        .with_doc("Every record from a slot on, a page at a time, with its kind, owner and latest properties.");
// The single by_owner flag decides whether the counts are also split by workspace and developer.
constexpr auto kSummarizeRecords =
    declare(8, "_summarize_records", summarize_records, ZELK_ARG(CompanionSummaryArgs, by_owner))
        .with_doc("How many records of each kind (and in each workspace, of each developer) there are.");

}  // namespace

std::vector<ExportedFunction> companion_helpers() {
    // Each exported<>() call builds that entry's docstring through make_docstring. That is how the
    // signature line shows up in the helper's __text_signature__.
    std::vector<ExportedFunction> helpers{exported<kInsertLog>(),    exported<kInsertNote>(),
                                          exported<kInsertMarker>(), exported<kGetRecord>(),
                                          exported<kSearch>(),       exported<kRecentLogs>(),
                                          exported<kExportRecords>(), exported<kSummarizeRecords>()};
    // The directory check, place 9, follows places 1 to 8. populate_module adds helpers to the
    // module in list order without sorting them.
    for (const auto& f : directory_check_helpers()) helpers.push_back(f);
    return helpers;
}

}  // namespace zelk_ffi
