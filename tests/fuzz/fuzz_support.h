// Shared pieces of the engine and loader fuzz targets: a scratch directory holding the shop
// database of the engine tests (built once per process by the orvandel tool's own commands),
// and a bounded walk over everything a reader can reach in an open database.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/db_global.h"
#include "orvandel.h"
#include "orvandel/commands.h"

#ifndef KESTRUNE_SOURCE_DIR
#error "KESTRUNE_SOURCE_DIR must name the source tree"
#endif

namespace fuzz {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_file(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

// A fresh scratch directory, made the working directory; engine messages are silenced.
inline std::string enter_scratch_directory() {
    char pattern[] = "/tmp/kestrune-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr || ::chdir(dir) != 0) std::abort();
    ::unsetenv("DBDPATH");
    ::unsetenv("DBFPATH");
    ::unsetenv("DBWDIR");
    ::setenv("DBTAF", (std::string(dir) + "/").c_str(), 1);
    static std::string made;
    made = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return dir;
}

inline void quiet_engine() {
    (void)d_set_dberr([](int, const char*) {});
}

// Builds the shop database (dictionary, data and key files, loaded) in the working directory.
inline void build_shop(bool load) {
    const std::string fixtures = std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/";
    using orvandel_tool::Args;
    // The tool prints its summaries: keep them out of the fuzzer's output.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    bool ok = orvandel_tool::run_compile(Args{fixtures + "engine_shop.ddl", "-o", "."}) == 0 &&
              orvandel_tool::run_init(Args{"shop"}) == 0;
    if (ok && load) {
        const char* loads[][2] = {{"region", "engine_regions.csv"},
                                  {"customer", "engine_customers.csv"},
                                  {"purchase", "engine_purchases.csv"},
                                  {"note", "engine_notes.csv"}};
        for (const auto& l : loads)
            ok = ok && orvandel_tool::run_load(Args{"shop", l[0], fixtures + l[1]}) == 0;
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    if (!ok) {
        std::fprintf(stderr, "fuzz: the shop database could not be built\n");
        std::abort();
    }
}

// Everything a reader reaches in database 0: every record type scanned and read, every key
// walked forwards and backwards, every set walked from every owner found by the scan. Each walk
// is bounded (the engine must end it by itself long before) so that a missed loop shows up as
// a fuzzer timeout only when the engine itself spins.
inline void walk_database(long step_limit) {
    const DbGlobal& g = db_global;
    if (g.no_of_dbs < 1) return;
    const DbTableEntry db = g.db_table[0];
    static std::vector<unsigned char> buffer(1 << 16);
    for (int r = 0; r < db.Size_rt; ++r) {
        const int rec = RECMARK + r;
        long steps = 0;
        for (int st = d_recfrst(rec, 0); st == 0 && steps < step_limit; st = d_recnext(0)) {
            ++steps;
            const RecordEntry& re = g.record_table[db.rt_offset + r];
            if (re.length > 0 && static_cast<size_t>(re.length) <= buffer.size())
                (void)d_recread(buffer.data(), 0);
            // Sets owned by this type: walk the members of this owner.
            for (int s = 0; s < db.Size_st; ++s) {
                if (g.set_table[db.st_offset + s].owner != db.rt_offset + r) continue;
                if (d_setor(SETMARK + s, 0) != 0) continue;
                long members = 0;
                for (int ms = d_findfm(SETMARK + s, 0); ms == 0 && members < step_limit;
                     ms = d_findnm(SETMARK + s, 0))
                    ++members;
            }
        }
    }
    for (int f = 0; f < db.Size_fd; ++f) {
        const FieldEntry& fe = g.field_table[db.fd_offset + f];
        if (fe.key == NOKEY) continue;
        if (fe.record < db.rt_offset || fe.record >= db.rt_offset + db.Size_rt) continue;
        const int fld = (fe.record - db.rt_offset) * 1000 +
                        (db.fd_offset + f - g.record_table[fe.record].first_field);
        long steps = 0;
        for (int st = d_keyfrst(fld, 0); st == 0 && steps < step_limit; st = d_keynext(fld, 0)) {
            ++steps;
            if (fe.length > 0 && static_cast<size_t>(fe.length) <= buffer.size())
                (void)d_keyread(buffer.data());
        }
        steps = 0;
        for (int st = d_keylast(fld, 0); st == 0 && steps < step_limit; st = d_keyprev(fld, 0))
            ++steps;
    }
}

}  // namespace fuzz
