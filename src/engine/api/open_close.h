// Opening and closing databases.
//
// d_open(names, mode) opens the ';'-separated databases: mode 'o', 'c', 'n' or 't' single-user
// (no lock manager; 'c' skips the recovery check), 's' shared and 'x' exclusive through the lock
// manager. Sequence: close what is open; mode; environment (initenv), journal limit, country
// table (ctb_init); dictionaries (initdbt, inittab) and renames (renfiles); open state; page
// cache (dio_init); TAF (taf_open); recovery check; the overflow file's entry; key cursors
// (key_open). Any failure undoes everything and leaves the engine closed (d_iopen: as before).
//
// d_iclose(dbn) closes one database (all with -1): changed pages are written (an unfinished
// transaction is discarded), the cache is emptied, the files closed, the key cursors and the
// database's tables freed (termfree), the tables of later databases renumbered.
#pragma once

#include <string>
#include <vector>

#include "engine/io/db_global.h"

struct OpenCloseState {
    char open_letter;  // mode letter given to the last d_open ('c' skips the recovery check)
    std::vector<std::string> readonly_dbs;  // d_readonlydb names
    std::vector<std::string> private_dbs;   // d_privatedb names
};

extern OpenCloseState open_close_state;

// Frees database dbn's tables (-1, or the only database: everything, the cache included).
int termfree(int dbn);
