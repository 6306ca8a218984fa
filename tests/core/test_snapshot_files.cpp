// The snapshot files' seam: staged files put in place only together, a
// temporary file someone else replaced never renamed, a save killed between
// its renames finished, and reads that stop at the size a file had when it
// was opened.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "check.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_files.hpp"
#include "persistence/snapshot_json.hpp"

using namespace zelk_core;

namespace {

// A new empty directory under /tmp, removed with its files at the end.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/zelk_files_XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string at(const std::string& name) const { return path + "/" + name; }
};

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(staged_files_are_put_in_place_together_or_not_at_all) {
    ScratchDir dir;
    CHECK(!dir.path.empty());
    const std::string a = dir.at("a"), b = dir.at("b");
    put(a, "old a");
    put(b, "old b");
    {
        StagedFile fa(a), fb(b);
        CHECK(fa.open() && fb.open());
        CHECK(fa.write("new a", 5) && fb.write("new b", 5) && fa.sync() && fb.sync());
        struct stat st {};
        CHECK(::stat((a + ".tmp").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
        CHECK_EQ(get(a), std::string("old a"));  // nothing is in place before the commit
        StagedFile* const both[] = {&fa, &fb};
        std::size_t failed = 9;
        CHECK(commit_staged(both, failed));
    }
    CHECK_EQ(get(a), std::string("new a"));
    CHECK_EQ(get(b), std::string("new b"));
    CHECK(!exists(a + ".tmp") && !exists(b + ".tmp"));

    // The second target cannot be replaced: found before the first rename.
    ::unlink(b.c_str());
    ::mkdir(b.c_str(), 0700);
    {
        StagedFile fa(a), fb(b);
        CHECK(fa.open() && fb.open() && fa.write("newer", 5) && fb.write("newer", 5));
        StagedFile* const both[] = {&fa, &fb};
        std::size_t failed = 9;
        CHECK(!commit_staged(both, failed));
        CHECK_EQ(failed, 1u);
        CHECK(fb.error().find("Is a directory") != std::string::npos);
    }
    CHECK_EQ(get(a), std::string("new a"));
    CHECK(!exists(a + ".tmp") && !exists(b + ".tmp"));  // abandoned files are removed
}

TEST(a_temporary_file_replaced_behind_the_writer_is_neither_renamed_nor_removed) {
    ScratchDir dir;
    const std::string a = dir.at("a");
    put(a, "old");
    {
        StagedFile fa(a);
        CHECK(fa.open() && fa.write("mine", 4));
        ::unlink((a + ".tmp").c_str());
        put(a + ".tmp", "someone else's");
        StagedFile* const one[] = {&fa};
        std::size_t failed = 9;
        CHECK(!commit_staged(one, failed));
        CHECK_EQ(failed, 0u);
    }
    CHECK_EQ(get(a), std::string("old"));
    CHECK_EQ(get(a + ".tmp"), std::string("someone else's"));
}

TEST(a_save_killed_between_its_renames_is_finished_only_with_the_matching_json) {
    ScratchDir dir;
    const std::string bin = dir.at("s.bin"), json = dir.at("s.json"), temp = json + ".tmp";
    GraphArena saved;
    Node n;
    n.id = 42;
    n.properties.write("node_type", "Rule", 1);
    saved.insert_node(std::move(n));
    std::string error;
    const std::string saved_json = arena_to_json(saved, error).value_or("");
    const auto saved_bin = encode_binary_snapshot(saved);
    const std::string empty_json = arena_to_json(GraphArena{}, error).value_or("");

    struct Case {
        const char* what;
        std::string temp_text;
        bool finished;
    } cases[] = {
        {"the JSON half of the binary file in place", saved_json, true},
        {"the JSON of another graph", empty_json, false},
        {"a JSON file cut short", saved_json.substr(0, saved_json.size() - 1), false},
        {"not JSON at all", "torn", false},
    };
    for (const auto& c : cases) {
        put(bin, std::string(saved_bin.begin(), saved_bin.end()));
        put(json, "the save before");
        put(temp, c.temp_text);
        ::chmod(temp.c_str(), 0600);
        finish_interrupted_save(bin, json);
        if (get(json) != (c.finished ? c.temp_text : std::string("the save before"))) {
            std::fprintf(stderr, "  wrong outcome for %s\n", c.what);
            CHECK(false);
        }
        CHECK_EQ(exists(temp), !c.finished);
    }

    // Another link to the leftover: left alone even when it matches.
    put(json, "the save before");
    put(dir.at("elsewhere"), saved_json);
    ::unlink(temp.c_str());
    CHECK(::link(dir.at("elsewhere").c_str(), temp.c_str()) == 0);
    finish_interrupted_save(bin, json);
    CHECK_EQ(get(json), std::string("the save before"));
}

TEST(a_read_stops_at_the_size_the_file_had_when_opened) {
    ScratchDir dir;
    const std::string path = dir.at("growing");
    put(path, std::string(1000, 'a'));
    RegularFile file;
    std::string error;
    CHECK(file.open(path.c_str(), error));
    CHECK_EQ(file.size(), 1000u);
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(5000, 'b');  // grows after the open

    unsigned char buf[8192];
    std::size_t total = 0;
    for (;;) {
        auto got = file.read(buf + total, sizeof buf - total);
        CHECK(got.has_value());
        if (!got || *got == 0) break;
        total += *got;
    }
    CHECK_EQ(total, 1000u);
    CHECK_EQ(file.read_at(990, buf, 100), std::optional<std::size_t>(10));
    CHECK_EQ(file.read_at(1000, buf, 16), std::optional<std::size_t>(0));

    FileBytes whole;
    CHECK(read_regular_file(path.c_str(), whole, error));
    CHECK_EQ(whole.size, 6000u);

    // Not a regular file: refused at open, without waiting on it.
    const std::string fifo = dir.at("fifo");
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    CHECK(!file.open(fifo.c_str(), error));
    CHECK(error.find("not a regular file") != std::string::npos);
    CHECK(!read_regular_file(dir.path.c_str(), whole, error));
    CHECK(error.find("not a regular file") != std::string::npos);
}
