// libFuzzer target: any byte sequence given to qparse ends in a status, never in a crash, a hang
// or an overrun. The statement is parsed against the small catalogue of the unit tests.
// Statements are carried out: SET OUTPUT ... FILE and INTO ... FILE create the files they name,
// so run the target as an unprivileged user in a scratch directory (tests/fuzz/build.sh).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lang/actions.h"
#include "lang/macros.h"
#include "lang/parser.h"
#include "lang/query_fixture.h"
#include "output/output_state.h"
#include "query/query_free.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    QueryFixture fixture;  // a fresh catalogue per input keeps every input self-contained
    output_state.qdev = output_state.qdev_def = kDevNone;
    output_state.qinto = output_state.qinto_def = nullptr;
    // An earlier input may have set any printer command; INTO PRINTER and SET OUTPUT PRINTER
    // start it. Only a harmless one is ever started here.
    std::snprintf(output_state.qprinter, sizeof output_state.qprinter, "%s", "true");
    // Text up to the first NUL is the statement, as the shell hands it over.
    const std::string text(reinterpret_cast<const char*>(data), size);
    int32_t position = 0;
    const char* message = nullptr;
    (void)qparse(text.c_str(), &position, &message);
    // Close what the statement opened: its own output stream, then a default one.
    (void)qactinit();
    qact_set_output_null();
    qselfree();
    qmacfree();
    return 0;
}
