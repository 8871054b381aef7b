// libFuzzer target: any byte sequence given to qparse ends in a status, never in a crash, a hang
// or an overrun. The statement is parsed against the small catalogue of the unit tests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lang/macros.h"
#include "lang/parser.h"
#include "output/output_state.h"
#include "query/query_free.h"
#include "lang/query_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    QueryFixture fixture;  // a fresh catalogue per input keeps every input self-contained
    output_state.qdev = output_state.qdev_def = kDevNone;
    output_state.qinto = output_state.qinto_def = nullptr;
    // Text up to the first NUL is the statement, as the shell hands it over.
    const std::string text(reinterpret_cast<const char*>(data), size);
    int32_t position = 0;
    const char* message = nullptr;
    (void)qparse(text.c_str(), &position, &message);
    qselfree();
    qmacfree();
    return 0;
}
