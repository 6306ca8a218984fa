// The journal against a disk that fails: every append and every sync in turn
// fails (EIO, ENOSPC, a short write), and after each failure the memory and
// what a reopened directory recovers must agree.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "errors.hpp"
#include "forwarding_files.hpp"
#include "memory.hpp"
#include "operations/records.hpp"
#include "operations/registry.hpp"
#include "persistence/durable_directory.hpp"

using namespace zelk_core;

namespace {

enum class Failure { AppendEio, AppendFull, ShortAppend, SyncEio };

// The local files, except that the n-th journal append or sync (as chosen)
// fails, counting from when the disk is armed.
class FailingDisk final : public ForwardingFiles {
public:
    FailingDisk(Failure f, int n) : failure_(f), left_(n) {}
    void arm() { armed_ = true; }
    bool hit() const { return hit_; }

    std::unique_ptr<AppendFile> append_file(const std::string& path, bool create, int& err) override {
        auto inner = local().append_file(path, create, err);
        if (!inner) return inner;
        return std::make_unique<File>(*this, std::move(inner));
    }

private:
    bool strikes(bool sync) {
        if (!armed_ || hit_ || sync != (failure_ == Failure::SyncEio)) return false;
        if (left_-- > 0) return false;
        hit_ = true;
        return true;
    }

    struct File final : AppendFile {
        File(FailingDisk& disk, std::unique_ptr<AppendFile> inner) : disk_(disk), inner_(std::move(inner)) {}
        bool append(const void* data, std::size_t size) override {
            if (!disk_.strikes(false)) return inner_->append(data, size);
            if (disk_.failure_ == Failure::ShortAppend) inner_->append(data, size / 2);  // then the disk is full
            failure_ = disk_.failure_ == Failure::AppendEio ? EIO : ENOSPC;
            return false;
        }
        bool sync() override {
            if (!disk_.strikes(true)) return inner_->sync();
            failure_ = EIO;
            return false;
        }
        bool truncate(std::uint64_t size) override { return inner_->truncate(size); }
        std::uint64_t size() const override { return inner_->size(); }
        int failure() const override { return failure_ ? failure_ : inner_->failure(); }
        FailingDisk& disk_;
        std::unique_ptr<AppendFile> inner_;
        int failure_ = 0;
    };

    Failure failure_;
    int left_;
    bool armed_ = false;
    bool hit_ = false;
};

// One change of each kind the journal records: inserts, property writes with
// a marker, removals (typed delete, revoke).
std::vector<std::function<void(Memory&)>> changes() {
    return {
        [](Memory& m) { insert_rule(m, {"w", "d", "always run the tests"}); },
        [](Memory& m) { upsert_core_identity(m, {"d", "{\"name\":\"first\"}"}); },
        [](Memory& m) { upsert_core_identity(m, {"d", "{\"name\":\"second\"}"}); },  // a write and a marker
        [](Memory& m) { authorize_email(m, {"a@example.org"}); },
        [](Memory& m) { delete_rule(m, {"NodeKey(1v1)"}); },
        [](Memory& m) { revoke_authorized_email(m, {"a@example.org"}); },
        [](Memory& m) { insert_rule(m, {std::nullopt, "SYSTEM", "after the removals"}); },
    };
}

// The graph a directory recovers to, opened on the local files.
std::uint64_t recovered_hash(const std::string& dir) {
    Memory m;
    RecoveryReport report;
    auto d = DurableDirectory::open(dir, m, OpenOptions{}, report);
    const std::uint64_t h = graph_hash(m.graph());
    d->close(m);
    return h;
}

}  // namespace

TEST(journal_failures_fail_their_change_and_the_memory_agrees_with_the_disk) {
    const auto steps = changes();
    for (Failure failure : {Failure::AppendEio, Failure::AppendFull, Failure::ShortAppend, Failure::SyncEio}) {
        for (int n = 0;; ++n) {
            ScratchDirectory dir;
            FailingDisk disk(failure, n);
            Memory memory;
            RecoveryReport report;
            auto d = DurableDirectory::open(dir.str(), memory, OpenOptions{}, report, disk);
            disk.arm();
            bool refused_since = false;
            for (const auto& step : steps) {
                const std::uint64_t before = graph_hash(memory.graph());
                try {
                    step(memory);
                    d->journal()->wait_durable(d->journal()->position());
                    CHECK(!refused_since);  // nothing is accepted after a failed sync
                } catch (const Refusal& r) {
                    CHECK(r.kind == Refusal::Kind::FileSystem && r.error_number != 0);
                    // A write the file refused is not applied; after a failed
                    // sync the change stays (its record is in the file) and
                    // every later one is refused before it is applied.
                    const bool applied = graph_hash(memory.graph()) != before;
                    CHECK(applied == (failure == Failure::SyncEio && !refused_since));
                    if (failure == Failure::SyncEio) refused_since = true;
                }
            }
            if (!disk.hit()) break;  // every append (or sync) has failed once
            std::uint64_t live = graph_hash(memory.graph());
            try {
                d->close(memory);
            } catch (const Refusal&) {
            }
            d.reset();
            CHECK_EQ(recovered_hash(dir.str()), live);
        }
    }
}

TEST(a_checkpoint_after_a_failed_sync_lets_writes_in_again) {
    ScratchDirectory dir;
    FailingDisk disk(Failure::SyncEio, 0);
    Memory memory;
    RecoveryReport report;
    auto d = DurableDirectory::open(dir.str(), memory, OpenOptions{}, report, disk);
    disk.arm();
    insert_rule(memory, {"w", "d", "first"});
    bool refused = false;
    try {
        d->journal()->wait_durable(d->journal()->position());
    } catch (const Refusal&) {
        refused = true;
    }
    CHECK(refused);
    refused = false;
    try {
        insert_rule(memory, {"w", "d", "refused"});
    } catch (const Refusal&) {
        refused = true;
    }
    CHECK(refused);
    d->checkpoint(memory);
    insert_rule(memory, {"w", "d", "accepted"});
    d->journal()->wait_durable(d->journal()->position());
    const std::uint64_t live = graph_hash(memory.graph());
    d->close(memory);
    d.reset();
    CHECK_EQ(recovered_hash(dir.str()), live);
}

TEST(a_second_open_of_a_directory_is_refused_while_the_first_holds_it) {
    ScratchDirectory dir;
    Memory a, b;
    RecoveryReport report;
    auto first = DurableDirectory::open(dir.str(), a, OpenOptions{}, report);
    bool locked = false;
    try {
        DurableDirectory::open(dir.str(), b, OpenOptions{}, report);
    } catch (const Refusal& r) {
        locked = r.kind == Refusal::Kind::Locked && std::string(r.what()).find(dir.str()) != std::string::npos;
    }
    CHECK(locked);
    first->close(a);
    first.reset();
    auto second = DurableDirectory::open(dir.str(), b, OpenOptions{}, report);
    CHECK(second != nullptr);
}

namespace {

// The local files, except that writing the manifest fails once armed.
class FailingManifest final : public ForwardingFiles {
public:
    bool armed = false;
    bool replace_file(const std::string& path, std::string_view bytes, int& err) override {
        if (!armed) return local().replace_file(path, bytes, err);
        armed = false;
        err = EIO;
        return false;
    }
};

}  // namespace

TEST(a_checkpoint_that_fails_after_its_snapshot_refuses_writes_and_recovers_whole) {
    ScratchDirectory dir;
    FailingManifest files;
    Memory memory;
    RecoveryReport report;
    auto d = DurableDirectory::open(dir.str(), memory, OpenOptions{}, report, files);
    insert_rule(memory, {"w", "d", "before the checkpoint"});
    files.armed = true;
    bool failed = false;
    try {
        d->checkpoint(memory);
    } catch (const Refusal&) {
        failed = true;
    }
    CHECK(failed);
    // The snapshot holds everything so far, the manifest names the older
    // checkpoint: no write may land in the old journal now.
    bool refused = false;
    try {
        insert_rule(memory, {"w", "d", "refused"});
    } catch (const Refusal& r) {
        refused = std::string(r.what()).find("failed checkpoint") != std::string::npos;
    }
    CHECK(refused);
    const std::uint64_t live = graph_hash(memory.graph());
    try {
        d->close(memory);  // reports the refusal, and still lets the directory go
    } catch (const Refusal&) {
    }
    d.reset();
    CHECK_EQ(recovered_hash(dir.str()), live);
    // And the recovered directory takes writes again.
    Memory again;
    auto reopened = DurableDirectory::open(dir.str(), again, OpenOptions{}, report);
    insert_rule(again, {"w", "d", "after recovery"});
    reopened->journal()->wait_durable(reopened->journal()->position());
    const std::uint64_t after = graph_hash(again.graph());
    reopened->close(again);
    reopened.reset();
    CHECK_EQ(recovered_hash(dir.str()), after);
}
