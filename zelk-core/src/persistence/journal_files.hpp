#pragma once
// The local files behind the journal: an append-only file, small files
// replaced whole (the manifest), and the directory's lock file.

#include <memory>
#include <string>
#include <string_view>

#include "persistence/file_system.hpp"

namespace zelk_core {

// Opens `path` for appending at its end (close-on-exec; created with mode
// 0600 when `create`), which grows a megabyte of zeros at a time ahead of
// the appends. Only a regular file is opened.
std::unique_ptr<AppendFile> open_append_file(const std::string& path, bool create, int& err);

// Writes `bytes` to `path` + ".tmp", syncs it, renames it over `path` and
// syncs the directory.
bool replace_small_file(const std::string& path, std::string_view bytes, int& err);

bool sync_directory_at(const std::string& directory, int& err);

// flock(LOCK_EX | LOCK_NB) on `path` (created with mode 0600), which then
// holds this process's id as text. A lock is held per open file, so a second
// open of the same directory in this process is refused as well.
std::unique_ptr<DirectoryLock> lock_file(const std::string& path, int& err, long& holder);

// The process id a lock file `fd` holds as text, 0 when it holds none.
long lock_holder(int fd);

}  // namespace zelk_core
