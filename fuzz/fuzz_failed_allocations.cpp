// Changes that run out of memory. The input drives a script of changes to a
// graph and a lexical index, and for each change the allocation at which it
// fails (or none). A change that fails must leave both exactly as they were
// answering before; the same change is then made again without a failure,
// and both must answer as a twin that never failed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../tests/core/arena_records.hpp"
#include "../tests/core/failing_allocator.hpp"
#include "fuzz_util.hpp"
#include "records.hpp"
#include "retrieval/bm25.hpp"

namespace {

using namespace zelk_core;

struct Memory {
    GraphArena arena;
    BM25Index index;
};

// Fixed words, mixed with random bytes by words(); the three queries in answers() are built from
// them, so lexical scores can come out non-zero.
const char* const kWords[] = {"alpha", "beta", "gamma", "Σίσυφος", "averyveryverylongwordpastsixteen", "7", "delta"};
// Values written to developer_id and token_hash; answers() asks the property index for each of
// them under both node types.
const char* const kValues[] = {"d1", "d2", "h1", "h2", ""};

// A document key past the slots the lexical index pages (kept in a hash
// table there), one per slot number 0..4.
NodeKey far_key(std::uint32_t slot) { return NodeKey{{(std::uint32_t{1} << 30) + slot, 1}}; }

// One scripted step. apply() selects its case by kind (0 to 5); slot and other are drawn from 0 to
// 4, and apply() uses them as either a key slot or a live-node position.
struct Change {
    int kind = 0;
    std::uint32_t slot = 1;
    std::string text;
    std::string value;
    std::uint32_t other = 1;
};

// Up to 40 words, each followed by a space; each word is either one of kWords or up to 12 raw
// bytes, so the text need not be valid UTF-8.
std::string words(FuzzedDataProvider& in) {
    std::string out;
    const int n = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < n; ++i) {
        if (in.ConsumeBool()) out += kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
        else out += in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 12));
        out += ' ';
    }
    return out;
}

// The i-th live node in slot order, if any.
std::optional<NodeKey> live_node(const GraphArena& a, std::uint32_t i) {
    // Scans every node on each call. If fewer than i + 1 nodes are live, found stays empty and the
    // caller skips the change.
    std::optional<NodeKey> found;
    std::uint32_t seen = 0;
    a.for_each_node([&](NodeKey k, const Node&) {
        if (seen++ == i) found = k;
    });
    return found;
}

// Kinds 0 to 2 change only the index, and kinds 3 and up change only the arena. With slot 0, case
// 0 files a key that answers() never scores, so only the count and average length show it.
void apply(Memory& m, const Change& c) {
    switch (c.kind) {
        case 0: m.index.add_document(NodeKey{{c.slot, 1}}, c.text); break;
        case 1: m.index.remove_document(NodeKey{{c.slot, 1}}); break;
        case 2: m.index.add_document(far_key(c.slot), c.text); break;
        case 3:
            create_record(m.arena, new_record("w"),
                          {{"node_type", c.slot % 2 ? "Rule" : "Goal"}, {"developer_id", c.value}, {"text", c.text}});
            break;
        case 4:
            if (auto k = live_node(m.arena, c.slot)) {
                std::vector<GraphArena::PropertyWrite> writes{{*k, "developer_id", c.value}, {*k, "note", c.text}};
                // other may name the same node as *k; it writes a different property, so the batch
                // still sets three distinct properties.
                if (auto other = live_node(m.arena, c.other)) writes.push_back({*other, "token_hash", c.value});
                m.arena.write_properties(writes, kRecordActor);
            }
            break;
        default:
            if (auto k = live_node(m.arena, c.slot)) m.arena.remove_node(*k);
            break;
    }
}

// Renders everything the test can observe as one text, so that comparing strings means answering
// alike: index totals, scores, every node's properties, and the type and property index lists.
std::string answers(const Memory& m) {
    std::string out = std::to_string(m.index.doc_count()) + "/" + std::to_string(m.index.avg_doc_len()) + "\n";
    for (const char* q : {"alpha beta", "Σίσυφος 7", "averyveryverylongwordpastsixteen delta gamma"}) {
        const auto prepared = m.index.prepare(q);
        for (std::uint32_t slot = 1; slot <= 4; ++slot) out += std::to_string(m.index.score(NodeKey{{slot, 1}}, prepared)) + " ";
        for (std::uint32_t slot = 0; slot <= 4; ++slot) out += std::to_string(m.index.score(far_key(slot), prepared)) + " ";
        out += "\n";
    }
    m.arena.for_each_node([&](NodeKey k, const Node& n) {
        out += key_text(k);
        for (const char* p : {"node_type", "developer_id", "token_hash", "note", "text"})
            out += "|" + std::string(n.properties.read(p).value_or("-"));
        out += "\n";
    });
    for (const char* t : {"Rule", "Goal"}) {
        for (auto s : m.arena.index().of_type(t)) out += std::to_string(s) + ",";
        for (const char* v : kValues) {
            for (auto s : m.arena.index().with(t, IndexedProperty::DeveloperId, v)) out += std::to_string(s) + ",";
            for (auto s : m.arena.index().with(t, IndexedProperty::TokenHash, v)) out += std::to_string(s) + ",";
        }
        out += "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Memory subject, twin;
    // At most 24 steps; the loop stops early when the input runs out.
    for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
        Change c;
        c.kind = in.ConsumeIntegralInRange(0, 5);
        c.slot = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        c.other = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        c.value = kValues[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kValues) - 1)];
        c.text = words(in);
        // Sets when an allocation throws during this change; -1 is also the value restored after
        // each change.
        const long fail_at = in.ConsumeIntegralInRange<long>(-1, 48);

        // Taken before the change, so a failed change can be checked to leave no trace.
        const std::string before = answers(subject);
        zelk_test::allocations_before_failure = fail_at;
        bool failed = false;
        try {
            apply(subject, c);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        // Reset before the checks and the retry, so that neither of them can fail an allocation.
        zelk_test::allocations_before_failure = -1;
        if (failed) {
            ZELK_FUZZ_REQUIRE(answers(subject) == before, before, answers(subject));
            // The same change is repeated without a failure, so the subject and the twin have both
            // received it before they are compared.
            apply(subject, c);
        }
        apply(twin, c);
        ZELK_FUZZ_REQUIRE(answers(subject) == answers(twin), answers(twin), answers(subject));
    }
    return 0;
}
