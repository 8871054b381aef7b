// libFuzzer target: any bytes as a dictionary file. d_open of it (one-user mode, read-only, over
// the files of the loaded shop database) and a bounded walk end in engine statuses, never in a
// crash, a hang or an overrun.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_directory();
    fuzz::build_shop(true);
    // The mutated dictionary goes under another name; the data files stay the shop's.
    fuzz::quiet_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::write_file("shop.dbd", data, size)) std::abort();
    (void)d_on_opt(OPT_READONLY);
    if (d_open("shop", "o") == 0) {
        fuzz::walk_database(2000);
        (void)d_close();
    }
    (void)d_off_opt(OPT_READONLY);
    return 0;
}
