// Opening and closing the query side's session: the user id, the four work files, the engine open
// of the user databases and the work database, the catalogue and the statement-file directory;
// and the reverse. q_open and q_close (kestrune.h, in the driver) run these around what the
// floors above keep for a session: the start-up statement files, the macros and the HELP text.
#pragma once

// Steps of q_open up to the start-up files: 0, or the failing status (nothing is left open).
[[nodiscard]] int qopen_session(const char* dbnames, char mode);
// Frees the parsed query and the catalogue, deletes the work files, releases every block of the
// checked allocator and closes the databases; returns the engine close's status.
int qclose_session();
