// The engine's environment and file naming: environment variables, search-path elements,
// dictionary and data-file paths, the DBWDIR root, pending file renames, the user id, the
// options word and the low-level open and sync routines every file goes through.
//
// Environment (read by initenv at each open, each only while its db_global buffer is empty):
//   DBDPATH  ';'-separated dictionary directories, one element per database   <= 2045 chars
//   DBFPATH  ';'-separated data-file directories, one element per database    <= 2048 chars
//   DBWDIR   root put before every path the engine builds ('/' appended)      <= 1023 chars
//   CTBPATH  directory of orvan.ctb ('/' appended unless it ends in '/' ':')  <= 1023 chars
//   DBUSERID user id (letters, digits, '_'); "orvan" when unset in single-user mode
//   DBLOG    overflow ("log") file name or directory
//   DBTAF    directory of orvan.taf / orvan.tcf / orvan.tjf; must end with '/'
//   LOCKMGR  lock-manager name, default "lockmgr"                              <= 1023 chars
// Longer values fail the open with -35.
#pragma once

#include <string>

#include "engine/io/db_global.h"

inline constexpr char kDefaultUserId[] = "orvan";
inline constexpr char kDefaultLockMgr[] = "lockmgr";
inline constexpr char kTafName[] = "orvan.taf";
inline constexpr char kTcfName[] = "orvan.tcf";
inline constexpr char kTjfName[] = "orvan.tjf";
inline constexpr char kDictionarySuffix[] = ".dbd";

// Reads the environment into db_global (see above). Returns 0 or the reported status.
[[nodiscard]] int initenv();

// The n-th (from 0) element of a ';'-separated list, with '/' appended if missing. A list with
// fewer elements gives its last element, unless it ends with ';' (then no element). An empty
// list or an empty element gives no element (false).
bool get_element(const char* list, int n, std::string* element);

// DBWDIR + name into result (name alone without DBWDIR). Over 1024 characters: -35, not
// reported (prefix_dbwdir reports it with id 350).
int join_dbwdir(const std::string& name, std::string* result);
[[nodiscard]] int prefix_dbwdir(std::string* name);
// Removes the DBWDIR prefix again. A name without it is an internal fault: -901 (id 351) and
// the process stops.
void strip_dbwdir(const char* name, std::string* result);

// Dictionary path of name (path + database name) with the database's DBDPATH element; ".dbd"
// appended, DBWDIR applied. 0 or -35 (not reported).
int con_dbd(std::string* result, const std::string& name, const char* element);
// Full name of file fname of database dbname (path + database name) with its DBFPATH element;
// DBWDIR applied. 0 or -35 (not reported).
int con_dbf(std::string* result, const char* fname, const std::string& dbname, const char* element);

// Applies the registered renames to the databases added by the open under way (numbers
// old_no_of_dbs .. no_of_dbs - 1). -36 (id 317) for a file number outside the database.
[[nodiscard]] int renfiles();

// Opens a file with mode 0666; with the read-only option only for reading and never creating.
// If the open fails and flags include O_CREAT, retries with creat semantics. Returns the
// descriptor or -1 (errno set); nothing is reported.
int open_b(const char* name, int flags);
// fsync the descriptor when option 16 is set or a commit is past its commit point (-919, id 383).
[[nodiscard]] int commit_file(int fno, int desc);
// Always fsync (-919, id 384).
[[nodiscard]] int sync_file(int desc);
// Block size of the file system holding desc (see errors -907, ids 386 and 387).
[[nodiscard]] int fsblock_size(int desc, long* size);

// The characters a user id may hold: letters, digits and '_'. 0, or -42 (not reported); *high
// tells whether the offending byte was 128 or more.
int check_userid_chars(const char* id, bool* high);
