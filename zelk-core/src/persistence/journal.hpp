#pragma once
// The journal: every change the memory makes, appended to a file as part of
// the call that makes it (journal_format.hpp says how), so that a crash
// between checkpoints loses nothing that was acknowledged.
//
// Records are framed while the memory's write holds are taken, so they are in
// the order the changes were made.
//
// At "sync" a change's record is written to the file before the change
// returns, so a write the file refuses (a full disk, an I/O error) fails the
// change itself; the change then waits (wait_durable) for a sync that covers
// its record, and the writers that wait together share one (group commit).
// At "batch" records gather in memory and a thread of the journal writes and
// syncs them at least every 50 ms (a process or machine that dies loses at
// most that window); a write or sync that fails there fails every later
// change. Either way, after a failed sync the journal refuses every later
// change until a checkpoint starts a new file: the kernel may have dropped
// pages that never reached the disk, so a later sync that succeeds proves
// nothing about them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "memory.hpp"
#include "persistence/file_system.hpp"

namespace zelk_core {

enum class Durability : std::uint8_t {
    Sync,   // on stable storage before the call returns
    Batch,  // synced at least every 50 ms, at close and at checkpoints
    Off,    // no journal: snapshots only
};

class Journal final : public ChangeLog {
public:
    static constexpr std::chrono::milliseconds kBatchInterval{50};
    // At "batch", records gathered past this size are written at once.
    static constexpr std::size_t kBatchFlushBytes = std::size_t{4} << 20;

    // Appends to `file` (`path` names it in messages), whose next record has
    // sequence number `next_sequence`.
    Journal(std::unique_ptr<AppendFile> file, std::string path, std::uint64_t next_sequence, Durability level);
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The hooks; each appends one record or throws (a Refusal naming the
    // file and its errno), leaving the file as it was.
    void inserted(NodeKey key, const Node& node) override;
    void wrote(std::span<const GraphArena::PropertyWrite> writes, Actor actor,
               std::optional<MarkerWrite> marker) override;
    void removing(std::span<const NodeKey> keys) override;
    // A load replaces the graph of a journaled memory only by recovering it
    // from its own directory, with the journal detached: refused.
    void replaced(const GraphArena& graph) override;

    // The sequence number of the last record appended (read under the
    // memory's write holds).
    std::uint64_t position() const noexcept;
    // Blocks until every record up to `sequence` is on stable storage: at
    // "sync" by syncing (or by waiting for a sync under way that covers it),
    // at "batch" and "off" at once. Throws a Refusal when the journal has
    // failed. Called without the memory's holds.
    void wait_durable(std::uint64_t sequence);
    // Syncs everything appended so far (close, checkpoint).
    void sync_all();

    // Hands the journal a new file (a checkpoint's): waits for any sync under
    // way, syncs nothing more of the old file (the checkpoint holds its
    // records), and clears a failure. The memory's write holds are taken.
    void switch_file(std::unique_ptr<AppendFile> file, std::string path);

    Durability level() const noexcept { return level_; }
    std::uint64_t file_bytes() const;
    const std::string& path() const noexcept { return path_; }
    bool failed() const;

private:
    void append(std::string& record);
    // Writes the gathered records (at "batch") and syncs through the last
    // appended record; the caller has taken `syncing_`.
    void sync_locked(std::unique_lock<std::mutex>& lock);
    void batch_loop();
    [[noreturn]] void refuse(const std::string& what, int err) const;

    std::unique_ptr<AppendFile> file_;
    std::string path_;
    const Durability level_;
    std::string scratch_;  // the record being framed (under the memory's write holds)

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string gathered_;        // at "batch": records not yet written
    std::uint64_t next_sequence_;
    std::uint64_t appended_ = 0;  // last sequence appended
    std::uint64_t durable_ = 0;   // last sequence on stable storage
    bool syncing_ = false;
    int failure_ = 0;             // errno of the failed sync, else 0
    bool stopping_ = false;
    std::thread batch_thread_;
};

}  // namespace zelk_core
