// The check of a memory's directory: it reads through the file system and
// never asks it for a change; it finds every byte flipped in the journal and
// the snapshot files; it says of a torn tail what recovery then drops; and
// its hold on the lock file keeps owners out and is kept out by them.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "check.hpp"
#include "errors.hpp"
#include "forwarding_files.hpp"
#include "memory.hpp"
#include "operations/records.hpp"
#include "persistence/directory_check.hpp"
#include "persistence/durable_directory.hpp"
#include "persistence/journal_format.hpp"
#include "persistence/snapshot_json.hpp"

using namespace zelk_core;

namespace {

// The local files for reading; any call that would change the disk is
// counted and refused.
class ReadOnlyFiles final : public ForwardingFiles {
public:
    int changes = 0;

    std::unique_ptr<OutputFile> output(const std::string&) override { return refuse<OutputFile>(); }
    bool commit(std::span<OutputFile* const>, std::size_t&) override { return refuse(); }
    std::unique_ptr<LeftoverFile> leftover(const std::string&) override { return refuse<LeftoverFile>(); }
    std::unique_ptr<AppendFile> append_file(const std::string&, bool, int& err) override {
        err = EROFS;
        return refuse<AppendFile>();
    }
    bool replace_file(const std::string&, std::string_view, int& err) override { return refuse(err); }
    bool rename(const std::string&, const std::string&, int& err) override { return refuse(err); }
    bool remove(const std::string&, int& err) override { return refuse(err); }
    bool sync_directory(const std::string&, int& err) override { return refuse(err); }
    bool make_directory(const std::string&, int& err) override { return refuse(err); }
    std::unique_ptr<DirectoryLock> lock(const std::string&, int& err, long&) override {
        err = EROFS;
        return refuse<DirectoryLock>();
    }

private:
    template <class T>
    std::unique_ptr<T> refuse() {
        ++changes;
        return nullptr;
    }
    bool refuse() {
        ++changes;
        return false;
    }
    bool refuse(int& err) {
        err = EROFS;
        return refuse();
    }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory with a checkpoint of three rules and a journal of three more.
void build(const std::string& dir) {
    Memory memory;
    RecoveryReport report;
    auto d = DurableDirectory::open(dir, memory, OpenOptions{}, report);
    insert_rule(memory, {"w", "d", "one"});
    insert_rule(memory, {std::nullopt, "d", "two"});
    insert_rule(memory, {"w", "SYSTEM", "three"});
    d->checkpoint(memory);
    insert_rule(memory, {"w", "d", "four"});
    delete_rule(memory, {"NodeKey(1v1)"});
    insert_rule(memory, {"w", "d", "five"});
    d->close(memory);
}

// Where the journal's records end (the room made ahead follows).
std::size_t records_end(const std::string& bytes) {
    std::size_t at = journal::kHeaderSize;
    while (auto r = journal::read_record(bytes, at)) at += r->size;
    return at;
}

bool only_about(const DirectoryCheck& found, const std::string& file) {
    if (found.problems.empty()) return false;
    for (const auto& p : found.problems)
        if (p.file != file) return false;
    return true;
}

}  // namespace

TEST(the_check_of_a_sound_directory_finds_nothing_and_asks_for_no_change) {
    ScratchDirectory dir;
    build(dir.str());
    ReadOnlyFiles files;
    const DirectoryCheck found = check_directory(dir.str(), files);
    CHECK_EQ(files.changes, 0);
    CHECK(found.problems.empty());
    CHECK(found.notes.empty());
    CHECK(found.generation == std::optional<std::uint64_t>(2));
    CHECK_EQ(found.files.size(), std::size_t{4});
    for (const auto& f : found.files) {
        if (f.role == std::string("journal")) CHECK(f.records == std::optional<std::uint64_t>(3));
        if (f.role == std::string("binary snapshot")) CHECK(f.records == std::optional<std::uint64_t>(3));
    }
}

TEST(every_flipped_byte_of_the_journal_is_found_in_the_journal) {
    ScratchDirectory dir;
    build(dir.str());
    const auto journal = dir.path / ".zelk_journal.2";
    const std::string good = read_file(journal);
    const std::size_t end = records_end(good);
    CHECK(end > journal::kHeaderSize);
    for (std::size_t i = 0; i < end; ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        write_file(journal, bad);
        const DirectoryCheck found = check_directory(dir.str());
        if (!only_about(found, journal.string())) {
            std::fprintf(stderr, "a flip at byte %zu of the journal\n", i);
            CHECK(false);
            break;
        }
    }
}

// The binary file's checksum finds every flip. The JSON file has none: a
// flip is found when the file no longer decodes to the checkpoint's graph,
// and a few do not change that graph (a member's name turned into one the
// decoder skips, where the member may be left out): those are no damage.
TEST(every_flipped_byte_of_either_snapshot_file_is_found_unless_the_graph_is_the_same) {
    ScratchDirectory dir;
    build(dir.str());
    for (const char* name : {".zelk_arena.bin", ".zelk_arena.json"}) {
        const bool json = name == std::string(".zelk_arena.json");
        const auto file = dir.path / name;
        const std::string good = read_file(file);
        std::string error;
        const std::uint64_t graph = graph_hash(*decode_json_snapshot(read_file(dir.path / ".zelk_arena.json"), error));
        std::size_t same_graph = 0;
        for (std::size_t i = 0; i < good.size(); ++i) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ 0x01);
            write_file(file, bad);
            const DirectoryCheck found = check_directory(dir.str());
            if (only_about(found, file.string())) continue;
            const auto decoded = json && found.problems.empty() ? decode_json_snapshot(bad, error) : std::nullopt;
            if (decoded && graph_hash(*decoded) == graph) {
                ++same_graph;
                continue;
            }
            std::fprintf(stderr, "a flip at byte %zu of %s\n", i, name);
            CHECK(false);
            break;
        }
        if (!json) CHECK_EQ(same_graph, std::size_t{0});
        CHECK(same_graph * 20 < good.size());
        write_file(file, good);
    }
}

TEST(a_torn_tail_is_reported_where_recovery_cuts_it) {
    ScratchDirectory dir;
    build(dir.str());
    const auto journal = dir.path / ".zelk_journal.2";
    const std::string good = read_file(journal);
    const std::size_t end = records_end(good);
    std::size_t last = journal::kHeaderSize;
    while (true) {
        auto r = journal::read_record(good, last);
        if (last + r->size == end) break;
        last += r->size;
    }
    std::size_t torn = 0;
    for (std::size_t cut = last + 1; cut < end; ++cut) {
        write_file(journal, good.substr(0, cut));
        const DirectoryCheck found = check_directory(dir.str());
        // Recovery drops what was written after the last whole record (a
        // part that is only zeros is room, and nothing is dropped), and the
        // directory is sound after it.
        ScratchDirectory copy;
        std::filesystem::copy(dir.path, copy.path, std::filesystem::copy_options::recursive);
        Memory memory;
        RecoveryReport report;
        auto d = DurableDirectory::open(copy.str(), memory, OpenOptions{}, report);
        d->close(memory);
        CHECK(check_directory(copy.str()).problems.empty());
        if (report.bytes_dropped == 0) {
            CHECK(found.problems.empty());
            continue;
        }
        ++torn;
        const std::string bytes = report.bytes_dropped == 1 ? " byte " : " bytes ";
        CHECK(found.problems.size() == 1 && found.problems[0].offset == std::optional<std::uint64_t>(last) &&
              found.problems[0].what.find("torn") != std::string::npos &&
              found.problems[0].what.find(std::to_string(report.bytes_dropped) + bytes) != std::string::npos);
    }
    CHECK(torn > (end - last) / 2);
}

TEST(the_reading_hold_and_an_owner_keep_each_other_out) {
    ScratchDirectory dir;
    build(dir.str());
    int err = 0;
    long holder = 0;
    {
        Memory memory;
        RecoveryReport report;
        auto owner = DurableDirectory::open(dir.str(), memory, OpenOptions{}, report);
        CHECK(hold_for_reading(dir.str(), err, holder) == nullptr);
        CHECK_EQ(err, EWOULDBLOCK);
        CHECK_EQ(holder, static_cast<long>(::getpid()));
        owner->close(memory);
    }
    auto hold = hold_for_reading(dir.str(), err, holder);
    CHECK(hold != nullptr);
    Memory memory;
    RecoveryReport report;
    bool refused = false;
    try {
        DurableDirectory::open(dir.str(), memory, OpenOptions{}, report);
    } catch (const Refusal& r) {
        refused = r.kind == Refusal::Kind::Locked;
    }
    CHECK(refused);
    CHECK(hold_for_reading(dir.str(), err, holder) != nullptr);  // readers share
}

TEST(a_directory_without_a_lock_file_gets_none_from_the_hold) {
    ScratchDirectory dir;
    build(dir.str());
    std::filesystem::remove(dir.path / ".zelk_lock");
    int err = 0;
    long holder = 0;
    CHECK(hold_for_reading(dir.str(), err, holder) != nullptr);
    CHECK(!std::filesystem::exists(dir.path / ".zelk_lock"));
}
