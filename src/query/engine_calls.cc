/*
 * Passes the catalogue's session and file calls straight to the engine, returning the engine's own
 * status unchanged, except for the two void calls, which report nothing to the caller.
 */
#include "query/engine_calls.h"

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/page_cache.h"
#include "orvandel.h"

int engine_open(const char* names, const char* mode) {
    return d_open(names, mode);
}

int engine_dbuserid(const char* id) {
    return d_dbuserid(id);
}

int engine_renfile(const char* dbname, int fno, const char* newname) {
    return d_renfile(dbname, fno, newname);
}

int engine_close() {
    return d_close();
}

void engine_clrfile(int fno) {
    dio_clrfile(fno);
}

void engine_dio_close(int fno) {
    (void)dio_close(fno);
}
