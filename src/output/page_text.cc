// The output texts and the page-number substitution of page headers; see page_text.h.
#include "output/page_text.h"

#include <cstdio>
#include <cstring>

// Header texts are stored in one shared state together with the offset of their page conversion,
// and a page line is later built from a text, that offset and a page number. The same parser
// serves the search and the substitution, so both agree on what a conversion is. Storing and
// building both cut at kLineMax characters and end the result with a NUL.
OutputTexts output_texts;

namespace {

// A page conversion at text[pos]: '%', an optional '-', up to three width digits, 'd'.
struct PageConversion {
    bool valid = false;
    bool left = false;
    int width = 0;
    std::size_t length = 0;  // characters of the conversion
};

// Three digits cap the width at 999, which keeps the number buffer in qpageline large enough.
constexpr int kMaxMarkerDigits = 3;

PageConversion parse_conversion(const char* text, std::size_t pos) {
    PageConversion c;
    if (text[pos] != '%') return c;
    std::size_t i = pos + 1;
    if (text[i] == '-') {
        c.left = true;
        ++i;
    }
    int digits = 0;
    while (text[i] >= '0' && text[i] <= '9') {
        if (++digits > kMaxMarkerDigits) return c;
        c.width = c.width * 10 + (text[i] - '0');
        ++i;
    }
    // The terminating NUL fails this test and the earlier ones, so a text ending in "%-4" is
    // rejected without reading past its end.
    if (text[i] != 'd') return c;
    c.valid = true;
    c.length = i + 1 - pos;
    return c;
}

}  // namespace

void reset_output_texts() {
    output_texts = OutputTexts{};
}

void qsetline(char* line, const char* text) {
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > static_cast<std::size_t>(kLineMax)) n = kLineMax;
    if (n > 0) std::memcpy(line, text, n);
    line[n] = '\0';
}

int32_t qfindpagemark(const char* text) {
    if (text == nullptr) return kNoPageMarker;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '%' && parse_conversion(text, i).valid) return static_cast<int32_t>(i);
    }
    return kNoPageMarker;
}

void qsetpagtxt(const char* text) {
    qsetline(output_texts.qpagtxt, text);
    // The stored copy is searched, not text, so a conversion lost to the cut is never recorded.
    output_texts.qpagmark = qfindpagemark(output_texts.qpagtxt);
}

std::size_t qpageline(char* out, std::size_t size, const char* line, int32_t marker, int32_t page) {
    if (size == 0) return 0;
    std::size_t limit = size - 1;
    if (limit > static_cast<std::size_t>(kLineMax)) limit = kLineMax;
    std::size_t written = 0;
    auto put = [&](const char* s, std::size_t n) {
        if (n > limit - written) n = limit - written;
        if (n > 0) std::memcpy(out + written, s, n);
        written += n;
    };
    const char* text = line != nullptr ? line : "";
    const std::size_t length = std::strlen(text);
    PageConversion c;
    // An offset at or past the end must not reach the parser, which would read outside the text.
    if (marker >= 0 && static_cast<std::size_t>(marker) < length) {
        c = parse_conversion(text, static_cast<std::size_t>(marker));
    }
    if (!c.valid) {
        put(text, length);
    } else {
        const std::size_t at = static_cast<std::size_t>(marker);
        put(text, at);
        char number[1024];  // the widest conversion (999) and the sign and digits of an int
        // The header itself is never used as a format. With "%-4d", page 12 gives "12" and two
        // blanks, while page 12345 takes five characters and shifts the rest right.
        const int n = c.left ? std::snprintf(number, sizeof number, "%-*d", c.width, page)
                             : std::snprintf(number, sizeof number, "%*d", c.width, page);
        if (n > 0) put(number, static_cast<std::size_t>(n));
        put(text + at + c.length, length - at - c.length);
    }
    out[written] = '\0';
    return written;
}
