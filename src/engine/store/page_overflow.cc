// Overflow mode of the page cache: while a transaction is active its changed pages go to the
// overflow file (or home, for pages that did not exist when it began), and the page images the
// journal keeps go to the journal through page_image_hook.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/io/bytes.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_cache_internal.h"

using namespace page_cache_internal;

namespace page_cache_internal {

// ---- transaction hooks ----------------------------------------------------------------------
// While a transaction is active every file it changes gets its region in the overflow file
// (o_fileinit) before the first change.
int o_fileinit_hook(int fno) {
    return o_fileinit(fno);
}

// The journal's record of a page image written home before the commit point (none without a
// journal hook).
int journal_image(int fno, int64_t offset, const unsigned char* data, size_t size, uint16_t code) {
    return page_image_hook.journal == nullptr
               ? 0
               : page_image_hook.journal(fno, offset, data, size, code);
}

int journal_page_image(int fno, int64_t page, const unsigned char* data, int size) {
    return journal_image(fno, page * size, data, static_cast<size_t>(size),
                         page == 0 ? kImageCodePageZero : kImageCodePage);
}

// Writes changed page entry i of the data table for a transaction: to the overflow file, or
// home when the page did not exist when the transaction began (*home set).
int overflow_write(int i, bool* home) {
    PageEntry& e = pc.data.pages[i];
    LookupEntry& l = pc.data.lookups[i];
    const FileEntry& f = g.file_table[l.file];
    if (file_read_only(l.file)) return refuse_read_only(47);
    if (o_write(l.file, l.pageno, e.buff, f.page_size, &e.ovfloc, home) != 0) return db_status;
    if (*home) return dio_out(i);
    return journal_page_image(l.file, l.pageno, e.buff, f.page_size);
}

// A changed page leaving the cache in overflow mode.
int overflow_out(int i) {
    bool home = false;
    return overflow_write(i, &home);
}

}  // namespace page_cache_internal
