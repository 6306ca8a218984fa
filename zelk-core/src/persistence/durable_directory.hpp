#pragma once
// A directory that keeps one memory durably: its last checkpoint (the two
// snapshot files, readable as any snapshot), the journal of every change
// since, a small manifest that ties the two together, and a lock file that
// gives the directory one owner.
//
//     .zelk_lock          flock()ed while the directory is open
//     .zelk_manifest      which journal follows which checkpoint
//     .zelk_arena.bin     the checkpoint, with .zelk_arena.json as its copy
//     .zelk_journal.<n>   the changes since checkpoint number n
//
// Opening recovers: the checkpoint, then its journal's records replayed
// through the memory's own door, to the same keys, stamps, dots and index the
// live memory had. A checkpoint writes the snapshot pair, starts the next
// journal and only then names both in the manifest, so that a process killed
// anywhere in it recovers to the same state (see recover() for how each
// point is told apart).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory.hpp"
#include "persistence/file_system.hpp"
#include "persistence/journal.hpp"

namespace zelk_core {

inline constexpr const char* kLockName = ".zelk_lock";
inline constexpr const char* kManifestName = ".zelk_manifest";
inline constexpr const char* kJournalPrefix = ".zelk_journal.";

struct OpenOptions {
    Durability durability = Durability::Sync;
    // Damage followed by intact records: refuse (false), or open up to the
    // damage and move the damaged journal aside (true).
    bool truncate_damage = false;
    // Create the directory when it does not exist.
    bool create = true;
};

// What recovery did, for the caller to report.
struct RecoveryReport {
    std::uint64_t records_replayed = 0;
    std::uint64_t bytes_dropped = 0;  // a torn or garbled tail
    std::vector<std::string> warnings;
};

// The refusal of a directory another owner holds (`holder`: its process id,
// 0 when unknown), with `err` the lock's error number.
Refusal locked_elsewhere(const std::string& directory, long holder, int err);

class DurableDirectory {
public:
    // Takes the directory's lock, recovers `memory` (which must be empty)
    // from what the directory holds and attaches a journal to it (unless the
    // level is Off). Throws a Refusal: Locked when another owner has the
    // directory, CorruptJournal for damage it will not repair, FileSystem for
    // files it cannot read or write. On a refusal nothing on disk changed.
    static std::unique_ptr<DurableDirectory> open(const std::string& directory, Memory& memory,
                                                  const OpenOptions& options, RecoveryReport& report,
                                                  FileSystem& files = local_file_system());
    ~DurableDirectory();

    // Writes the snapshot pair from `memory` and retires the journal up to it.
    // The memory's write holds are taken. Returns the save's notices.
    std::vector<std::string> checkpoint(Memory& memory);
    // Whether the journal has outgrown its bound (larger than the last
    // checkpoint's binary file, and at least 64 MB).
    bool wants_checkpoint() const;
    // Syncs the journal and detaches it from `memory`; the lock goes with
    // this object.
    void close(Memory& memory);

    Journal* journal() const noexcept { return journal_.get(); }
    // The journal, kept alive for a writer that waits on it without holds.
    std::shared_ptr<Journal> shared_journal() const noexcept { return journal_; }
    const std::string& directory() const noexcept { return directory_; }
    std::uint64_t generation() const noexcept { return generation_; }

    static constexpr std::uint64_t kMinCheckpointBytes = std::uint64_t{64} << 20;

private:
    DurableDirectory(FileSystem& files, std::string directory, Durability level);
    std::string path(const std::string& name) const;
    std::string journal_path(std::uint64_t generation) const;
    // Starts the journal of `generation` (an empty file with its header) and
    // returns it open for appending.
    std::unique_ptr<AppendFile> start_journal(std::uint64_t generation, std::uint64_t first_sequence);
    void write_manifest(std::uint64_t generation, std::uint64_t next_sequence, std::uint64_t graph_hash);
    void recover(Memory& memory, const OpenOptions& options, RecoveryReport& report);

    FileSystem& files_;
    std::string directory_;
    Durability level_;
    std::unique_ptr<DirectoryLock> lock_;
    std::shared_ptr<Journal> journal_;
    std::uint64_t generation_ = 0;
    std::uint64_t next_sequence_ = 1;  // when there is no journal
    std::uint64_t checkpoint_bytes_ = 0;
    // The hash of the checkpoint the manifest names, when there is one.
    std::optional<std::uint64_t> checkpoint_hash_;
};

// The XXH3-64 of a graph's binary snapshot body: what its trailer holds, and
// how the manifest names the checkpoint whichever of the two files it was
// read from.
std::uint64_t graph_hash(const GraphArena& graph);

}  // namespace zelk_core
