// Opening DuckDB instances, and the process-wide registry of file databases
// behind open_database and lease_attach (declared in duckdb.h).
//
// Within one process DuckDB does not stop a second instance on the same file,
// and a second instance (or an in-memory database ATTACHing the file) can see
// a stale snapshot or overwrite the other's writes. So every open and ATTACH
// of a file goes through the registry, which keeps one instance per file:
// - A file is known by its resolved path (every symbolic link followed, also
//   a dangling last one, whose target is then created) and, once it exists,
//   by its device and inode: another spelling, a symbolic link or a hard link
//   of an open file reaches the same instance. DuckDB is always given the
//   resolved path, so the WAL sits beside the file itself.
// - An instance stays registered while its Database lives; connections,
//   statements, appenders and results all keep it (see duckdb.h).
// - DuckDB opens the file outside the registry lock. The file is marked as
//   being opened meanwhile (an ATTACH lease treats it as open): other openers
//   of that file wait until it is published or the open failed, as they wait
//   while its last holder is closing it; openers of other files never wait.
// Limitation: two paths to a file that does not exist yet and that differ
// even after resolving symbolic links (bind mounts) are only recognised as one
// file once it exists.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "util/error.h"

namespace mlk::detail {

// What a database path names.
struct DbFile {
  std::filesystem::path path;  // absolute, every symbolic link resolved
  bool exists = false;
  dev_t device = 0;  // device and inode, when it exists
  ino_t inode = 0;
};

// Resolves `path`: fails on a loop of symbolic links or an unreadable path.
Result<DbFile> resolve_db_file(const std::filesystem::path& path);

}  // namespace mlk::detail
