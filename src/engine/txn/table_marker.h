// The shared-use marker NAME.shared beside a database's dictionary: which lock table the
// database's sessions use, and who has it open through one.
//
// Every process that has a database open through the lock manager (shared or exclusive mode)
// holds a read lock (an fcntl record lock on the whole file) on the marker for as long as the
// database stays open. The file holds one line naming the lock-table file those processes use:
//
//   "lockmgr DEVICE INODE PATH\n"
//
// The first opener gets a write lock (nobody else has the database open), writes its table's line
// and turns the lock into a read lock; a later opener takes a read lock and compares the line with
// its own table. Another table means a second set of lock tables over the same files, which would
// see none of the first's locks: that open is refused, naming both files. `orvandel init --force`
// and `orvandel load` test the lock and refuse while anyone holds it, naming the processes.
//
// fcntl locks belong to the process and go with any close of the file: this component keeps the
// one descriptor of each marker the process has open and closes it only when the database closes.
// A marker that cannot be made (a folder nobody may write) guards nothing and is no error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char kSharedMarkerSuffix[] = ".shared";

// The marker of the database whose dictionary is dictionary_path ("x/sample.dbd" ->
// "x/sample.shared").
std::string shared_marker_path(const std::string& dictionary_path);

// Takes the marker of database dbn for this process's lock table (the process is logged in).
// 0, or DB_UNAVAILABLE after reporting why (the database is in use through another lock table;
// the marker is not a regular file).
[[nodiscard]] int lc_marker_take(int dbn);
// Gives up the markers of database dbn (-1: of every database).
void lc_marker_release(int dbn);

// The processes holding a lock on the marker at path (empty: none, or no marker). A process that
// holds a lock but cannot be named is given as 0.
std::vector<pid_t> shared_marker_holders(const std::string& path);
