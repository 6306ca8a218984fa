/*
 * Each change becomes one framed record and is made durable at the chosen level. The hooks frame a
 * record into scratch_ and pass it to append(), which writes it to the file at once (Sync) or adds
 * it to gathered_ (Batch). Durability is tracked by two counters under mutex_, appended_ and
 * durable_. Only sync_locked() advances durable_, run by a waiting writer, by sync_all() or by the
 * batch thread, and syncing_ lets just one run at a time.
 */
#include "persistence/journal.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "errors.hpp"
#include "persistence/journal_format.hpp"
#include "persistence/snapshot_files.hpp"

namespace zelk_core {

// Both counters start one below the first sequence: with next_sequence 1 they are 0, so waiting
// for 0 returns at once and the first record appended is 1.
Journal::Journal(std::unique_ptr<AppendFile> file, std::string path, std::uint64_t next_sequence, Durability level)
    : file_(std::move(file)),
      path_(std::move(path)),
      level_(level),
      next_sequence_(next_sequence),
      appended_(next_sequence - 1),
      durable_(next_sequence - 1) {
    if (level_ == Durability::Batch) batch_thread_ = std::thread([this] { batch_loop(); });
}

Journal::~Journal() {
    {
        // stopping_ is set under the mutex so the batch thread's wait predicate sees it, and the
        // thread is joined before the members it uses are destroyed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (batch_thread_.joinable()) batch_thread_.join();
}

void Journal::refuse(const std::string& what, int err) const {
    throw os_failure("Journal " + what + " failed: " + os_error_text(err) + " (" + path_ + ")", err, path_);
}

void Journal::append(std::string& record) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) refuse("write refused after a failed sync; checkpoint or reopen the directory. The sync", failure_);
        if (level_ == Durability::Batch) {
            gathered_ += record;
            // At Batch a record counts as appended once gathered and reaches the file only when a
            // sync writes gathered_; past kBatchFlushBytes the batch thread is woken early.
            appended_ = next_sequence_++;
            if (gathered_.size() >= kBatchFlushBytes) changed_.notify_all();
            return;
        }
    }
    const std::uint64_t before = file_->size();
    if (!file_->append(record.data(), record.size())) {
        const int err = file_->failure();
        // A part of the record may have reached the file: cut it off, so that
        // the next record follows the last whole one. Should that fail too,
        // nothing more may be appended after the torn bytes.
        if (!file_->truncate(before)) {
            std::lock_guard lock(mutex_);
            failure_ = file_->failure();
        }
        refuse("write", err);
    }
    std::lock_guard lock(mutex_);
    // The sequence advances only after the whole record is in the file, so a refused write leaves
    // the next record with the same number.
    appended_ = next_sequence_++;
}

void Journal::inserted(NodeKey key, const Node& node) {
    journal::RecordWriter r(scratch_, journal::Kind::Insert, next_sequence_);
    r.key(key);
    r.node(node);
    r.finish();
    append(scratch_);
}

void Journal::wrote(std::span<const GraphArena::PropertyWrite> writes, Actor actor,
                    std::optional<MarkerWrite> marker) {
    journal::RecordWriter r(scratch_, journal::Kind::Write, next_sequence_);
    r.u64(actor);
    r.u32(static_cast<std::uint32_t>(writes.size()));
    for (const auto& w : writes) {
        r.key(w.node);
        r.str(w.key);
        r.str(w.value);
    }
    r.u32(marker ? 1 : 0);
    if (marker) {
        r.key(marker->node);
        r.u64(static_cast<std::uint64_t>(marker->marker));
    }
    r.finish();
    append(scratch_);
}

void Journal::removing(std::span<const NodeKey> keys) {
    journal::RecordWriter r(scratch_, journal::Kind::Remove, next_sequence_);
    r.u32(static_cast<std::uint32_t>(keys.size()));
    for (NodeKey k : keys) r.key(k);
    r.finish();
    append(scratch_);
}

void Journal::replaced(const GraphArena&) {
    throw invalid_argument("a memory kept in a directory with a journal is loaded only by opening that directory");
}

std::uint64_t Journal::position() const noexcept {
    std::lock_guard lock(mutex_);
    return appended_;
}

void Journal::sync_locked(std::unique_lock<std::mutex>& lock) {
    // The target is read before unlocking: records appended while the I/O runs are not in this
    // batch and must not be counted durable.
    const std::uint64_t target = appended_;
    std::string batch;
    batch.swap(gathered_);
    // The write and sync run without the mutex so appends can proceed; syncing_, taken by the
    // caller, keeps any second sync out.
    lock.unlock();
    const std::uint64_t before = file_->size();
    const bool written = batch.empty() || file_->append(batch.data(), batch.size());
    // A torn batch is cut off; the journal fails either way.
    if (!written) file_->truncate(before);
    const bool ok = written && file_->sync();
    const int err = ok ? 0 : file_->failure();
    lock.lock();
    syncing_ = false;
    if (ok) {
        if (target > durable_) durable_ = target;
    } else if (!failure_) {
        failure_ = err ? err : EIO;
    }
    changed_.notify_all();
}

void Journal::wait_durable(std::uint64_t sequence) {
    if (level_ != Durability::Sync) return;
    std::unique_lock lock(mutex_);
    // Loops because a sync under way may cover only earlier records: if A syncs through record 5
    // while B appends 6, B waits, sees durable_ 5 below 6, and syncs itself.
    while (durable_ < sequence) {
        if (failure_) refuse("sync", failure_);
        if (syncing_) {
            changed_.wait(lock);  // a sync under way may cover this record
            continue;
        }
        syncing_ = true;  // this writer syncs for every record appended so far
        sync_locked(lock);
    }
}

void Journal::sync_all() {
    std::unique_lock lock(mutex_);
    // Waits out a sync in progress so that its result, a failure included, is seen first.
    changed_.wait(lock, [&] { return !syncing_; });
    if (failure_) refuse("sync", failure_);
    if (durable_ >= appended_) return;
    syncing_ = true;
    sync_locked(lock);
    if (failure_) refuse("sync", failure_);
}

void Journal::switch_file(std::unique_ptr<AppendFile> file, std::string path) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !syncing_; });
    file_ = std::move(file);
    path_ = std::move(path);
    gathered_.clear();
    durable_ = appended_;  // the checkpoint holds every record appended so far
    failure_ = 0;
    changed_.notify_all();
}

std::uint64_t Journal::file_bytes() const {
    std::lock_guard lock(mutex_);
    return file_->size() + gathered_.size();
}

bool Journal::failed() const {
    std::lock_guard lock(mutex_);
    return failure_ != 0;
}

void Journal::batch_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, kBatchInterval,
                          [&] { return stopping_ || gathered_.size() >= kBatchFlushBytes; });
        if (stopping_) break;
        // Skipped when a sync is running, the journal has failed, or every appended record is
        // already durable.
        if (syncing_ || failure_ || durable_ >= appended_) continue;
        syncing_ = true;
        sync_locked(lock);
    }
}

}  // namespace zelk_core
