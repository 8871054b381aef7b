// The country table: per character a replacement, up to two collation characters and a
// secondary weight, used by the key comparison of character fields (key_compare.h).
//
// File CTBPATH + "orvan.ctb", read at open when present; lines of at most 19 characters
// (carriage returns ignored):
//   ignorecase                 switch option 8 on (a..z collate as A..Z)
//   in,out,weight,sortstr      e.g. "\xe4,a,1,ae": in is replaced by out, collates as the
//                              characters of sortstr (at most 2), secondary weight `weight`
// An all-zero entry collates a character as itself.
#pragma once

#include "engine/io/db_global.h"

inline constexpr char kCountryTableName[] = "orvan.ctb";
inline constexpr int kCountryLineLength = 19;

// Creates the (all-zero) table if it does not exist yet (-904, id 392).
[[nodiscard]] int ctb_create();
// Reads the country-table file if it exists; the first bad line ends the reading with its status.
[[nodiscard]] int ctb_init();
// Releases the table (at close of everything).
void ctb_free();
