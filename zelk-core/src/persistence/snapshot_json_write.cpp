// The JSON snapshot's rendering: the text of an arena, whole or in pieces
// rendered on helper threads. (Its decoding is in snapshot_json_read.cpp.)

#include "persistence/snapshot_json.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/parallel.hpp"
#include "json/json_writer.hpp"

namespace zelk_core {

namespace {

bool has_deferred(const PropertyMap& m) {
    if (!m.deferred.empty()) return true;
    for (const auto& e : m.entries)
        if (!e.second.val.deferred.empty()) return true;
    return false;
}

void put_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_clock(std::string& out, const VClock& c) {
    out += "{\"dots\":{";
    bool first = true;
    for (const auto& [actor, counter] : c.dots()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        put_u64(out, actor);
        out += "\":";
        put_u64(out, counter);
    }
    out += "}}";
}

// Deferred tables are known to be empty here (checked before rendering).
void put_set(std::string& out, const Orswot& set) {
    out += "{\"clock\":";
    put_clock(out, set.clock);
    out += ",\"entries\":{";
    bool first = true;
    for (const auto& [member, clock] : set.entries) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, member);
        out += ':';
        put_clock(out, clock);
    }
    out += "},\"deferred\":{}}";
}

void put_map(std::string& out, const PropertyMap& m) {
    out += "{\"clock\":";
    put_clock(out, m.clock);
    out += ",\"entries\":{";
    bool first = true;
    for (const auto& [key, entry] : m.entries) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ":{\"clock\":";
        put_clock(out, entry.clock);
        out += ",\"val\":";
        put_set(out, entry.val);
        out += '}';
    }
    out += "},\"deferred\":{}}";
}

// The compact form rendered as the full map it stands for: one actor, and
// each key's clocks and each member's clock a single dot of it.
void put_map(std::string& out, const CompactMap& m) {
    if (const PropertyMap* full = m.full()) {
        put_map(out, *full);
        return;
    }
    if (m.clock_size() == 0) {
        out += "{\"clock\":{\"dots\":{}},\"entries\":{},\"deferred\":{}}";
        return;
    }
    std::string dot_prefix = "{\"dots\":{\"";
    put_u64(dot_prefix, m.actor());
    dot_prefix += "\":";
    auto put_dot = [&](Counter counter) {
        out += dot_prefix;
        put_u64(out, counter);
        out += "}}";
    };
    out += "{\"clock\":";
    put_dot(m.counter());
    out += ",\"entries\":{";
    bool first = true;
    m.for_each_key([&](std::string_view key, const CompactMap::Members& members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ":{\"clock\":";
        put_dot(members.max_counter());
        out += ",\"val\":{\"clock\":";
        put_dot(members.max_counter());
        out += ",\"entries\":{";
        bool first_member = true;
        members.for_each([&](std::string_view value, Counter counter) {
            if (!first_member) out += ',';
            first_member = false;
            append_json_string(out, value);
            out += ':';
            put_dot(counter);
        });
        out += "},\"deferred\":{}}}";
    });
    out += "},\"deferred\":{}}";
}

bool has_deferred(const CompactMap& m) {
    const PropertyMap* full = m.full();
    return full && has_deferred(*full);
}

void put_floats(std::string& out, const float* v, std::size_t n) {
    // Embeddings are most of a snapshot's text: formatted into a small
    // buffer a batch at a time, and appended in pieces of many floats.
    char buf[kFloat32ListBatch * (kMaxNumberChars + 1) + 1];
    out += '[';
    for (std::size_t i = 0; i < n; i += kFloat32ListBatch) {
        const std::size_t m = std::min(kFloat32ListBatch, n - i);
        char* p = buf;
        if (i) *p++ = ',';
        out.append(buf, write_float32_list(p, v + i, m));
    }
    out += ']';
}

void put_node(std::string& out, const Node& n) {
    out += "{\"id\":";
    put_u64(out, n.id);
    out += ",\"workspace_id\":";
    if (n.workspace_id)
        append_json_string(out, *n.workspace_id);
    else
        out += "null";
    out += ",\"spatial\":";
    if (n.spatial)
        put_floats(out, n.spatial->data(), 2);
    else
        out += "null";
    out += ",\"marker\":";
    put_i64(out, n.marker);
    out += ",\"embedding\":";
    if (n.embedding)
        put_floats(out, n.embedding->values.data(), kEmbeddingDims);
    else
        out += "null";
    out += ",\"properties\":";
    put_map(out, n.properties);
    out += '}';
}

void put_key(std::string& out, SlotKey k) {
    out += "{\"idx\":";
    put_u64(out, k.idx);
    out += ",\"version\":";
    put_u64(out, k.version);
    out += '}';
}

void put_edge(std::string& out, const Edge& e) {
    out += "{\"source\":";
    put_key(out, e.source);
    out += ",\"target\":";
    put_key(out, e.target);
    out += ",\"edge_type\":\"";
    out += edge_type_name(e.edge_type);
    out += "\",\"weight\":";
    char w[40];
    out.append(w, write_float32(w, e.weight));
    out += '}';
}

// The pieces of the text are runs of consecutive slots (node slots, then
// edge slots, counted as one sequence), cut where the estimated text reaches
// the piece size; each piece can then be rendered on its own, on any thread.
struct PiecePlan {
    std::vector<std::size_t> ends;  // the end of each piece in the slot sequence
    std::size_t node_slots = 0;
    std::size_t slots = 0;
};

std::optional<PiecePlan> plan_pieces(const GraphArena& arena, std::string& error, std::size_t piece_bytes) {
    PiecePlan plan;
    plan.node_slots = arena.nodes.slots().size();
    plan.slots = plan.node_slots + arena.edges.slots().size();
    std::size_t pending = 0;
    auto add = [&](std::size_t slot_end, std::size_t bytes) {
        pending += bytes;
        if (pending < piece_bytes) return;
        plan.ends.push_back(slot_end);
        pending = 0;
    };
    std::size_t i = 0;
    for (const auto& slot : arena.nodes.slots()) {
        std::size_t bytes = 32;
        if (slot.value) {
            if (has_deferred(slot.value->properties)) {
                error = kKeyMustBeString;
                return std::nullopt;
            }
            bytes += 160 + 170 * slot.value->properties.key_count();
            if (slot.value->embedding) bytes += 12 * kEmbeddingDims;
        }
        add(++i, bytes);
    }
    for (std::size_t e = 0; e < arena.edges.slots().size(); ++e) add(++i, 110);
    if (plan.ends.empty() || plan.ends.back() != plan.slots) plan.ends.push_back(plan.slots);
    return plan;
}

// Piece `p` of the text, appended to `out`: the text of slots
// [begin, end) with the separators and brackets that fall among them.
void render_piece(const GraphArena& arena, const PiecePlan& plan, std::size_t p, std::string& out) {
    const std::size_t begin = p == 0 ? 0 : plan.ends[p - 1];
    const std::size_t end = plan.ends[p];
    const auto& nodes = arena.nodes.slots();
    const auto& edges = arena.edges.slots();
    auto slot_text = [&](const auto& slot, auto put_value) {
        out += "{\"value\":";
        if (slot.value)
            put_value(out, *slot.value);
        else
            out += "null";
        out += ",\"version\":";
        put_u64(out, slot.version);
        out += '}';
    };
    if (begin == 0) out += "{\"nodes\":[";
    for (std::size_t i = begin; i < end; ++i) {
        if (i == plan.node_slots) out += "],\"edges\":[";
        if (i != 0 && i != plan.node_slots) out += ',';
        if (i < plan.node_slots)
            slot_text(nodes[i], put_node);
        else
            slot_text(edges[i - plan.node_slots], put_edge);
    }
    if (end == plan.slots) {
        if (plan.node_slots == plan.slots) out += "],\"edges\":[";
        out += "]}";
    }
}

}  // namespace

bool arena_to_json_pieces(const GraphArena& arena, std::string& error,
                          const std::function<bool(std::string&)>& sink, std::size_t piece_bytes,
                          std::size_t threads) {
    // Checked before anything is rendered, so that a refusal comes before
    // any piece.
    std::optional<PiecePlan> plan = plan_pieces(arena, error, piece_bytes);
    if (!plan) return false;
    const std::size_t pieces = plan->ends.size();
    const std::size_t parts = part_count(pieces, 2, threads ? threads : scan_threads());

    // Every thread takes the next piece not yet taken and renders it into a
    // buffer of its own, and whoever finds the oldest unwritten piece ready
    // hands it to `sink`, one at a time and in order. A piece is taken only
    // while fewer than `window` pieces are unwritten, so memory holds at most
    // that many pieces of text at once.
    const std::size_t window = parts + 2;
    std::vector<std::string> buffers(window);
    std::vector<char> ready(window, 0);
    std::mutex m;
    std::condition_variable changed;
    std::size_t next_taken = 0, next_written = 0;
    bool writing = false, stopped = false;
    std::exception_ptr failure;

    run_parts(parts, [&](std::size_t) {
        std::unique_lock lock(m);
        while (!stopped && next_written < pieces) {
            const std::size_t oldest = next_written % window;
            if (ready[oldest] && !writing) {
                writing = true;
                lock.unlock();
                bool ok = false;
                try {
                    ok = sink(buffers[oldest]);
                } catch (...) {
                    lock.lock();
                    failure = std::current_exception();
                    stopped = true;
                    changed.notify_all();
                    return;
                }
                buffers[oldest].clear();
                lock.lock();
                writing = false;
                ready[oldest] = 0;
                ++next_written;
                if (!ok) stopped = true;
                changed.notify_all();
            } else if (next_taken < pieces && next_taken < next_written + window) {
                const std::size_t p = next_taken++;
                lock.unlock();
                std::string& out = buffers[p % window];
                try {
                    if (out.capacity() < piece_bytes) out.reserve(piece_bytes + (64 << 10));
                    render_piece(arena, *plan, p, out);
                } catch (...) {
                    lock.lock();
                    failure = std::current_exception();
                    stopped = true;
                    changed.notify_all();
                    return;
                }
                lock.lock();
                ready[p % window] = 1;
                changed.notify_all();
            } else {
                changed.wait(lock);
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
    return next_written == pieces;
}

}  // namespace zelk_core
