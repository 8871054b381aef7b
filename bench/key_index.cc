// Key index timings: one million random keys inserted into an empty key file, one million
// finds of stored values, and a full scan in key order, for a 32-bit integer
// key and a 16-character string key, each in its own key file of 4096-byte pages. Then the same
// keys built in bulk into a second database (collected, sorted within a memory budget, written
// bottom-up), in random and in ascending order, with the same finds and scans over the result.
//
// usage: bench_key_index [count [cache_pages [budget_mb]]]   (defaults 1000000, 16 and 24; pages
// of the data cache, which also holds key nodes; memory of the collected entries in the bulk build)
#include "engine/store/key_index.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/store/key_build.h"
#include "engine/store/page_cache.h"
#include "orvandel.h"

namespace {

constexpr int kPageSize = 4096;

// Dictionary: data file 0, key file 1 (int key, 185 slots of 22 bytes), key file 2 (c[16] key,
// 120 slots of 34 bytes); record 0 with the int key at 10 and the string key at 14.
std::vector<unsigned char> dictionary() {
    std::vector<unsigned char> out(22, 0);
    std::memcpy(out.data(), "V3.00", 6);
    auto at16 = [&out](size_t at, int v) { put_le16(out.data() + at, static_cast<uint16_t>(v)); };
    auto add16 = [&out](int v) {
        unsigned char b[2];
        put_le16(b, static_cast<uint16_t>(v));
        out.insert(out.end(), b, b + 2);
    };
    at16(6, kPageSize);
    at16(8, 3);   // files
    at16(10, 1);  // record types
    at16(12, 2);  // fields
    struct File {
        const char* name;
        char type;
        int slots, slot_size;
    } files[] = {
        {"bench.d01", 'd', 100, 32}, {"bench.k01", 'k', 185, 22}, {"bench.k02", 'k', 120, 34}};
    for (const File& f : files) {
        std::vector<unsigned char> name(1026, 0);
        std::memcpy(name.data(), f.name, std::strlen(f.name));
        out.insert(out.end(), name.begin(), name.end());
        add16(-1);
        out.push_back('c');
        out.push_back(static_cast<unsigned char>(f.type));
        add16(f.slots);
        add16(f.slot_size);
        add16(kPageSize);
        add16(0);
    }
    for (int v : {0, 30, 10, 0, 2, 0}) add16(v);  // record 0
    struct Field {
        char key, type;
        int length, dim, keyfile, keyno, offset;
    } fields[] = {{'d', 'i', 4, 0, 1, 0, 10}, {'d', 'c', 16, 16, 2, 1, 14}};
    for (const Field& f : fields) {
        out.push_back(static_cast<unsigned char>(f.key));
        out.push_back(static_cast<unsigned char>(f.type));
        for (int v : {f.length, f.dim, 0, 0, f.keyfile, f.keyno, f.offset, 0, 0}) add16(v);
    }
    for (const char* n : {"item\n", "num\n", "name\n"})
        out.insert(out.end(), n, n + std::strlen(n));
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A find and a full scan through the key layer: the benchmark's entries name no records, which
// d_keyfind and d_keynext would refuse to make current.
bool find_key(int field, const unsigned char* value) {
    return key_init(field) == 0 && key_locpos(value, nullptr) == 0;
}
long scan_key(int field) {
    if (key_init(field) != 0) return -1;
    key_index.context.cursor->state = KEY_NOT_POSITIONED;
    long n = 0;
    DB_ADDR dba = 0;
    while (key_scan(KEY_NEXT, &dba) == 0) ++n;
    return n;
}

void report(const char* what, long count, double secs) {
    std::printf("  %-28s %9ld ops  %8.3f s  %8.0f ns/op\n", what, count, secs,
                secs * 1e9 / static_cast<double>(count));
}

// values: count keys of `stride` bytes each, one after the other.
bool run_key(const char* title, int field, long count, const std::vector<unsigned char>& values,
             size_t stride) {
    auto value = [&](size_t i) { return values.data() + i * stride; };
    std::printf("%s\n", title);
    std::mt19937_64 rng(42);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (key_insert(field, value(static_cast<size_t>(i)), static_cast<DB_ADDR>(i + 1)) != 0) {
            std::fprintf(stderr, "insert %ld failed: %d\n", i, db_status);
            return false;
        }
    }
    report("key_insert (random order)", count, seconds_since(t0));

    std::vector<size_t> order(static_cast<size_t>(count));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    t0 = std::chrono::steady_clock::now();
    long found = 0;
    for (size_t i : order) {
        if (find_key(field, value(i))) ++found;
    }
    report("find (stored values)", count, seconds_since(t0));
    if (found != count) {
        std::fprintf(stderr, "only %ld of %ld values found\n", found, count);
        return false;
    }

    t0 = std::chrono::steady_clock::now();
    long scanned = scan_key(field);
    report("scan of every entry", scanned, seconds_since(t0));
    if (scanned != count) {
        std::fprintf(stderr, "scan returned %ld of %ld entries\n", scanned, count);
        return false;
    }
    t0 = std::chrono::steady_clock::now();
    if (dio_flush() != 0) return false;
    report("dio_flush (once)", 1, seconds_since(t0));
    return true;
}

// The keys built in bulk: collected through key_insert while a build is active, written by
// key_build_finish; then found and scanned as above.
bool run_bulk(const char* title, int field, long count, const std::vector<unsigned char>& values,
              size_t stride, const char* dir, size_t budget) {
    auto value = [&](size_t i) { return values.data() + i * stride; };
    std::printf("%s\n", title);
    auto t0 = std::chrono::steady_clock::now();
    if (key_build_begin(dir, budget) != 0) {
        std::fprintf(stderr, "key_build_begin failed: %d\n", db_status);
        return false;
    }
    for (long i = 0; i < count; ++i) {
        if (key_insert(field, value(static_cast<size_t>(i)), static_cast<DB_ADDR>(i + 1)) != 0) {
            std::fprintf(stderr, "collect %ld failed: %d\n", i, db_status);
            return false;
        }
    }
    report("key_insert (collected)", count, seconds_since(t0));
    auto t1 = std::chrono::steady_clock::now();
    if (key_build_finish() != 0) {
        std::fprintf(stderr, "key_build_finish failed: %d\n", db_status);
        return false;
    }
    report("key_build_finish (once)", 1, seconds_since(t1));
    report("bulk build in all", count, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    long found = 0;
    for (long i = 0; i < count; ++i)
        if (find_key(field, value(static_cast<size_t>(i)))) ++found;
    report("find (stored values)", count, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    long scanned = scan_key(field);
    report("scan of every entry", scanned, seconds_since(t0));
    if (found != count || scanned != count) {
        std::fprintf(stderr, "found %ld, scanned %ld of %ld entries\n", found, scanned, count);
        return false;
    }
    return true;
}

bool create_database(const std::filesystem::path& dir) {
    std::vector<unsigned char> dbd = dictionary();
    std::FILE* f = std::fopen((dir / "bench.dbd").c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(dbd.data(), 1, dbd.size(), f) == dbd.size();
    std::fclose(f);
    if (!ok) return false;
    if (d_open((dir / "bench").c_str(), "c") != 0 || d_initialize(0) != 0) {
        std::fprintf(stderr, "cannot create the database: %d\n", db_status);
        return false;
    }
    return true;
}

bool check_files() {
    bool ok = true;
    for (int file : {1, 2}) {
        std::vector<std::string> problems;
        KeyCheckStats stats{};
        if (key_check(file, problems, &stats) != 0 || !problems.empty()) {
            std::fprintf(stderr, "key file %d: check failed\n", file);
            ok = false;
        }
        std::printf("key file %d: %lld entries, %lld nodes, depth %d\n", file,
                    static_cast<long long>(stats.entries), static_cast<long long>(stats.nodes),
                    stats.depth);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    int cache_pages = argc > 2 ? std::atoi(argv[2]) : 16;
    long budget_mb = argc > 3 ? std::atol(argv[3]) : 24;
    if (count < 1) count = 1;
    if (budget_mb < 1) budget_mb = 1;

    char tmpl[] = "/tmp/bench_key_index_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::filesystem::path dir = tmpl;
    setenv("DBTAF", (dir.string() + "/").c_str(), 1);
    (void)d_setpages(cache_pages, 4);
    if (!create_database(dir)) return 1;
    std::printf("%ld keys, %d cache pages of %d bytes\n", count, cache_pages, kPageSize);

    std::mt19937_64 rng(7);
    const size_t n = static_cast<size_t>(count);
    std::vector<unsigned char> ints(n * 4);
    for (size_t i = 0; i < n; ++i) put_le32(ints.data() + 4 * i, static_cast<uint32_t>(rng()));
    std::vector<unsigned char> names(n * 16, 0);
    for (size_t i = 0; i < n; ++i) {
        int len = 6 + static_cast<int>(rng() % 9);
        for (int c = 0; c < len; ++c)
            names[16 * i + static_cast<size_t>(c)] = static_cast<unsigned char>('a' + rng() % 26);
    }
    bool ok = run_key("int key (4 bytes, 185 slots per node)", 0, count, ints, 4) &&
              run_key("string key (c[16], 120 slots per node)", 1, count, names, 16);
    int64_t accesses = 0, redundant = 0, misses = 0;
    (void)d_getcachestats(&accesses, &redundant, &misses);
    std::printf("cache: %lld accesses, %lld redundant, %lld misses\n",
                static_cast<long long>(accesses), static_cast<long long>(redundant),
                static_cast<long long>(misses));
    if (!check_files()) ok = false;
    (void)d_close();

    // The same keys built in bulk, random order, then the integer key again in ascending order.
    const size_t budget = static_cast<size_t>(budget_mb) << 20;
    for (int round = 0; round < 2 && ok; ++round) {
        std::filesystem::path bulk_dir = dir / (round == 0 ? "bulk" : "sorted");
        std::filesystem::create_directory(bulk_dir);
        if (!create_database(bulk_dir)) return 1;
        if (round == 0) {
            ok = run_bulk("bulk: int key, random order", 0, count, ints, 4, bulk_dir.c_str(),
                          budget) &&
                 run_bulk("bulk: string key, random order", 1, count, names, 16, bulk_dir.c_str(),
                          budget);
        } else {
            std::vector<unsigned char> ascending(n * 4);
            for (size_t i = 0; i < n; ++i)
                put_le32(ascending.data() + 4 * i, static_cast<uint32_t>(i));
            ok = run_bulk("bulk: int key, ascending order", 0, count, ascending, 4,
                          bulk_dir.c_str(), budget);
        }
        if (ok && dio_flush() != 0) ok = false;
        if (ok && !check_files()) ok = false;
        (void)d_close();
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak memory: %ld KiB (of which %zu KiB the generated key values and order)\n",
                ru.ru_maxrss, static_cast<size_t>(count) * (4 + 16 + sizeof(size_t)) >> 10);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
