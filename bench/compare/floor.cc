// The floor of bench/compare: one small static process doing the least each step needs, so
// that the other systems' times can be read against what the machine gives at best.
//
//   floor load  --out FILE --bytes N CSV...      read the CSV files once (finding every line
//                                                end), write N bytes (the size of the database
//                                                files a load makes) and sync them
//   floor scan|sort|group|path --data FILE --page P --slots S --slot-size Z
//         --salary OFF --hired OFF --dept OFF --out FILE --bytes N
//                                                read the employee data file once, test or sort
//                                                the fields the step needs, write N bytes (the
//                                                size of the step's result file)
//   floor lookup --key FILE --data FILE --page P --out FILE --bytes N
//                                                read the pages a unique-key lookup needs (page
//                                                0 and three nodes of the key file, one data
//                                                page) and write N bytes
//
// Files are read in 64 KiB blocks, the size that reads fastest from the OS's cache on the
// development machine (a 4 KiB pread per page is half as fast, and blocks larger than the CPU's
// second-level cache lose again: 1 MiB blocks read at the speed of 4 KiB ones); a page is a 4-byte
// time followed by S slots of Z bytes, a slot in use starts with a record id >= 0 and its own
// non-zero address.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadBlock = size_t{64} << 10;

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "floor: %s\n", m.c_str());
    std::exit(1);
}

struct Options {
    std::string step, data, key, out;
    long page = 4096, slots = 0, slot_size = 0, salary = -1, hired = -1, dept = -1;
    long long bytes = 0;
    std::vector<std::string> inputs;
};

Options parse(int argc, char** argv) {
    if (argc < 2) die("usage: floor STEP OPTIONS");
    Options o;
    o.step = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--data")
            o.data = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--bytes")
            o.bytes = std::atoll(value().c_str());
        else if (a == "--page")
            o.page = std::atol(value().c_str());
        else if (a == "--slots")
            o.slots = std::atol(value().c_str());
        else if (a == "--slot-size")
            o.slot_size = std::atol(value().c_str());
        else if (a == "--salary")
            o.salary = std::atol(value().c_str());
        else if (a == "--hired")
            o.hired = std::atol(value().c_str());
        else if (a == "--dept")
            o.dept = std::atol(value().c_str());
        else if (!a.empty() && a[0] == '-')
            die("unknown option " + a);
        else
            o.inputs.push_back(a);
    }
    return o;
}

int open_or_die(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) die("cannot open " + path);
    return fd;
}

void write_result(const Options& o, bool sync) {
    int fd = open_or_die(o.out, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<char> block(size_t{1} << 20, 'x');
    long long left = o.bytes;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(left, block.size()));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + o.out);
        left -= static_cast<long long>(n);
    }
    if (sync && ::fsync(fd) != 0) die("cannot sync " + o.out);
    ::close(fd);
}

int32_t le32(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

double le_double(const unsigned char* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

// Calls f(record bytes, slot number) for every slot in use of the data file.
template <class F>
void each_record(const Options& o, F f) {
    if (o.slots <= 0 || o.slot_size <= 0 || o.page <= 0) die("--page, --slots and --slot-size");
    int fd = open_or_die(o.data, O_RDONLY);
    const size_t pages_per_block = std::max<size_t>(1, kReadBlock / o.page);
    std::vector<unsigned char> block(pages_per_block * o.page);
    long long page_no = 0;
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) die("cannot read " + o.data);
        if (n == 0) break;
        for (ssize_t at = 0; at + o.page <= n; at += o.page, ++page_no) {
            if (page_no == 0) continue;  // page 0: the file's header
            const unsigned char* p = block.data() + at + 4;
            for (long s = 0; s < o.slots; ++s, p += o.slot_size) {
                int16_t rid;
                std::memcpy(&rid, p, 2);
                uint64_t self;
                std::memcpy(&self, p + 2, 8);
                if (rid < 0 || self == 0) continue;
                f(p, (page_no - 1) * o.slots + s + 1);
            }
        }
        if (n % o.page != 0) die("short page in " + o.data);
    }
    ::close(fd);
}

long long load(const Options& o) {
    std::vector<char> block(kReadBlock);
    long long lines = 0;
    for (const std::string& in : o.inputs) {
        int fd = open_or_die(in, O_RDONLY);
        for (;;) {
            ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0) die("cannot read " + in);
            if (n == 0) break;
            const char* p = block.data();
            const char* end = p + n;
            while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
                ++lines;
                ++p;
            }
        }
        ::close(fd);
    }
    write_result(o, true);
    ::unlink(o.out.c_str());
    return lines;
}

long long lookup(const Options& o) {
    std::vector<unsigned char> page(o.page);
    int kfd = open_or_die(o.key, O_RDONLY);
    int dfd = open_or_die(o.data, O_RDONLY);
    long long sum = 0;
    // Page 0 and three nodes: the root and two more levels, as a lookup among a million keys.
    for (long p : {0L, 1L, 2L, 3L}) {
        if (::pread(kfd, page.data(), page.size(), p * o.page) < 0) die("cannot read " + o.key);
        sum += page[4];
    }
    if (::pread(dfd, page.data(), page.size(), o.page) < 0) die("cannot read " + o.data);
    sum += page[4];
    ::close(kfd);
    ::close(dfd);
    write_result(o, false);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    long long result = 0;
    if (o.step == "load") {
        result = load(o);
    } else if (o.step == "lookup") {
        result = lookup(o);
    } else if (o.step == "scan") {
        each_record(o, [&](const unsigned char* r, long long) {
            double s = le_double(r + o.salary);
            if (s >= 50000 && s <= 50499.99) ++result;
        });
        write_result(o, false);
    } else if (o.step == "sort") {
        struct Entry {
            double salary;
            long long slot;
        };
        std::vector<Entry> entries;
        each_record(o, [&](const unsigned char* r, long long slot) {
            if (le32(r + o.hired) >= 20160101) entries.push_back({le_double(r + o.salary), slot});
        });
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.salary < b.salary || (a.salary == b.salary && a.slot < b.slot);
        });
        result = static_cast<long long>(entries.size());
        write_result(o, false);
    } else if (o.step == "group") {
        std::vector<long long> count(1024, 0);
        std::vector<double> sum(1024, 0);
        each_record(o, [&](const unsigned char* r, long long) {
            int32_t d = le32(r + o.dept);
            size_t i = static_cast<size_t>(d) & 1023;
            ++count[i];
            sum[i] += le_double(r + o.salary);
        });
        for (size_t i = 0; i < count.size(); ++i) result += count[i] + (sum[i] > 0 ? 1 : 0);
        write_result(o, false);
    } else if (o.step == "path") {
        each_record(o, [&](const unsigned char* r, long long) {
            int32_t d = le32(r + o.dept);
            if (d >= 1 && d <= 11) ++result;
        });
        write_result(o, false);
    } else {
        die("unknown step " + o.step);
    }
    std::printf("%lld\n", result);
    return 0;
}
