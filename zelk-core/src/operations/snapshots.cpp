/*
 * Builds the JSON answers for saving the memory's snapshot files and loading them back. The
 * exported pair's answers are made once through status_msg and handed out as FixedAnswer. The
 * companion's answers are written fresh on each call and add the notices array, in the order
 * given, plus, after a load, which file the graph came from.
 */
#include "operations/snapshots.hpp"

#include <string_view>

#include "json/json_writer.hpp"
#include "operations/answer_parts.hpp"

namespace zelk_core {

namespace {

constexpr std::string_view kSavedMsg = "Arena serialized to disk (dual format)";
constexpr std::string_view kLoadedFromBinaryMsg = "Arena loaded from binary disk";
constexpr std::string_view kLoadedFromJsonMsg = "Arena hydrated from JSON fallback disk";

// Any source other than Binary gets the JSON fallback message.
std::string_view loaded_msg(SnapshotSource source) {
    return source == SnapshotSource::Binary ? kLoadedFromBinaryMsg : kLoadedFromJsonMsg;
}

// An empty list still writes "notices": [], so the member is always present.
void notices_member(JsonWriter& w, const std::vector<std::string>& notices) {
    w.key("notices").begin_array();
    for (const auto& n : notices) w.string(n);
    w.end_array();
}

}  // namespace

// Made once each, so that every call answers the same text.
FixedAnswer arena_saved() {
    static const std::string saved = status_msg(kSavedMsg, true);
    return {saved};
}

FixedAnswer arena_loaded(SnapshotSource source) {
    // Both answers are built on the first call, whichever source asked for them.
    static const std::string from_binary = status_msg(loaded_msg(SnapshotSource::Binary), true);
    static const std::string from_json = status_msg(loaded_msg(SnapshotSource::Json), true);
    return {source == SnapshotSource::Binary ? from_binary : from_json};
}

std::string snapshot_saved(const std::vector<std::string>& notices) {
    JsonWriter w;
    w.begin_object().member("msg", kSavedMsg);
    notices_member(w, notices);
    w.member("status", "success").end_object();
    return w.take();
}

std::string snapshot_loaded(SnapshotSource source, const std::vector<std::string>& notices) {
    JsonWriter w;
    // Members go in name order: loaded_from, msg, notices, status.
    w.begin_object()
        .member("loaded_from", source == SnapshotSource::Binary ? "binary" : "json")
        .member("msg", loaded_msg(source));
    notices_member(w, notices);
    w.member("status", "success").end_object();
    return w.take();
}

}  // namespace zelk_core
