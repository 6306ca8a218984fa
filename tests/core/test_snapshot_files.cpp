// The local snapshot files: staged files put in place only together, a
// temporary file someone else replaced never renamed, a killed writer's
// leftover told from a live writer's file, and reads that stop at the size a
// file had when it was opened.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "check.hpp"
#include "persistence/snapshot_files.hpp"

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

TEST(a_leftover_is_taken_only_from_a_killed_writer_and_held_like_a_live_one) {
    ScratchDir dir;
    const std::string target = dir.at("s.json"), temp = target + ".tmp";
    put(target, "the save before");
    CHECK(open_leftover(target) == nullptr);  // nothing there

    {
        // A live writer's temporary file is never taken for a leftover.
        StagedFile live(target);
        CHECK(live.open() && live.write("being written", 13));
        CHECK(open_leftover(target) == nullptr);
    }

    // Not a regular file of this user with one link: left alone.
    CHECK(::mkdir(temp.c_str(), 0700) == 0);
    CHECK(open_leftover(target) == nullptr);
    ::rmdir(temp.c_str());
    put(dir.at("elsewhere"), "linked");
    CHECK(::link(dir.at("elsewhere").c_str(), temp.c_str()) == 0);
    CHECK(open_leftover(target) == nullptr);
    ::unlink(temp.c_str());

    put(temp, "killed writer's text");
    {
        std::unique_ptr<LeftoverFile> left = open_leftover(target);
        CHECK(left != nullptr);
        if (!left) return;
        FileBytes bytes;
        std::string error;
        CHECK(read_whole(*left, bytes, error));
        CHECK(bytes.view() == "killed writer's text");
        // Held as a writer holds its own: no writer takes it meanwhile.
        StagedFile other(target);
        CHECK(!other.open());
        CHECK(other.error().find("another snapshot is being written") != std::string::npos);
        CHECK(left->replace_target());
    }
    CHECK_EQ(get(target), std::string("killed writer's text"));
    CHECK(!exists(temp));

    // A leftover that is no longer at its name is not renamed.
    put(temp, "replaced behind it");
    std::unique_ptr<LeftoverFile> left = open_leftover(target);
    CHECK(left != nullptr);
    ::unlink(temp.c_str());
    put(temp, "someone else's");
    if (left) CHECK(!left->replace_target());
    CHECK_EQ(get(target), std::string("killed writer's text"));
    CHECK_EQ(get(temp), std::string("someone else's"));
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

TEST(staged_files_hold_exactly_the_bytes_written_in_pieces_of_any_shape) {
    // The bytes go to the disk directly where the file system allows it:
    // gathered into whole blocks, or passed on as they are when aligned, and
    // the last piece (not a whole block) written through the cache. Every
    // shape of piece must come out as the same bytes, in order.
    constexpr std::size_t B = StagedFile::kDirectAlign, G = StagedFile::kGatherBytes;
    struct Piece {
        std::size_t offset;  // from an aligned source: 0 keeps the piece aligned
        std::size_t size;
    };
    const std::vector<std::vector<Piece>> cases = {
        {{1, 5}, {0, 1}, {3, 4090}, {0, 3}},              // small pieces, a block's worth and a few bytes
        {{0, 3 * B}, {0, 100}},                           // whole aligned blocks, then a tail
        {{0, 2 * B + 17}, {0, B}},                        // aligned, not whole blocks; then aligned after gathered bytes
        {{1, 1000}, {0, G + B + 5}},                      // across a full gathering buffer
        {{0, G}, {7, G}},                                 // an exact number of blocks: no tail
        {{0, 0}, {5, 0}},                                 // nothing at all
    };
    const std::size_t most = 2 * G + 2 * B;
    std::unique_ptr<unsigned char, void (*)(void*)> source(static_cast<unsigned char*>(std::aligned_alloc(B, most)),
                                                            std::free);
    CHECK(source != nullptr);
    if (!source) return;
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < most; ++i) source.get()[i] = static_cast<unsigned char>(rng());

    ScratchDir dir;
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (bool synced : {true, false}) {
            const std::string target = dir.at("case" + std::to_string(c) + (synced ? "s" : "u"));
            std::string want;
            {
                StagedFile f(target);
                CHECK(f.open());
                std::size_t at = 0;  // each piece takes the source's next bytes
                for (const Piece& piece : cases[c]) {
                    const unsigned char* from = source.get() + ((at + B - 1) / B) * B + piece.offset;
                    CHECK(f.write(from, piece.size));
                    want.append(reinterpret_cast<const char*>(from), piece.size);
                    at = static_cast<std::size_t>(from - source.get()) + piece.size;
                }
                // Without a sync the commit writes what is still gathered.
                if (synced) CHECK(f.sync());
                StagedFile* const one[] = {&f};
                std::size_t failed = 9;
                CHECK(commit_staged(one, failed));
            }
            const std::string got = get(target);
            CHECK_EQ(got.size(), want.size());
            CHECK(got == want);
        }
}
