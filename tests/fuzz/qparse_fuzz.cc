// libFuzzer target: any byte sequence given to qparse ends in a status, never in a crash, a hang
// or an overrun. Each line is a statement, parsed in turn against the small catalogue of the
// unit tests, so that macros defined on one line (and nested in each other) expand on the next.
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
#include "lang/statement_lines.h"
#include "output/output_state.h"
#include "query/query_free.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    QueryFixture fixture;  // a fresh catalogue per input keeps every input self-contained
    output_state.qdev = output_state.qdev_def = kDevNone;
    output_state.qinto = output_state.qinto_def = nullptr;
    // An earlier input may have set any printer command; INTO PRINTER and SET OUTPUT PRINTER
    // start it. Only a harmless one is ever started here.
    std::snprintf(output_state.qprinter, sizeof output_state.qprinter, "%s", "true");
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse_statement_lines(text, [](int, int32_t, const char*) {});
    // Close what the statement opened: its own output stream, then a default one.
    (void)qactinit();
    qact_set_output_null();
    qselfree();
    qmacfree();
    return 0;
}
