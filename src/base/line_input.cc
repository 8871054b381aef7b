// Reading one line of statement input; see line_input.h.
#include "base/line_input.h"

char* read_input_line(char* line, int size, std::FILE* stream) {
    if (line == nullptr || size < 2 || stream == nullptr) return nullptr;
    int n = 0;
    // With size 5 at most 4 bytes are read; the rest of a longer line stays in the stream for the
    // next call.
    while (n < size - 1) {
        const int c = std::getc(stream);
        if (c == EOF) break;
        line[n++] = c == '\0' ? ' ' : static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    line[n] = '\0';
    return line;
}
