// Country table: d_mapchar and the orvan.ctb file.
#include "engine/io/country_table.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/io/errors.h"
#include "engine/io/file_io.h"

int ctb_create() {
    DbGlobal& g = db_global;
    if (g.country_table != nullptr) return 0;
    g.country_table =
        static_cast<CountryEntry*>(d_calloc(kCountryTableEntries, sizeof(CountryEntry)));
    if (g.country_table == nullptr) return dberr_code(DBE_NO_MEMORY, 392, nullptr);
    return 0;
}

void ctb_free() {
    d_free(&db_global.country_table);
    db_global.ctbl_active = 0;
}

int d_mapchar(unsigned char in, unsigned char out, const char* sortstr, unsigned char weight) {
    if (db_enter(-2) != 0) return db_status;
    if (sortstr == nullptr) sortstr = "";
    size_t n = std::strlen(sortstr);
    if (n > 2) return dberr_code(DBE_COUNTRY_SORT_STRING, 391, "%s", sortstr);
    if (ctb_create() != 0) return db_status;
    DbGlobal& g = db_global;
    unsigned char first = n > 0 ? static_cast<unsigned char>(sortstr[0]) : 0;
    unsigned char second = n > 1 ? static_cast<unsigned char>(sortstr[1]) : 0;
    g.country_table[in] = CountryEntry{out, first, second, weight};
    g.ctbl_active = 1;
    return db_status;
}

namespace {

// Applies one line of the file. Returns 0 or the reported status.
int apply_line(const std::string& line) {
    if (line.empty()) return 0;
    if (line.size() > static_cast<size_t>(kCountryLineLength))
        return dberr_code(DBE_COUNTRY_SORT_STRING, 388, "line too long: %.19s...", line.c_str());
    if (line == "ignorecase") return d_on_opt(IGNORECASE);
    char in = 0, out = 0;
    short weight = 0;
    char sortstr[3] = {0, 0, 0};
    int got = std::sscanf(line.c_str(), "%c,%c,%hd,%2s", &in, &out, &weight, sortstr);
    if (got < 3) return dberr_code(DBE_COUNTRY_SORT_STRING, 389, "%s", line.c_str());
    return d_mapchar(static_cast<unsigned char>(in), static_cast<unsigned char>(out), sortstr,
                     static_cast<unsigned char>(weight));
}

}  // namespace

int ctb_init() {
    std::string name = std::string(db_global.ctbpath) + kCountryTableName;
    std::string path;
    int fd = fio_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;  // no country table: plain byte collation
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = fio_read(fd, buf, sizeof buf);
        if (n < 0) {
            fio_close(fd);
            return dberr_code(DBE_READ, 390, "%s", name.c_str());
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    fio_close(fd);
    std::string line;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            if (apply_line(line) != 0) return db_status;
            line.clear();
            continue;
        }
        if (text[i] != '\r') line += text[i];
    }
    return 0;
}
