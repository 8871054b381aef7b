// libFuzzer target: damaged data and key files of a loaded database, opened in one-user mode
// read-only, scanned, key-walked and set-walked, end in engine statuses, never in a crash, a
// hang, an overrun or a write to the files.
//
// Input: patches to the pristine files. Each 6-byte group is (file 0..4, offset as 24-bit
// little-endian, byte value, how: 0 set the byte, 1 xor it, 2 cut the file at offset).
#include <sys/stat.h>

#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {

const char* const kFiles[] = {"shop.dat", "shop.pur", "shop.nte", "shop.key", "shop.pky"};
constexpr int kFileCount = 5;
std::string pristine[kFileCount];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    fuzz::build_shop(true);
    for (int i = 0; i < kFileCount; ++i) pristine[i] = fuzz::read_file(kFiles[i]);
    fuzz::quiet_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string files[kFileCount];
    for (int i = 0; i < kFileCount; ++i) files[i] = pristine[i];
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const int fi = data[at] % kFileCount;
        std::string& f = files[fi];
        if (f.empty()) continue;
        const size_t offset = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % f.size();
        switch (data[at + 5] % 3) {
            case 0:
                f[offset] = static_cast<char>(data[at + 4]);
                break;
            case 1:
                f[offset] = static_cast<char>(f[offset] ^ data[at + 4]);
                break;
            default:
                f.resize(offset);
                break;
        }
    }
    for (int i = 0; i < kFileCount; ++i) {
        if (!fuzz::write_file(kFiles[i], files[i].data(), files[i].size())) std::abort();
        ::chmod(kFiles[i], 0444);  // a write through the read-only open would fail loudly
    }
    (void)d_on_opt(OPT_READONLY);
    if (d_open("shop", "o") == 0) {
        fuzz::walk_database(20000);
        (void)d_close();
    }
    (void)d_off_opt(OPT_READONLY);
    for (int i = 0; i < kFileCount; ++i) {
        struct stat st {};
        // Reading never changes a file.
        if (::stat(kFiles[i], &st) != 0 || static_cast<size_t>(st.st_size) != files[i].size()) {
            std::fprintf(stderr, "fuzz: %s changed size while read\n", kFiles[i]);
            std::abort();
        }
        ::chmod(kFiles[i], 0644);
    }
    return 0;
}
