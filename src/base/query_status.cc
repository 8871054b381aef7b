/*
 * Holds the shared status words and bounds the error detail text.
 */
#include "base/query_status.h"

#include <cstring>

int32_t q_status = 0;
int32_t qerrpos = 0;
char qerrinfo[kErrInfoLength + 1] = "";

void q_set_errinfo(const char* text) {
    if (text == nullptr) {
        qerrinfo[0] = '\0';
        return;
    }
    std::size_t n = std::strlen(text);
    // A 70-character text keeps its first 64, with the NUL at index 64.
    if (n > kErrInfoLength) n = kErrInfoLength;
    std::memcpy(qerrinfo, text, n);
    qerrinfo[n] = '\0';
}

void q_clear_errinfo() {
    qerrinfo[0] = '\0';
}
