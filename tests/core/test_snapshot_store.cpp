// Save and load against a disk that fails at a chosen step (the file system
// seam lets a test stand one in for the local files), and a save killed
// between its renames finished by the next one.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arena_records.hpp"
#include "check.hpp"
#include "forwarding_files.hpp"
#include "memory.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_store.hpp"
#include "records.hpp"

using namespace zelk_core;

namespace {

// Each value picks the one step that fails; None leaves every step to the local files.
enum class Fault { None, JsonSync, SecondCommit, BinaryRead, BinaryWrite };

// The local files, except that one step fails with EIO.
class FaultyFiles final : public ForwardingFiles {
public:
    explicit FaultyFiles(Fault f) : fault_(f) {}

    // The ".json" suffix of the target picks the file: JsonSync fails only the sync of a JSON
    // target, and BinaryWrite fails only writes to any other target.
    std::unique_ptr<OutputFile> output(const std::string& target) override {
        const bool json = target.ends_with(".json");
        return std::make_unique<Output>(local_file_system().output(target), fault_ == Fault::JsonSync && json,
                                        fault_ == Fault::BinaryWrite && !json);
    }
    // The span holds Output wrappers made by output() above, so each is cast back and its inner
    // file is handed to the local commit. A file from anywhere else would make that cast wrong.
    bool commit(std::span<OutputFile* const> files, std::size_t& failed) override {
        std::vector<OutputFile*> inner;
        for (OutputFile* f : files) inner.push_back(static_cast<Output*>(f)->inner.get());
        // With exactly two files, only the first (the binary file) is committed for real. If that
        // succeeds, the failure is reported at index 1, and the error text is set on that wrapper
        // so the store reads the EIO message from it. If the first commit fails, its own failure
        // index passes through. Any other count commits normally.
        if (fault_ == Fault::SecondCommit && inner.size() == 2) {
            // The binary file goes in place, then the second rename fails.
            if (!local_file_system().commit(std::span<OutputFile* const>(inner.data(), 1), failed)) return false;
            failed = 1;
            static_cast<Output*>(files[1])->failed_text = "Input/output error (os error 5)";
            return false;
        }
        return local_file_system().commit(inner, failed);
    }
    // A failed open passes through with the local error. Under BinaryRead every opened file is
    // wrapped, whatever its path; read_all and absent always go straight to the local files.
    std::unique_ptr<InputFile> input(const std::string& path, std::string& error) override {
        auto file = local_file_system().input(path, error);
        if (!file || fault_ != Fault::BinaryRead) return file;
        return std::make_unique<FailingInput>(std::move(file));
    }
    bool read_all(const std::string& path, FileBytes& out, std::string& error) override {
        return local_file_system().read_all(path, out, error);
    }
    bool absent(const std::string& path) override { return local_file_system().absent(path); }

private:
    // Holds the local file as inner; once failed_text is set, error() reports it in place of the
    // inner file's own text.
    struct Output final : OutputFile {
        Output(std::unique_ptr<OutputFile> f, bool fail_sync, bool fail_write)
            : inner(std::move(f)), fail_sync_(fail_sync), fail_write_(fail_write) {}
        bool open() override { return inner->open(); }
        // An injected write failure leaves the inner file open for the caller to abandon.
        bool write(const void* d, std::size_t n) override {
            if (!fail_write_) return inner->write(d, n);
            failed_text = "Input/output error (os error 5)";
            return false;
        }
        // An injected sync failure abandons the inner file itself before reporting, so the store
        // sees a file already given up.
        bool sync() override {
            if (!fail_sync_) return inner->sync();
            failed_text = "Input/output error (os error 5)";
            inner->abandon();
            return false;
        }
        void abandon() override { inner->abandon(); }
        // An empty failed_text means no fault was injected, so the local error text is shown.
        const std::string& error() const override { return failed_text.empty() ? inner->error() : failed_text; }
        std::unique_ptr<OutputFile> inner;
        std::string failed_text;
        bool fail_sync_;
        bool fail_write_;
    };
    // Reads fail after the first few bytes, as a bad sector would.
    struct FailingInput final : InputFile {
        explicit FailingInput(std::unique_ptr<InputFile> f) : inner(std::move(f)) {}
        // Sequential reads fail at once with EIO and never reach the inner file, while positioned
        // reads still succeed.
        std::optional<std::size_t> read(unsigned char*, std::size_t) override { return fail(); }
        std::optional<std::size_t> read_at(std::size_t offset, unsigned char* out, std::size_t n) override {
            return inner->read_at(offset, out, n);  // the trailer is read; the body is not
        }
        std::size_t size() const override { return inner->size(); }
        // Stays 0 until a read has failed, then reports EIO.
        int failure() const override { return errno_; }
        std::optional<std::size_t> fail() {
            errno_ = EIO;
            return std::nullopt;
        }
        std::unique_ptr<InputFile> inner;
        int errno_ = 0;
    };
    Fault fault_;
};

// A fresh directory made by mkdtemp under the system temp directory; the destructor removes it and
// everything in it. file() returns an empty string for a file that cannot be opened.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-store-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const {
        std::ifstream in(path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put(const char* name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
    }
    // The names are sorted, so the tests can compare the listing against a fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(path)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// A graph of a single Rule node; the tests tell graphs apart by its rule_text.
GraphArena graph_with(std::string_view rule) {
    GraphArena g;
    create_record(g, new_record(std::nullopt), {{"node_type", "Rule"}, {"rule_text", rule}});
    return g;
}

}  // namespace

// A save with no errors returns an empty result. Identical binary encodings are the test's measure
// of identical graphs.
TEST(store_round_trip_in_a_directory) {
    ScratchDir dir;
    SnapshotStore store(dir.path.string());
    Memory memory;
    memory.restore(graph_with("keep answers small"));
    CHECK(memory.save(store).empty());
    CHECK(dir.names() == (std::vector<std::string>{kBinarySnapshotName, kJsonSnapshotName}));
    Memory loaded;
    std::vector<std::string> notices;
    CHECK(loaded.load(store, notices) == SnapshotSource::Binary);
    CHECK(notices.empty());
    CHECK(encode_binary_snapshot(loaded.graph()) == encode_binary_snapshot(memory.graph()));
}

// The Refusal text is the file kind followed by the error() text of the failing Output, so the two
// cases differ only in prefix and fault.
TEST(store_failed_write_or_sync_replaces_neither_file) {
    const std::pair<Fault, const char*> cases[] = {
        {Fault::BinaryWrite, "Binary file write failed: Input/output error (os error 5)"},
        {Fault::JsonSync, "JSON file write failed: Input/output error (os error 5)"},
    };
    for (const auto& [fault, expected] : cases) {
        ScratchDir dir;
        // This first save uses the local files to lay down the old pair that the failing save must
        // not disturb.
        SnapshotStore(dir.path.string()).save(graph_with("old"));
        const std::string old_bin = dir.file(kBinarySnapshotName), old_json = dir.file(kJsonSnapshotName);
        FaultyFiles faulty(fault);
        std::string message;
        try {
            SnapshotStore(dir.path.string(), faulty).save(graph_with("new"));
        } catch (const Refusal& r) {
            message = r.what();
        }
        CHECK_EQ(message, std::string(expected));
        CHECK(dir.file(kBinarySnapshotName) == old_bin && dir.file(kJsonSnapshotName) == old_json);
        CHECK(dir.names() == (std::vector<std::string>{kBinarySnapshotName, kJsonSnapshotName}));  // no temp left
    }
}

// The binary file already holds "new" while the JSON file keeps "old", so a plain load must take
// the binary and see the new rule.
TEST(store_failed_second_rename_leaves_json_one_save_behind) {
    ScratchDir dir;
    SnapshotStore(dir.path.string()).save(graph_with("old"));
    const std::string old_json = dir.file(kJsonSnapshotName);
    FaultyFiles faulty(Fault::SecondCommit);
    bool refused = false;
    try {
        SnapshotStore(dir.path.string(), faulty).save(graph_with("new"));
    } catch (const Refusal& r) {
        refused = std::string(r.what()).starts_with("JSON file write failed: ");
    }
    CHECK(refused);
    CHECK(dir.file(kJsonSnapshotName) == old_json);
    std::vector<std::string> notices;
    SnapshotSource source{};
    // This load goes through the local files, so it sees what the failed save left on disk.
    GraphArena now = SnapshotStore(dir.path.string()).load(source, notices);
    CHECK(source == SnapshotSource::Binary);
    CHECK_EQ(now.node_count(), 1u);
    CHECK(now.get_node(NodeKey{1, 1})->properties.read("rule_text") == std::optional<std::string_view>("new"));
}

// The binary file opens but cannot be read, and the store treats that as not found. It records one
// notice and loads the JSON file instead.
TEST(store_unreadable_binary_falls_back_to_json_with_notices) {
    ScratchDir dir;
    SnapshotStore(dir.path.string()).save(graph_with("from json"));
    FaultyFiles faulty(Fault::BinaryRead);
    std::vector<std::string> notices;
    SnapshotSource source{};
    GraphArena g = SnapshotStore(dir.path.string(), faulty).load(source, notices);
    CHECK(source == SnapshotSource::Json);
    CHECK(notices == (std::vector<std::string>{"Binary snapshot not found, checking for JSON snapshot."}));
    CHECK_EQ(g.node_count(), 1u);
}

// In an empty directory the load still records one notice before it throws a Refusal marked
// missing, of kind FileSystem.
TEST(store_nothing_to_load_is_a_refusal_marked_missing) {
    ScratchDir dir;
    std::vector<std::string> notices;
    SnapshotSource source{};
    bool missing = false;
    try {
        SnapshotStore(dir.path.string()).load(source, notices);
    } catch (const Refusal& r) {
        missing = r.missing && r.kind == Refusal::Kind::FileSystem;
    }
    CHECK(missing);
    CHECK_EQ(notices.size(), 1u);
}

// The binary file is in place and a JSON temp is left over. The temp replaces the JSON file only
// when its bytes are those of a save matching the binary file. A JSON of another graph, a
// truncated JSON or junk leaves both the JSON file and the temp where they are.
TEST(store_finishes_a_save_killed_between_its_renames_only_with_the_matching_json) {
    ScratchDir dir, elsewhere;
    SnapshotStore store(dir.path.string());
    store.save(graph_with("new"));
    const std::string saved_bin = dir.file(kBinarySnapshotName), saved_json = dir.file(kJsonSnapshotName);
    SnapshotStore(elsewhere.path.string()).save(graph_with("another"));
    const std::string other_json = elsewhere.file(kJsonSnapshotName);
    // The leftover's name is the JSON path with ".tmp" added.
    const std::string temp = store.json_path() + ".tmp";

    struct Case {
        const char* what;
        std::string temp_text;
        bool finished;
    } cases[] = {
        {"the JSON half of the binary file in place", saved_json, true},
        {"the JSON of another graph", other_json, false},
        {"a JSON file cut short", saved_json.substr(0, saved_json.size() - 1), false},
        {"not JSON at all", "torn", false},
    };
    for (const auto& c : cases) {
        // Each case resets the binary file and gives the JSON file text that matches no save, so
        // any change shows the temp was promoted.
        dir.put(kBinarySnapshotName, saved_bin);
        dir.put(kJsonSnapshotName, "the save before");
        std::ofstream(temp, std::ios::binary) << c.temp_text;
        ::chmod(temp.c_str(), 0600);
        store.finish_interrupted_save();
        if (dir.file(kJsonSnapshotName) != (c.finished ? c.temp_text : std::string("the save before"))) {
            std::fprintf(stderr, "  wrong outcome for %s\n", c.what);
            CHECK(false);
        }
        // The temp is gone exactly when it was promoted, and the binary file is never touched.
        CHECK_EQ(std::filesystem::exists(temp), !c.finished);
        CHECK(dir.file(kBinarySnapshotName) == saved_bin);
    }

    // Another link to the leftover: left alone even when it matches.
    dir.put(kJsonSnapshotName, "the save before");
    // The link gives the leftover a second name in the other directory, so the file now has two
    // links.
    const std::string linked = (elsewhere.path / "linked").string();
    std::ofstream(linked, std::ios::binary) << saved_json;
    ::unlink(temp.c_str());
    CHECK(::link(linked.c_str(), temp.c_str()) == 0);
    store.finish_interrupted_save();
    CHECK_EQ(dir.file(kJsonSnapshotName), std::string("the save before"));
}
