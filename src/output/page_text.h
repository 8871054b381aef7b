// The texts the output devices write: the page header line(s), the column heading line, the
// underline drawn before break lines and the text of the current row or break line, with the
// pending break record. The header and row builders and the catalogue listings fill them; the
// device code (devices.h) writes them with paging.
//
// Every text is a fixed line of at most kLineMax characters plus the terminating NUL. The page
// header keeps a page marker — a conversion "%[-][width]d" such as "PAGE %-4d" — at a position
// recorded in qpagmark; only that one conversion is ever replaced by a page number: every other
// character of a header (a '%' of a title or date included) is written exactly as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct BreakCalc;  // break record (lang/query_structs.h)

inline constexpr int kLineMax = 511;            // characters of one built line
inline constexpr int kLineSize = kLineMax + 2;  // a line, a newline and the NUL
inline constexpr int32_t kNoPageMarker = -1;

// The page marker of the header builder: the page number goes there left-justified in four
// positions, so the line keeps its length below page 10000.
inline constexpr char kPageMarker[] = "PAGE %-4d";
inline constexpr int kPageMarkerLength = 9;

struct OutputTexts {
    char qpagtxt[kLineSize] = "";      // page header line (qhdrlines == 1)
    char qhdrtxt[kLineSize] = "";      // column heading line
    char qbrktxt[kLineSize] = "";      // underline before break lines
    char qrowtxt[kLineSize] = "";      // current row or break line
    int32_t qhdrlines = 1;             // page header lines
    char** qpagehdr = nullptr;         // qhdrlines header lines when qhdrlines > 1 (not owned here)
    int32_t qpagmark = kNoPageMarker;  // offset of the page marker in the first header line
    BreakCalc* qcurbrk = nullptr;      // pending break record (spacing of operation 'b')
    // On the CSV device the current row or break line as one CSV record without its line end
    // (csv_text.h); it has no length limit, so no column is ever left out.
    std::string qcsvrec;
};

extern OutputTexts output_texts;

// Back to empty texts, one header line, no marker, no pending break (qpagehdr is not freed).
void reset_output_texts();

// Copies at most kLineMax characters of text (null: empty) into line, a kLineSize buffer.
void qsetline(char* line, const char* text);

// Sets qpagtxt to a page text whose first "%[-][width]d" conversion is the page marker (the
// listings' "PAGE %-3d OF MACRO LISTING"); qpagmark is set to it, or kNoPageMarker when the text
// has none. A page text is copied literally otherwise.
void qsetpagtxt(const char* text);

// The offset of the first "%[-][width]d" conversion in text, or kNoPageMarker.
int32_t qfindpagemark(const char* text);

// Writes line into out (size bytes, NUL included; at most kLineMax characters are kept) with
// the conversion at offset marker replaced by page; marker kNoPageMarker, or an offset that
// does not hold such a conversion, copies the line unchanged. Returns the length written.
std::size_t qpageline(char* out, std::size_t size, const char* line, int32_t marker, int32_t page);
