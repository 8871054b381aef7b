// The shell's error report: an excerpt of the statement, a caret under the error position, the
// message, and the detail text qerrinfo when one was left.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "shell/shell.h"

namespace {

constexpr int32_t kExcerptBefore = 20;  // characters shown before the error position
constexpr int32_t kExcerptAfter = 30;   // characters shown from the error position on

}  // namespace

void showerr(const char* text, int32_t position, const char* message) {
    std::fflush(stdout);
    if (text == nullptr) text = "";
    if (message == nullptr) {
        message = q_status > 0 ? qerrtext(q_status) : nullptr;
        if (message == nullptr) message = "";
    }
    const int32_t length = static_cast<int32_t>(std::strlen(text));
    if (position < 1) {
        std::fprintf(stderr, "*** error: %s", message);
    } else if (position >= length) {
        std::fprintf(stderr, "%s\n*** error: %s", text, message);
    } else {
        int32_t start = position <= kExcerptBefore - 1 ? 0 : position - kExcerptBefore;
        int32_t end = position + kExcerptAfter < length ? position + kExcerptAfter : length;
        std::string excerpt = "...";
        for (int32_t i = start; i < end; ++i) {
            char c = text[i];
            excerpt += (c == '\t' || c == '\n') ? ' ' : c;
        }
        excerpt += "...";
        std::string caret(static_cast<std::size_t>(3 + position - start), ' ');
        caret += '^';
        std::fprintf(stderr, "%s\n", excerpt.c_str());
        std::fprintf(stderr, "%s\n*** error: %s", caret.c_str(), message);
    }
    if (qerrinfo[0] != '\0') {
        std::fprintf(stderr, " - %s\n", qerrinfo);
        q_clear_errinfo();
    } else {
        std::fputc('\n', stderr);
    }
}
