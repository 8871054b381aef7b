// Scans through the engine: every record of a type (d_recfrst / d_recnext reading one field) and
// every set from its owners to their members, over a database of a million records built first.
//
//   bench_engine_scan [records] [directory]
//
// Prints records per second for each scan, the physical reads each made, and the peak resident
// memory of the process.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "orvandel.h"

namespace {

// Schema: data file 0 (4096-byte pages) with the system record, city (name c[16] unique key,
// owner of set 0) and person (id i, age i, member of set 0, order last); key file 1.
constexpr int kPageSize = 4096;
// The longest record, the city, takes 50 bytes (set pointer at 26, 24 bytes long) and the person
// only 42; both types share the file, so the slot must hold the larger.
constexpr int kDataSlot = 50;
constexpr int kKeySlot = 34;  // 16-byte key + 18

// Appends v in little-endian order; the cast maps -1 to 65535, so it is stored as two ff bytes.
void put16(std::vector<unsigned char>& out, int v) {
    unsigned char b[2];
    put_le16(b, static_cast<uint16_t>(v));
    out.insert(out.end(), b, b + 2);
}

// Appends one file entry. The name takes a fixed kFileNameSize bytes, zero-padded because buf
// starts cleared, so the values after it sit at the same offsets in each entry.
void add_file(std::vector<unsigned char>& out, const char* name, char type, int slots,
              int slot_size) {
    char buf[kFileNameSize] = {};
    std::snprintf(buf, sizeof buf, "%s", name);
    out.insert(out.end(), buf, buf + kFileNameSize);
    put16(out, -1);
    out.push_back('c');
    out.push_back(static_cast<unsigned char>(type));
    put16(out, slots);
    put16(out, slot_size);
    put16(out, kPageSize);
    put16(out, 0);
}

// Appends one 20-byte field entry: two characters, then nine 16-bit values, of which the zeros are
// fixed here. rec is the index of the owning record in the record table.
void add_field(std::vector<unsigned char>& out, char key, char type, int len, int dim, int keyfile,
               int keyno, int offset, int rec) {
    out.push_back(static_cast<unsigned char>(key));
    out.push_back(static_cast<unsigned char>(type));
    for (int v : {len, dim, 0, 0, keyfile, keyno, offset, rec, 0}) put16(out, v);
}

// Builds the whole dictionary in memory: header, then the file, record, field, set and member
// tables, then the names. Entries refer to each other by position, so inserting or reordering one
// means renumbering the references to it.
std::vector<unsigned char> dictionary() {
    std::vector<unsigned char> out(22, 0);
    std::memcpy(out.data(), "V3.00", 6);
    // Page size, then the number of files, records, fields, sets and members; these must match the
    // entries appended below. Eight values of 2 bytes after the 6-byte version fill the 22-byte
    // header.
    const int counts[] = {kPageSize, 2, 3, 3, 1, 1, 0, 0};
    for (int i = 0; i < 8; ++i) put_le16(out.data() + 6 + 2 * i, static_cast<uint16_t>(counts[i]));
    // 4092 / 50 gives 81 data slots a page, and 4082 / 34 gives 120 key slots on the next line.
    add_file(out, "scan.d01", 'd', (kPageSize - 4) / kDataSlot, kDataSlot);
    add_file(out, "scan.k01", 'k', (kPageSize - 14) / kKeySlot, kKeySlot);
    // records: file, length, data, first field, fields, flags
    for (int v : {0, 34, 10, 0, -1, 0}) put16(out, v);  // system
    for (int v : {0, 50, 10, 0, 1, 0}) put16(out, v);   // city: name @10, set pointer @26
    for (int v : {0, 42, 10, 1, 2, 0}) put16(out, v);   // person: id @10, age @14, member @18
    add_field(out, 'u', 'c', 16, 16, 1, 0, 10, 1);
    add_field(out, 'n', 'i', 4, 0, 0, 0, 10, 2);
    add_field(out, 'n', 'i', 4, 0, 0, 0, 14, 2);
    for (int v : {int{'l'}, 1, 26, 0, 1, 0}) put16(out, v);  // set: order, owner, pointer, members
    for (int v : {2, 18, 0, 0}) put16(out, v);               // member: person, pointer @18
    // Names carry no index, so they follow the order of the tables: records, fields, then the set.
    for (const char* n : {"system", "city", "person", "name", "id", "age", "people"}) {
        out.insert(out.end(), n, n + std::strlen(n));
        out.push_back('\n');
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The high-water mark of the whole process, so it covers the load as well as the scans; Linux
// reports it in KiB.
long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_engine_scan: %s failed with status %d\n", what, db_status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    // Only persons count towards records; cities come on top. 2500 records make three cities with
    // 1000, 1000 and 500 members.
    const int per_city = 1000;
    std::string dir = argc > 2 ? argv[2] : "";
    bool own_dir = dir.empty();
    if (own_dir) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/bench_engine_scan_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        dir = tmpl;
    }
    {
        std::vector<unsigned char> dbd = dictionary();
        std::FILE* f = std::fopen((dir + "/scan.dbd").c_str(), "wb");
        if (f == nullptr || std::fwrite(dbd.data(), 1, dbd.size(), f) != dbd.size()) return 1;
        std::fclose(f);
    }
    setenv("DBTAF", (dir + "/").c_str(), 1);
    (void)d_setpages(256, 4);
    if (d_open((dir + "/scan").c_str(), "c") != 0) return fail("d_open");
    if (d_initialize(0) != 0) return fail("d_initialize");

    auto t0 = std::chrono::steady_clock::now();
    long made = 0;
    for (long c = 0; made < records; ++c) {
        // The buffer is the record without its first 10 bytes: 50 - 10 = 40 here and 42 - 10 = 32
        // for a person, with the first field at offset 0.
        unsigned char city[40] = {};
        // Ten characters and the terminator fit the 16-byte field; the modulo holds the number to
        // nine digits, and the names stay distinct as the unique key needs.
        std::snprintf(reinterpret_cast<char*>(city), 16, "c%09d", static_cast<int>(c % 1000000000));
        if (d_fillnew(10001, city, -1) != 0) return fail("d_fillnew city");
        // Makes the new city the set's current owner before any person is created, since each
        // d_fillnew moves the current record and d_connect links to that owner.
        if (d_setor(20000, -1) != 0) return fail("d_setor");
        for (int i = 0; i < per_city && made < records; ++i, ++made) {
            unsigned char person[32] = {};
            put_le32(person, static_cast<uint32_t>(made));
            // Ages run 0 to 96 in turn, which fixes the sum printed by the first scan: 47999055
            // for a million persons.
            put_le32(person + 4, static_cast<uint32_t>(made % 97));
            if (d_fillnew(10002, person, -1) != 0) return fail("d_fillnew person");
            if (d_connect(20000, -1) != 0) return fail("d_connect");
        }
    }
    // Closing falls inside the timed span, so what it writes counts as load time.
    if (d_close() != 0) return fail("d_close");
    double load = seconds_since(t0);
    std::printf("load: %ld records in %.2f s (%.0f records/s, record creation and set linkage)\n",
                made, load, made / load);

    (void)d_setpages(256, 4);
    if (d_open((dir + "/scan").c_str(), "c") != 0) return fail("d_open");

    // 1. Every person, one field each.
    uint64_t reads = fio_calls(FileIoOp::read);
    t0 = std::chrono::steady_clock::now();
    long seen = 0;
    long long sum = 0;
    for (int st = d_recfrst(10002, -1); st == 0; st = d_recnext(-1)) {
        int age;
        // Field numbers are 1000 times the record index plus the field's position: 2001 is age in
        // person, 2000 is id.
        if (d_crread(2001, &age, -1) != 0) return fail("d_crread");
        sum += age;
        ++seen;
    }
    double scan = seconds_since(t0);
    std::printf(
        "scan by type: %ld records in %.3f s = %.0f records/s, %llu physical reads (age sum "
        "%lld)\n",
        seen, scan, seen / scan, static_cast<unsigned long long>(fio_calls(FileIoOp::read) - reads),
        sum);

    // 2. Every city, then its members through the set.
    reads = fio_calls(FileIoOp::read);
    t0 = std::chrono::steady_clock::now();
    long owners = 0, members = 0;
    sum = 0;
    for (int st = d_recfrst(10001, -1); st == 0; st = d_recnext(-1)) {
        ++owners;
        // The member walk starts from the set's current owner, so the city just reached has to
        // become it first.
        if (d_setor(20000, -1) != 0) return fail("d_setor");
        for (int m = d_findfm(20000, -1); m == 0; m = d_findnm(20000, -1)) {
            int id;
            if (d_crread(2000, &id, -1) != 0) return fail("d_crread");
            sum += id;
            ++members;
        }
        // findfm/findnm moved the current record: continue the city scan from the owner.
        if (d_setro(20000, -1) != 0) return fail("d_setro");
    }
    double walk = seconds_since(t0);
    // The rate counts owners and members together: 1001000 records for a million persons.
    std::printf(
        "owners to members: %ld owners, %ld members in %.3f s = %.0f records/s, %llu physical "
        "reads\n",
        owners, members, walk, (owners + members) / walk,
        static_cast<unsigned long long>(fio_calls(FileIoOp::read) - reads));
    int64_t accesses, redundant, misses;
    (void)d_getcachestats(&accesses, &redundant, &misses);
    std::printf("cache: %lld accesses, %lld on the page looked up last, %lld misses\n",
                static_cast<long long>(accesses), static_cast<long long>(redundant),
                static_cast<long long>(misses));
    std::printf("peak resident memory: %ld KiB\n", peak_rss_kb());
    (void)d_close();
    // A directory named on the command line is kept; only the generated one is removed, after the
    // database is closed, and a failed removal doesn't throw.
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
