// Row interface for calling programs: q_nextrow, and the fallbacks of q_nextval and q_hdrline.
//
// Rows are only available from a select left open with the output set to none. Selects are
// refused by d_query until the query run loop exists, so no select is ever open here: each call
// reports 45 ("no selections made yet") and hands back nothing. q_nextval and q_hdrline are
// defined weak, so that the value and format components' own definitions take their place once
// they are linked in.
#include "kestrune.h"

#include "shell/query_status.h"

namespace {
constexpr int32_t kNoSelection = 45;
}

extern "C" int q_nextrow(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    q_status = kNoSelection;
    return q_status;
}

extern "C" __attribute__((weak)) int q_nextval(int32_t* count, struct ExternalValue* values) {
    if (count != nullptr) *count = 0;
    q_status = kNoSelection;
    return q_status;
}

extern "C" __attribute__((weak)) int q_hdrline(int32_t n, char* out, size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    q_status = kNoSelection;
    return q_status;
}
