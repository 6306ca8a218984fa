#include "persistence/durable_directory.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <xxhash.h>

#include "errors.hpp"
#include "persistence/journal_format.hpp"
#include "persistence/le_bytes.hpp"
#include "persistence/snapshot_binary.hpp"
#include "persistence/snapshot_files.hpp"
#include "persistence/snapshot_store.hpp"

namespace zelk_core {

namespace {

// The manifest: "ZELKMAN1", the checkpoint's generation, the sequence number
// its journal starts at, the XXH3 of the checkpoint's graph (0 and a zero
// flag byte when there is no checkpoint yet), then the XXH3 of those bytes.
constexpr std::string_view kManifestMagic{"ZELKMAN1", 8};
constexpr std::size_t kManifestSize = 8 + 8 + 8 + 8 + 1 + 8;

struct Manifest {
    std::uint64_t generation = 0;
    std::uint64_t next_sequence = 1;
    std::uint64_t graph_hash = 0;
    bool has_checkpoint = false;
};

using le_bytes::get;
using le_bytes::put;

std::string encode_manifest(const Manifest& m) {
    std::string out(kManifestMagic);
    put(out, m.generation);
    put(out, m.next_sequence);
    put(out, m.graph_hash);
    out.push_back(m.has_checkpoint ? 1 : 0);
    put<std::uint64_t>(out, XXH3_64bits(out.data(), out.size()));
    return out;
}

std::optional<Manifest> decode_manifest(std::string_view data) {
    if (data.size() != kManifestSize || data.substr(0, 8) != kManifestMagic) return std::nullopt;
    if (get<std::uint64_t>(data, kManifestSize - 8) != XXH3_64bits(data.data(), kManifestSize - 8))
        return std::nullopt;
    const auto flag = static_cast<unsigned char>(data[32]);
    if (flag > 1) return std::nullopt;
    return Manifest{get<std::uint64_t>(data, 8), get<std::uint64_t>(data, 16), get<std::uint64_t>(data, 24),
                    flag == 1};
}

Refusal corrupt(const std::string& message, const std::string& path) {
    Refusal r(Refusal::Kind::CorruptJournal, message);
    r.path = path;
    return r;
}

Refusal failed(const std::string& what, int err, const std::string& path) {
    return os_failure(what + " failed: " + os_error_text(err) + " (" + path + ")", err, path);
}

// Applies one record through the memory's door; false (with `error`) when
// the record does not fit the memory it is replayed into.
bool apply(Memory& memory, const journal::Record& r, std::string& error) {
    switch (r.kind) {
        case journal::Kind::Insert: {
            auto body = journal::read_insert(r.body, error);
            if (!body) return false;
            const NodeKey got = memory.insert(std::move(body->node));
            if (got == body->key) return true;
            memory.forget(got);
            error = "an insert that does not land at " + key_text(body->key);
            return false;
        }
        case journal::Kind::Write: {
            auto body = journal::read_write(r.body, error);
            if (!body) return false;
            for (const auto& w : body->writes) {
                if (!memory.graph().get_node(w.node)) {
                    error = "a write to " + key_text(w.node) + ", which holds no node";
                    return false;
                }
            }
            if (body->marker && !memory.graph().get_node(body->marker->node)) {
                error = "a marker for " + key_text(body->marker->node) + ", which holds no node";
                return false;
            }
            memory.write_properties(body->writes, body->actor, body->marker);
            return true;
        }
        case journal::Kind::Remove: {
            auto keys = journal::read_remove(r.body, error);
            if (!keys) return false;
            for (std::size_t i = 0; i < keys->size(); ++i) {
                const NodeKey k = (*keys)[i];
                bool repeated = false;
                for (std::size_t j = 0; j < i; ++j) repeated = repeated || (*keys)[j] == k;
                if (repeated || !memory.graph().get_node(k)) {
                    error = "a removal of " + key_text(k) + ", which holds no node";
                    return false;
                }
            }
            memory.forget_all(*keys);
            return true;
        }
    }
    error = "an unknown record";
    return false;
}

// Whether any intact record with a sequence number of at least `sequence`
// starts after `offset`.
bool intact_record_after(std::string_view data, std::size_t offset, std::uint64_t sequence) {
    for (std::size_t at = offset + 1; at + journal::kRecordHead + journal::kRecordTail <= data.size(); ++at) {
        auto r = journal::read_record(data, at);
        if (r && r->sequence >= sequence) return true;
    }
    return false;
}

// The trailer hash of the binary file at `path`, when it has one.
std::optional<std::uint64_t> binary_file_hash(FileSystem& files, const std::string& path) {
    std::string error;
    auto file = files.input(path, error);
    if (!file || file->size() < kTrailerSize) return std::nullopt;
    unsigned char tail[kTrailerSize];
    auto got = file->read_at(file->size() - kTrailerSize, tail, kTrailerSize);
    if (!got || *got != kTrailerSize) return std::nullopt;
    return trailer_hash(tail);
}

}  // namespace

std::uint64_t graph_hash(const GraphArena& graph) {
    std::array<unsigned char, kTrailerSize> last{};
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    write_binary_snapshot(graph, buffer, [&](const unsigned char* piece, std::size_t n) {
        // The trailer is handed over on its own, last.
        if (n == kTrailerSize) std::memcpy(last.data(), piece, kTrailerSize);
        return true;
    });
    return trailer_hash(last.data()).value_or(0);
}

DurableDirectory::DurableDirectory(FileSystem& files, std::string directory, Durability level)
    : files_(files), directory_(std::move(directory)), level_(level) {}

DurableDirectory::~DurableDirectory() = default;

std::string DurableDirectory::path(const std::string& name) const { return directory_ + "/" + name; }

std::string DurableDirectory::journal_path(std::uint64_t generation) const {
    return path(kJournalPrefix + std::to_string(generation));
}

Refusal locked_elsewhere(const std::string& directory, long holder, int err) {
    Refusal r(Refusal::Kind::Locked, "The memory directory " + directory + " is open elsewhere" +
                                         (holder > 0 ? " (process " + std::to_string(holder) + ")" : ""));
    r.path = directory;
    r.error_number = err;
    return r;
}

std::unique_ptr<DurableDirectory> DurableDirectory::open(const std::string& directory, Memory& memory,
                                                         const OpenOptions& options, RecoveryReport& report,
                                                         FileSystem& files) {
    int err = 0;
    if (files.absent(directory)) {
        if (!options.create) {
            Refusal r = failed("Opening the memory directory", ENOENT, directory);
            r.missing = true;
            throw r;
        }
        if (!files.make_directory(directory, err)) throw failed("Creating the memory directory", err, directory);
    }
    std::unique_ptr<DurableDirectory> d(new DurableDirectory(files, directory, options.durability));
    long holder = 0;
    d->lock_ = files.lock(d->path(kLockName), err, holder);
    if (!d->lock_) {
        if (err == EWOULDBLOCK) throw locked_elsewhere(directory, holder, err);
        throw failed("Locking the memory directory", err, directory);
    }
    d->recover(memory, options, report);
    return d;
}

std::unique_ptr<AppendFile> DurableDirectory::start_journal(std::uint64_t generation, std::uint64_t first_sequence) {
    const std::string p = journal_path(generation);
    int err = 0;
    if (!files_.remove(p, err)) throw failed("Removing a stale journal", err, p);
    auto file = files_.append_file(p, true, err);
    if (!file) throw failed("Creating the journal", err, p);
    const std::string header = journal::encode_header({generation, first_sequence});
    if (!file->append(header.data(), header.size()) || !file->sync()) {
        err = file->failure();
        files_.remove(p, err);
        throw failed("Writing the journal's header", file->failure(), p);
    }
    if (!files_.sync_directory(directory_, err)) throw failed("Syncing the memory directory", err, directory_);
    return file;
}

void DurableDirectory::write_manifest(std::uint64_t generation, std::uint64_t next_sequence,
                                      std::uint64_t hash) {
    int err = 0;
    const std::string p = path(kManifestName);
    if (!files_.replace_file(p, encode_manifest({generation, next_sequence, hash, hash != 0}), err))
        throw failed("Writing the manifest", err, p);
}

void DurableDirectory::recover(Memory& memory, const OpenOptions& options, RecoveryReport& report) {
    const SnapshotStore store(directory_, files_);
    const std::string manifest_path = path(kManifestName);
    const bool any_snapshot = !files_.absent(store.binary_path()) || !files_.absent(store.json_path());

    // The checkpoint the files hold, and the hash that names it.
    auto load_checkpoint = [&]() -> std::uint64_t {
        if (!any_snapshot) return 0;
        std::vector<std::string> notices;
        SnapshotSource source{};
        memory.restore(store.load(source, notices));
        for (auto& n : notices) report.warnings.push_back(std::move(n));
        if (source == SnapshotSource::Binary)
            if (auto h = binary_file_hash(files_, store.binary_path())) return *h;
        return graph_hash(memory.graph());
    };

    Manifest m;
    bool finish_checkpoint = false;
    std::uint64_t replay_generation = 1;
    if (files_.absent(manifest_path)) {
        // A directory of snapshots alone (or nothing): its snapshot is the
        // first checkpoint.
        m.generation = 1;
        m.graph_hash = load_checkpoint();
        m.has_checkpoint = any_snapshot;
        if (any_snapshot) checkpoint_hash_ = m.graph_hash;
        auto file = start_journal(1, 1);
        write_manifest(1, 1, m.graph_hash);
        checkpoint_bytes_ = 0;
    } else {
        FileBytes bytes;
        std::string error;
        if (!files_.read_all(manifest_path, bytes, error))
            throw file_system_error("Reading the manifest failed: " + error + " (" + manifest_path + ")");
        auto read = decode_manifest(bytes.view());
        if (!read) throw corrupt("The manifest is damaged: " + manifest_path, manifest_path);
        m = *read;
        const std::uint64_t found = load_checkpoint();
        const bool matches = m.has_checkpoint ? (any_snapshot && found == m.graph_hash) : !any_snapshot;
        if (m.has_checkpoint) checkpoint_hash_ = m.graph_hash;
        if (matches) {
            replay_generation = m.generation;
        } else if (!files_.absent(journal_path(m.generation + 1))) {
            // A checkpoint killed after its snapshot files were in place but
            // before the manifest named them: its snapshot holds every record
            // of the journal before it, and its own journal is the one to
            // replay. It is finished once the memory is recovered.
            replay_generation = m.generation + 1;
            finish_checkpoint = true;
        } else {
            throw corrupt("The snapshot files in " + directory_ +
                              " do not hold the checkpoint its manifest names (were they replaced?)",
                          manifest_path);
        }
    }
    generation_ = replay_generation;

    // Replays the journal of `replay_generation`.
    const std::string jp = journal_path(replay_generation);
    FileBytes data;
    std::string error;
    if (files_.absent(jp)) {
        report.warnings.push_back("Journal " + jp + " is missing; recovered from the checkpoint alone");
        auto file = start_journal(replay_generation, m.next_sequence);
        (void)file;
    }
    if (!files_.read_all(jp, data, error))
        throw file_system_error("Reading the journal failed: " + error + " (" + jp + ")");
    const std::string_view bytes = data.view();
    auto header = journal::decode_header(bytes);
    if (!header || header->generation != replay_generation)
        throw corrupt("Journal " + jp + " has a damaged header at byte 0", jp);
    std::uint64_t expected = header->first_sequence;
    std::size_t offset = journal::kHeaderSize;
    std::size_t keep = bytes.size();
    bool moved_aside = false;
    while (offset < bytes.size()) {
        auto r = journal::read_record(bytes, offset);
        if (r && r->sequence == expected) {
            if (!apply(memory, *r, error)) {
                if (!options.truncate_damage)
                    throw corrupt("Journal " + jp + ": the record at byte " + std::to_string(offset) +
                                      " does not replay: " + error,
                                  jp);
                // Kept up to this record, as for damage before intact records.
                moved_aside = true;
                keep = offset;
                report.bytes_dropped = bytes.find_last_not_of('\0') + 1 - offset;
                report.warnings.push_back("Journal " + jp + ": dropped " + std::to_string(report.bytes_dropped) +
                                          " bytes from the record at byte " + std::to_string(offset) +
                                          ", which does not replay: " + error);
                break;
            }
            ++report.records_replayed;
            ++expected;
            offset += r->size;
            continue;
        }
        // Zeros to the end: the room made ahead for records to come.
        if (bytes.find_first_not_of('\0', offset) == std::string_view::npos) {
            keep = offset;
            break;
        }
        // Damage. A crash mid-append leaves it at the tail only.
        if (intact_record_after(bytes, offset, expected)) {
            if (!options.truncate_damage)
                throw corrupt("Journal " + jp + " is damaged at byte " + std::to_string(offset) +
                                  ", before records that are intact; open with recover=\"truncate\" to keep "
                                  "what comes before the damage",
                              jp);
            moved_aside = true;
        }
        keep = offset;
        // What was written there, less the room made ahead.
        report.bytes_dropped = bytes.find_last_not_of('\0') + 1 - offset;
        report.warnings.push_back("Journal " + jp + ": dropped " + std::to_string(report.bytes_dropped) +
                                  " bytes of " + (moved_aside ? "damaged records" : "a torn or garbled record") +
                                  " at byte " + std::to_string(offset));
        break;
    }

    int err = 0;
    // Nothing on disk changes before the journal has replayed (a refusal
    // leaves the directory as it found it). A journal after the one replayed
    // is what a checkpoint killed before its renames left: empty, and stale.
    if (!finish_checkpoint) files_.remove(journal_path(replay_generation + 1), err);
    if (moved_aside) {
        const std::string aside = jp + ".damaged";
        if (!files_.rename(jp, aside, err)) throw failed("Moving the damaged journal aside", err, jp);
        report.warnings.push_back("Journal " + jp + " moved aside to " + aside);
        finish_checkpoint = true;
        journal_.reset();
    }
    next_sequence_ = expected;
    if (!moved_aside) {
        auto file = files_.append_file(jp, false, err);
        if (!file) throw failed("Opening the journal", err, jp);
        if (keep < file->size() && !file->truncate(keep)) throw failed("Cutting the journal's torn tail", file->failure(), jp);
        if (!file->sync()) throw failed("Syncing the journal", file->failure(), jp);
        if (level_ != Durability::Off)
            journal_ = std::make_shared<Journal>(std::move(file), jp, expected, level_);
    }
    if (journal_) memory.attach_journal(journal_.get());
    // A journal's worth of records is folded into a checkpoint when the level
    // keeps no journal; an interrupted or truncated one is finished.
    if (finish_checkpoint || (level_ == Durability::Off && report.records_replayed > 0)) checkpoint(memory);
}

std::vector<std::string> DurableDirectory::checkpoint(Memory& memory) {
    const std::uint64_t generation = generation_ + 1;
    const std::uint64_t next = journal_ ? journal_->position() + 1 : next_sequence_;
    auto file = start_journal(generation, next);
    const SnapshotStore store(directory_, files_);
    std::vector<std::string> notices;
    int err = 0;
    try {
        notices = store.save(memory.graph());
    } catch (const Refusal& r) {
        // A save that failed before its renames left the checkpoint as the
        // manifest names it: the new journal goes, and writes go on. One that
        // may have replaced a file leaves the directory as a checkpoint killed
        // half-way does, which recovery finishes from the new journal; no
        // write may go to the old one meanwhile.
        const auto found = binary_file_hash(files_, store.binary_path());
        const bool untouched =
            checkpoint_hash_ ? found == checkpoint_hash_ : files_.absent(store.binary_path());
        if (untouched)
            files_.remove(journal_path(generation), err);
        else if (journal_)
            journal_->refuse_writes(r.error_number, "checkpoint");
        throw;
    }
    auto hash = binary_file_hash(files_, store.binary_path());
    const std::uint64_t written = hash ? *hash : graph_hash(memory.graph());
    try {
        write_manifest(generation, next, written);
    } catch (const Refusal& r) {
        if (journal_) journal_->refuse_writes(r.error_number, "checkpoint");
        throw;
    }
    checkpoint_hash_ = written;
    // From here on the checkpoint holds every record of the old journal.
    const std::uint64_t retired = generation_;
    generation_ = generation;
    next_sequence_ = next;
    if (journal_) {
        journal_->switch_file(std::move(file), journal_path(generation));
    } else if (level_ != Durability::Off) {
        journal_ = std::make_shared<Journal>(std::move(file), journal_path(generation), next, level_);
        memory.attach_journal(journal_.get());
    }
    // Every older journal is retired: the one this checkpoint follows, and
    // one an interrupted checkpoint left behind. (A journal moved aside as
    // damaged stays for its owner to look at.)
    for (std::uint64_t g = retired; g + 2 >= retired && g > 0; --g) files_.remove(journal_path(g), err);
    // Keys are issued from now on as a memory recovered from this checkpoint
    // issues them.
    memory.match_saved_order();
    std::string error;
    if (auto in = files_.input(store.binary_path(), error)) checkpoint_bytes_ = in->size();
    return notices;
}

bool DurableDirectory::wants_checkpoint() const {
    if (!journal_) return false;
    return journal_->file_bytes() > std::max(checkpoint_bytes_, kMinCheckpointBytes);
}

void DurableDirectory::close(Memory& memory) {
    // The directory is released whatever happens; a journal that cannot
    // say its records are durable says so after.
    memory.attach_journal(nullptr);
    std::shared_ptr<Journal> journal = std::move(journal_);
    std::exception_ptr failure;
    if (journal) {
        try {
            journal->sync_all();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    journal.reset();
    lock_.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk_core
