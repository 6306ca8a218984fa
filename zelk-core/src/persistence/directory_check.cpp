/*
 * Reads a memory directory and reports what opening it would find. Checker reads the manifest, the
 * binary snapshot, the JSON snapshot and the numbered journals, in that order. It records each
 * file, each problem (with a byte offset where one is known) and each note in one DirectoryCheck.
 * Then it fits the files together, against the manifest when one decodes and each on its own
 * otherwise. hold_for_reading takes a shared lock on the directory's lock file for as long as the
 * returned hold lives.
 */
#include "persistence/directory_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "persistence/durable_directory.hpp"
#include "persistence/journal_files.hpp"
#include "persistence/journal_format.hpp"
#include "persistence/le_bytes.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_common.hpp"
#include "persistence/snapshot_files.hpp"
#include "persistence/snapshot_json.hpp"
#include "persistence/snapshot_store.hpp"

namespace zelk_core {

namespace {

using le_bytes::get;

// The manifest as durable_directory.cpp writes it: "ZELKMAN1", generation,
// next sequence, graph hash (u64 each), has-checkpoint flag (u8), then the
// XXH3 of those 33 bytes.
constexpr std::string_view kManifestMagic{"ZELKMAN1", 8};
// 41 bytes in all: u64 fields at offsets 0, 8, 16 and 24, the flag at 32, and the checksum at 33,
// taken over the first 33 bytes.
constexpr std::size_t kManifestSize = 8 + 8 + 8 + 8 + 1 + 8;
constexpr std::size_t kManifestFlagAt = 32;

struct Manifest {
    std::uint64_t generation = 0;
    std::uint64_t next_sequence = 0;
    std::uint64_t graph_hash = 0;
    bool has_checkpoint = false;
};

// plural(1, "byte", "bytes") gives "1 byte"; plural(0, ...) and plural(2, ...) give "0 bytes" and
// "2 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string kind_name(journal::Kind kind) {
    switch (kind) {
        case journal::Kind::Insert: return "an insert";
        case journal::Kind::Write: return "a write";
        case journal::Kind::Remove: return "a removal";
    }
    // Reached only for a value outside the three kinds the switch names.
    return "a record";
}

// Holds the state of one check. run moves its result out, so it is meant to be called once per
// Checker.
class Checker {
public:
    Checker(const std::string& directory, FileSystem& files) : directory_(directory), files_(files) {}

    DirectoryCheck run() {
        // The three file checks run first because they set the presence flags, file entries and
        // manifest index that the fitting step reads.
        const std::optional<Manifest> manifest = check_manifest();
        const std::optional<std::uint64_t> binary = check_binary();
        const std::optional<std::uint64_t> json = check_json();
        const std::map<std::uint64_t, std::string> journals = list_journals();
        // Only a manifest that was present and fully decoded is held to. A malformed or unreadable
        // one has already been reported and falls through to the check without a manifest.
        if (had_manifest_ && manifest)
            check_against_manifest(*manifest, binary, json, journals);
        else
            check_without_manifest(binary, json, journals);
        return std::move(out_);
    }

private:
    std::string path(const std::string& name) const {
        // An empty directory gives the bare name, and a trailing slash is not doubled, so both "d"
        // and "d/" give "d/x".
        if (directory_.empty() || directory_.back() == '/') return directory_ + name;
        return directory_ + "/" + name;
    }

    void problem(CheckedFile* file, const std::string& where, std::optional<std::uint64_t> offset,
                 std::string what) {
        // With a null file the problem is listed against a path only, for a directory or a missing
        // file.
        if (file) file->sound = false;
        out_.problems.push_back({where, offset, std::move(what)});
    }

    // The returned reference points into out_.files, and the next add_file can invalidate it. Code
    // that needs the entry later keeps its index instead.
    CheckedFile& add_file(const std::string& where, const char* role, std::uint64_t bytes) {
        out_.files.push_back({where, role, bytes, std::nullopt, 0, true});
        return out_.files.back();
    }

    // --- the manifest -------------------------------------------------------------

    std::optional<Manifest> check_manifest() {
        const std::string p = path(kManifestName);
        // A missing manifest is no problem here: had_manifest_ stays false, and the check without
        // a manifest takes over.
        if (files_.absent(p)) return std::nullopt;
        had_manifest_ = true;
        FileBytes bytes;
        std::string error;
        if (!files_.read_all(p, bytes, error)) {
            problem(&add_file(p, "manifest", 0), p, std::nullopt, "cannot be read: " + error);
            return std::nullopt;
        }
        const std::string_view data = bytes.view();
        // This is the index the new entry is about to take. An unreadable manifest leaves
        // manifest_index_ empty, so later problems about it carry no file.
        manifest_index_ = out_.files.size();
        CheckedFile& file = add_file(p, "manifest", data.size());
        if (data.size() != kManifestSize) {
            problem(&file, p, std::nullopt,
                    "is " + plural(data.size(), "byte", "bytes") + " long; a manifest has " +
                        std::to_string(kManifestSize));
            return std::nullopt;
        }
        if (data.substr(0, kManifestMagic.size()) != kManifestMagic) {
            problem(&file, p, 0, "does not start with a manifest's magic bytes");
            return std::nullopt;
        }
        // The last 8 bytes must equal XXH3 of the 33 bytes before them.
        if (get<std::uint64_t>(data, kManifestSize - 8) != XXH3_64bits(data.data(), kManifestSize - 8)) {
            problem(&file, p, kManifestSize - 8, "its checksum does not match the bytes before it");
            return std::nullopt;
        }
        const auto flag = static_cast<unsigned char>(data[kManifestFlagAt]);
        // Any byte other than 0 or 1 is refused rather than read as true.
        if (flag > 1) {
            problem(&file, p, kManifestFlagAt, "its checkpoint flag is " + std::to_string(flag) + ", not 0 or 1");
            return std::nullopt;
        }
        Manifest m{get<std::uint64_t>(data, 8), get<std::uint64_t>(data, 16), get<std::uint64_t>(data, 24),
                   flag == 1};
        // The generation is reported only for a manifest that passed every check above.
        out_.generation = m.generation;
        return m;
    }

    // --- the snapshot files -------------------------------------------------------

    // The hash of the graph the binary file holds (its trailer's), when it
    // decodes.
    std::optional<std::uint64_t> check_binary() {
        const std::string p = path(kBinarySnapshotName);
        if (files_.absent(p)) return std::nullopt;
        binary_present_ = true;
        std::string error;
        std::unique_ptr<InputFile> in = files_.input(p, error);
        if (!in) {
            problem(&add_file(p, "binary snapshot", 0), p, std::nullopt, "cannot be read: " + error);
            return std::nullopt;
        }
        const std::size_t size = in->size();
        CheckedFile& file = add_file(p, "binary snapshot", size);
        std::optional<GraphArena> graph = decode_binary_snapshot(*in, size, error);
        if (!graph) {
            // A nonzero failure() means the reads themselves failed, so the decode error says
            // nothing of the bytes. A checksum mismatch is pinned to the trailer's offset.
            if (in->failure() != 0)
                problem(&file, p, std::nullopt, "cannot be read: " + os_error_text(in->failure()));
            else if (error == kChecksumMismatch)
                problem(&file, p, size - kTrailerSize,
                        "its checksum does not match: the bytes before the trailer are not the ones it was "
                        "written for");
            else
                problem(&file, p, std::nullopt, "does not decode: " + error);
            return std::nullopt;
        }
        file.records = graph->node_count();
        unsigned char tail[kTrailerSize];
        // The trailer's stored hash is preferred. A file shorter than a trailer, a short read, or
        // a trailer without a hash falls back to hashing the decoded graph.
        if (size >= kTrailerSize) {
            auto got = in->read_at(size - kTrailerSize, tail, kTrailerSize);
            if (got && *got == kTrailerSize)
                if (auto h = trailer_hash(tail)) return h;
        }
        return graph_hash(*graph);  // a file written without a trailer
    }

    // The hash of the graph the JSON file holds (of its binary encoding, as
    // the manifest names a checkpoint), when it decodes.
    std::optional<std::uint64_t> check_json() {
        const std::string p = path(kJsonSnapshotName);
        if (files_.absent(p)) return std::nullopt;
        json_present_ = true;
        FileBytes text;
        std::string error;
        if (!files_.read_all(p, text, error)) {
            problem(&add_file(p, "JSON snapshot", 0), p, std::nullopt, "cannot be read: " + error);
            return std::nullopt;
        }
        CheckedFile& file = add_file(p, "JSON snapshot", text.size);
        // UTF-8 is checked before decoding, so bad encoding is reported as such and not as a
        // decode error.
        if (!valid_utf8(text.view())) {
            problem(&file, p, std::nullopt, "is not valid UTF-8");
            return std::nullopt;
        }
        std::optional<GraphArena> graph = decode_json_snapshot(text.view(), error);
        if (!graph) {
            problem(&file, p, std::nullopt, "does not decode: " + error);
            return std::nullopt;
        }
        file.records = graph->node_count();
        // Hashed as graph_hash hashes the binary fallback, so the value compares directly with the
        // binary file's hash and the manifest's.
        return graph_hash(*graph);
    }

    // Finds the entry an earlier check added, or gives null when that file was absent, so the
    // problem is still listed, just without a file.
    CheckedFile* file_named(const std::string& where) {
        for (auto& f : out_.files)
            if (f.file == where) return &f;
        return nullptr;
    }

    // --- the journals ----------------------------------------------------------------

    // ".zelk_journal.<n>" by n. (Journals moved aside as damaged are their
    // owner's to look at, and opening never reads them.)
    std::map<std::uint64_t, std::string> list_journals() {
        std::map<std::uint64_t, std::string> found;
        std::error_code ec;
        std::filesystem::directory_iterator it(directory_, ec);
        // An unlistable directory yields no journals, and the fitting step then reports the live
        // journal as missing.
        if (ec) {
            problem(nullptr, directory_, std::nullopt, "cannot be listed: " + ec.message());
            return found;
        }
        const std::string_view prefix(kJournalPrefix);
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Names that equal the prefix alone, or do not start with it, are skipped.
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits = name.substr(prefix.size());
            // Nineteen digits always fit std::stoull's 64 bits (19 nines is below 2^64), so the
            // conversion cannot overflow. Longer runs of digits are skipped.
            if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                    return c >= '0' && c <= '9';
                }))
                continue;
            // A name ending in "07" is skipped while one ending in "0" is kept, so each generation
            // has a single spelling.
            if (digits.size() > 1 && digits[0] == '0') continue;  // not a name a checkpoint gives
            found.emplace(std::stoull(digits), path(name));
        }
        // An error met while stepping through the listing is reported after the loop, alongside
        // any journals already found.
        if (ec) problem(nullptr, directory_, std::nullopt, "cannot be listed: " + ec.message());
        return found;
    }

    // Reads journal `p` of `generation` record by record, as recovery does,
    // and reports every place where it would stop. `first_sequence` is what
    // its header must say, when that is known. Returns the intact records.
    std::uint64_t check_journal(const std::string& p, std::uint64_t generation,
                                std::optional<std::uint64_t> first_sequence) {
        FileBytes data;
        std::string error;
        if (!files_.read_all(p, data, error)) {
            problem(&add_file(p, "journal", 0), p, std::nullopt, "cannot be read: " + error);
            return 0;
        }
        const std::string_view bytes = data.view();
        // The entry is kept as an index, so report stays valid however out_.files grows.
        const std::size_t index = out_.files.size();
        add_file(p, "journal", bytes.size());
        auto report = [&](std::optional<std::uint64_t> offset, std::string what) {
            problem(&out_.files[index], p, offset, std::move(what));
        };

        std::optional<std::uint64_t> expected;
        // A file shorter than the header gets no record scan; zero records are counted.
        if (bytes.size() < journal::kHeaderSize) {
            report(0, "is " + plural(bytes.size(), "byte", "bytes") + " long, shorter than a journal's " +
                          std::to_string(journal::kHeaderSize) + "-byte header");
            return 0;
        }
        // Problems are reported at the header's generation (offset 8), first sequence (16) and
        // checksum (24). Only a decoded header sets expected; with a bad header, the order check
        // starts from the first record read.
        if (auto header = journal::decode_header(bytes)) {
            if (header->generation != generation)
                report(8, "its header names generation " + std::to_string(header->generation) +
                              ", its file name " + std::to_string(generation));
            if (first_sequence && header->first_sequence != *first_sequence)
                report(16, "its header starts at sequence " + std::to_string(header->first_sequence) +
                               ", where the manifest goes on from " + std::to_string(*first_sequence));
            expected = header->first_sequence;
        } else if (bytes.substr(0, journal::kMagic.size()) != journal::kMagic) {
            report(0, "does not start with a journal's magic bytes");
        } else {
            report(24, "its header's checksum does not match the header");
        }

        std::uint64_t records = 0;
        std::size_t offset = journal::kHeaderSize;
        while (offset < bytes.size()) {
            if (auto r = journal::read_record(bytes, offset)) {
                if (expected && r->sequence != *expected)
                    report(offset, "the record there is number " + std::to_string(r->sequence) + " where " +
                                       std::to_string(*expected) + " comes next (a record out of place)");
                std::string why;
                const bool decodes = r->kind == journal::Kind::Insert  ? journal::read_insert(r->body, why).has_value()
                                     : r->kind == journal::Kind::Write ? journal::read_write(r->body, why).has_value()
                                                                       : journal::read_remove(r->body, why).has_value();
                if (!decodes)
                    report(offset, kind_name(r->kind) + " record whose checksum matches but whose body does not "
                                   "decode: " + why);
                // A record numbered lower than expected does not pull it back. With expected 10,
                // record 12 is reported and expected becomes 13; a later record 11 is reported and
                // expected stays 13.
                if (!expected || r->sequence >= *expected) expected = r->sequence + 1;
                ++records;
                offset += r->size;
                continue;
            }
            // Zeros to the end: the room made ahead for records to come.
            if (bytes.find_first_not_of('\0', offset) == std::string_view::npos) {
                out_.files[index].room = bytes.size() - offset;
                break;
            }
            // This points one past the last nonzero byte. With offset 100 and the last nonzero
            // byte at 139, the torn tail is 40 bytes.
            const std::size_t written = bytes.find_last_not_of('\0') + 1;
            const std::optional<std::size_t> next = next_intact(bytes, offset, expected);
            // No intact record follows, so the damage is a torn tail that opening drops. When one
            // does follow, the damage sits inside the journal, and opening refuses it.
            if (!next) {
                report(offset, "a torn or garbled record: " + plural(written - offset, "byte", "bytes") +
                                   " after the last whole record, which opening drops");
                break;
            }
            report(offset, plural(*next - offset, "damaged byte", "damaged bytes") +
                               " before the intact record at byte " + std::to_string(*next) +
                               "; opening refuses this journal");
            // The records in the damage are lost with it: the count goes on
            // from the intact record.
            offset = *next;
            // next_intact found a record at *next, so reading it here succeeds. Expected restarts
            // from its sequence, so that record is not flagged as out of place.
            expected = journal::read_record(bytes, offset)->sequence;
        }
        out_.files[index].records = records;
        return records;
    }

    // Where the next intact record of at least sequence `expected` starts
    // after `offset`, as recovery looks for one.
    static std::optional<std::size_t> next_intact(std::string_view bytes, std::size_t offset,
                                                  std::optional<std::uint64_t> expected) {
        // Every byte offset after the damage is tried, for as long as a record's head and tail
        // still fit.
        for (std::size_t at = offset + 1; at + journal::kRecordHead + journal::kRecordTail <= bytes.size(); ++at) {
            auto r = journal::read_record(bytes, at);
            // A whole record numbered below expected is a stale copy and is passed over.
            if (r && (!expected || r->sequence >= *expected)) return at;
        }
        return std::nullopt;
    }

    // --- how the files fit together ----------------------------------------------

    void check_against_manifest(const Manifest& m, std::optional<std::uint64_t> binary,
                                std::optional<std::uint64_t> json,
                                const std::map<std::uint64_t, std::string>& journals) {
        const std::string binary_path = path(kBinarySnapshotName);
        const std::string json_path = path(kJsonSnapshotName);
        const std::string manifest_path = path(kManifestName);
        const bool any_snapshot = binary_present_ || json_present_;
        // What recovery loads: the binary file, else the JSON one.
        const std::optional<std::uint64_t> found = binary ? binary : json;
        // With a checkpoint, the decoded graph must carry the manifest's hash. Without one, no
        // snapshot file may exist at all, damaged or not.
        const bool matches = m.has_checkpoint ? (found && *found == m.graph_hash) : !any_snapshot;
        // Journal generation+1 exists only when a later checkpoint began. Whether it finished its
        // snapshot files decides what it means.
        const bool next_there = journals.count(m.generation + 1) > 0;
        const bool snapshot_damaged = (binary_present_ && !binary) || (json_present_ && !json);

        std::uint64_t replayed = m.generation;
        if (matches) {
            if (next_there)
                out_.notes.push_back("Journal " + journals.at(m.generation + 1) +
                                     " was left by a checkpoint that stopped before writing its snapshot files; "
                                     "opening removes it");
        } else if (next_there && any_snapshot) {
            replayed = m.generation + 1;
            out_.notes.push_back("A checkpoint stopped after writing its snapshot files, before " + manifest_path +
                                 " named them; opening replays " + journals.at(replayed) + " and finishes it");
        } else if (!snapshot_damaged) {
            // The three cases: snapshot files the manifest does not name, a named checkpoint with
            // no files, and files holding a different graph. In the first case the binary file is
            // preferred when both are present.
            const std::string& present = binary_present_ ? binary_path : json_path;
            if (!m.has_checkpoint)
                problem(file_named(present), present, std::nullopt,
                        "is not named by the manifest, which names no checkpoint; opening refuses the directory");
            else if (!any_snapshot)
                problem(manifest_index_ ? &out_.files[*manifest_index_] : nullptr, manifest_path, std::nullopt,
                        "names a checkpoint, but neither snapshot file is there");
            else
                problem(file_named(binary ? binary_path : json_path), binary ? binary_path : json_path,
                        std::nullopt, "holds another graph than the checkpoint the manifest names (was it "
                                      "replaced?); opening refuses the directory");
        }

        // One of the pair missing (both missing is said of the manifest).
        if (m.has_checkpoint && !binary_present_ && json_present_)
            problem(nullptr, binary_path, std::nullopt, "is missing; opening falls back to the JSON copy");
        if (m.has_checkpoint && !json_present_ && binary_present_)
            problem(nullptr, json_path, std::nullopt, "is missing; the checkpoint has no second copy");
        // The JSON copy holds the graph of the binary file beside it; or the
        // checkpoint's, while a checkpoint that stopped between its two
        // renames is not finished, or when the binary file cannot be read.
        // (With neither the binary file nor the manifest's checkpoint to go
        // by, there is nothing to hold it to.)
        const bool interrupted = replayed != m.generation;
        // The manifest's hash is a valid target for the JSON copy only when a checkpoint exists
        // and either the checkpoint was interrupted or no binary file decodes.
        const bool checkpoint_counts = m.has_checkpoint && (interrupted || !binary);
        // The JSON copy passes if it equals the decoded binary file, or the manifest's hash when
        // that counts. An interrupted checkpoint without a readable binary file has nothing to
        // hold it to, so it is never flagged.
        if (json && (binary || checkpoint_counts) && !(binary && *json == *binary) &&
            !(checkpoint_counts && *json == m.graph_hash) && !(interrupted && !binary))
            problem(file_named(json_path), json_path, std::nullopt,
                    binary ? "holds another graph than the binary snapshot beside it (an older copy, or a damaged "
                             "one)"
                           : "holds another graph than the checkpoint the manifest names");

        const auto live = journals.find(replayed);
        if (live == journals.end()) {
            // The missing journal is named by the path it would have, from the prefix and the
            // replayed generation.
            problem(nullptr, path(kJournalPrefix + std::to_string(replayed)), std::nullopt,
                    "is missing: the changes since the checkpoint are lost (opening recovers the checkpoint "
                    "alone)");
        } else {
            // The manifest says where its own journal starts; a checkpoint
            // that stopped before naming its journal said nothing of it.
            if (replayed == m.generation)
                check_journal(live->second, live->first, m.next_sequence);
            else
                check_journal(live->second, live->first, std::nullopt);
        }
        for (const auto& [generation, where] : journals) {
            // The replayed journal was checked above, and a leftover next journal was already
            // noted when the files match.
            if (generation == replayed || (matches && generation == m.generation + 1)) continue;
            // This is reached only when the next generation is replayed: the manifest's own
            // journal, now covered by the new snapshot files.
            if (generation == m.generation)
                out_.notes.push_back("Journal " + where + " is retired: the snapshot files hold its records");
            else
                out_.notes.push_back("Journal " + where + " is not the manifest's (generation " +
                                     std::to_string(m.generation) + "); opening leaves it alone");
        }
    }

    void check_without_manifest(std::optional<std::uint64_t> binary, std::optional<std::uint64_t> json,
                                const std::map<std::uint64_t, std::string>& journals) {
        // The note is given only when the manifest is absent. An unreadable or malformed one was
        // reported by check_manifest.
        if (!had_manifest_ && (binary_present_ || json_present_))
            out_.notes.push_back("No manifest: opening takes the snapshot files for the first checkpoint");
        if (binary && json && *binary != *json)
            problem(file_named(path(kJsonSnapshotName)), path(kJsonSnapshotName), std::nullopt,
                    "holds another graph than the binary snapshot beside it (an older copy, or a damaged one)");
        // Without a manifest that can be read, which journal goes with the
        // snapshot files is not known: each is checked on its own.
        for (const auto& [generation, where] : journals) {
            // No first sequence is known, so each journal's order is checked from its own header.
            const std::uint64_t records = check_journal(where, generation, std::nullopt);
            // Only a truly absent manifest makes records unreplayable. A present but broken
            // manifest leaves this unsaid.
            if (!had_manifest_ && records > 0)
                problem(file_named(where), where, std::nullopt,
                        "holds " + plural(records, "record", "records") +
                            " that no manifest names; opening starts a new journal instead of replaying them");
        }
    }

    // A reference to the caller's string, so a Checker must not outlive the directory argument.
    // check_directory uses it as a temporary.
    const std::string& directory_;
    FileSystem& files_;
    DirectoryCheck out_;
    bool had_manifest_ = false;
    // These flags mean that the file exists, whether or not it decodes. The optionals that run
    // passes along mean that it decoded.
    bool binary_present_ = false;
    bool json_present_ = false;
    std::optional<std::size_t> manifest_index_;
};

}  // namespace

DirectoryCheck check_directory(const std::string& directory, FileSystem& files) {
    return Checker(directory, files).run();
}

ReadingHold::~ReadingHold() {
    if (fd_ >= 0) ::close(fd_);  // releases the hold
}

// holder is reset on every call, and err is set only when null is returned.
std::unique_ptr<ReadingHold> hold_for_reading(const std::string& directory, int& err, long& holder) {
    holder = 0;
    const std::string p = (directory.empty() || directory.back() == '/' ? directory : directory + "/") + kLockName;
    // Read-only and never created: a directory nobody ever opened has no
    // lock file, and gets none from being checked. O_NONBLOCK keeps a FIFO
    // planted there from blocking the open.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A directory without a lock file gets a hold with fd -1, which holds and closes nothing.
        if (errno == ENOENT) return std::make_unique<ReadingHold>(-1);
        err = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Anything but a regular file, such as a directory or a device, is refused with EINVAL.
        err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return nullptr;
    }
    // An owner holds the file exclusively; a shared hold is refused while it
    // does, and makes an owner's open wait for nothing: it is refused until
    // this hold is released.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        err = errno;
        // lock_holder is asked while the descriptor is still open, before it is closed.
        holder = lock_holder(fd);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ReadingHold>(fd);
}

}  // namespace zelk_core
