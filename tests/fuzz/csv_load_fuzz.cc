// libFuzzer target: any bytes as the CSV file of `orvandel load` for one record type of the shop
// database. The load ends with exit status 0 or 1 (all or nothing), never with a crash, a hang or
// an overrun. The first byte picks the record type; the rest is the file.
#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {
std::string pristine[6];
const char* const kFiles[] = {"shop.dat", "shop.pur", "shop.nte",
                              "shop.key", "shop.pky", "shop.dbd"};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    fuzz::build_shop(true);
    for (int i = 0; i < 6; ++i) pristine[i] = fuzz::read_file(kFiles[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kRecords[] = {"region", "customer", "purchase", "note"};
    const char* record = kRecords[data[0] % 4];
    if (!fuzz::write_file("input.csv", data + 1, size - 1)) std::abort();
    const int rc = orvandel_tool::run_load(orvandel_tool::Args{"shop", record, "input.csv"});
    if (rc != 0 && rc != 1) std::abort();
    // Back to the loaded database for the next input (a successful load changed it).
    if (rc == 0)
        for (int i = 0; i < 6; ++i)
            if (!fuzz::write_file(kFiles[i], pristine[i].data(), pristine[i].size())) std::abort();
    return 0;
}
