/*
 * ForwardingFiles overrides each FileSystem call by handing it unchanged to the object that
 * local_file_system() returns. A fake derives from it, overrides only the calls it breaks, and
 * reaches the real file system for everything else. ScratchDirectory makes a uniquely named
 * directory under the system temporary path when it is built and removes the whole tree when it is
 * destroyed. Tests pass its str() as the base path for the file system calls.
 */
#pragma once
// Test fixtures: a file system that passes every call to the local one, for
// fakes that break only the calls they are about; and a scratch directory
// removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "persistence/file_system.hpp"

namespace zelk_core {

class ForwardingFiles : public FileSystem {
public:
    std::unique_ptr<OutputFile> output(const std::string& target) override { return local().output(target); }
    bool commit(std::span<OutputFile* const> files, std::size_t& failed) override {
        return local().commit(files, failed);
    }
    std::unique_ptr<LeftoverFile> leftover(const std::string& target) override { return local().leftover(target); }
    std::unique_ptr<InputFile> input(const std::string& path, std::string& error) override {
        return local().input(path, error);
    }
    bool read_all(const std::string& path, FileBytes& out, std::string& error) override {
        return local().read_all(path, out, error);
    }
    bool absent(const std::string& path) override { return local().absent(path); }
    std::unique_ptr<AppendFile> append_file(const std::string& path, bool create, int& err) override {
        return local().append_file(path, create, err);
    }
    bool replace_file(const std::string& path, std::string_view bytes, int& err) override {
        return local().replace_file(path, bytes, err);
    }
    bool rename(const std::string& from, const std::string& to, int& err) override {
        return local().rename(from, to, err);
    }
    bool remove(const std::string& path, int& err) override { return local().remove(path, err); }
    bool sync_directory(const std::string& directory, int& err) override {
        return local().sync_directory(directory, err);
    }
    bool make_directory(const std::string& directory, int& err) override {
        return local().make_directory(directory, err);
    }
    std::unique_ptr<DirectoryLock> lock(const std::string& path, int& err, long& holder) override {
        return local().lock(path, err, holder);
    }

protected:
    // Protected so that subclasses can forward to the real file system from their own overrides.
    static FileSystem& local() { return local_file_system(); }
};

struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must end in those six
        // characters and live in a writable buffer, hence data() on a local string.
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, and any failure to remove
        // the tree is ignored.
        std::filesystem::remove_all(path, ec);
    }
    // A std::string copy of the path, the form that the FileSystem calls take.
    std::string str() const { return path.string(); }
};

}  // namespace zelk_core
