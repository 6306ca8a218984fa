// A memory directory whose journal holds arbitrary records after a valid
// header: opening it recovers, drops a damaged tail, or refuses the journal,
// and never crashes or loads a memory that cannot be saved. What recovery
// keeps must be exactly what a second opening recovers.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fuzz_util.hpp"
#include "memory.hpp"
#include "persistence/durable_directory.hpp"
#include "persistence/journal_format.hpp"
#include "persistence/snapshot_binary.hpp"

using namespace zelk_core;

namespace {

// A fresh directory with an empty checkpoint-less memory: its manifest names
// journal 1, which starts at sequence 1.
std::string make_directory() {
    static std::string base = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-fuzz-journal-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data()));
    }();
    static unsigned counter = 0;
    const std::string dir = base + "/" + std::to_string(counter++ % 4);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Memory memory;
    RecoveryReport report;
    DurableDirectory::open(dir, memory, OpenOptions{}, report)->close(memory);
    return dir;
}

// The graph a directory recovers to, or nothing when it is refused.
std::optional<std::vector<unsigned char>> recover(const std::string& dir, bool truncate) {
    Memory memory;
    RecoveryReport report;
    OpenOptions options;
    options.truncate_damage = truncate;
    try {
        auto d = DurableDirectory::open(dir, memory, options, report);
        d->close(memory);
    } catch (const Refusal& r) {
        ZELK_FUZZ_REQUIRE(r.kind == Refusal::Kind::CorruptJournal && !truncate, r.what());
        return std::nullopt;
    }
    return encode_binary_snapshot(memory.graph());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = make_directory();
    {
        std::ofstream journal(dir + "/" + kJournalPrefix + "1", std::ios::binary | std::ios::trunc);
        const std::string header = journal::encode_header({1, 1});
        journal.write(header.data(), static_cast<std::streamsize>(header.size()));
        journal.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto first = recover(dir, false);
    if (!first) first = recover(dir, true);  // keeps what comes before the damage
    ZELK_FUZZ_REQUIRE(first.has_value());
    // Recovery is idempotent: what it kept (and any checkpoint it wrote)
    // recovers to the same graph.
    auto again = recover(dir, false);
    ZELK_FUZZ_REQUIRE(again.has_value() && *again == *first);
    return 0;
}
