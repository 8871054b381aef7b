// Result rows and headings as text; see row_format.h.
#include "output/row_format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/allocator.h"
#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/values.h"
#include "kestrune.h"
#include "orvandel.h"
#include "output/csv_text.h"
#include "output/dates.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/text_utils.h"

// Turns select columns into text: the page header and column headings, one result row, and the
// line of calculated values at a control break. qfmthdr comes first, because it widens each column
// that fits the line to its heading and stores that width in the column's format, which qfmtrow
// and qfmtbrk then use to line up their fields. Both pass single values through qfmtval, which
// picks the text by format type and dresses it for the output device. Rows and breaks land in the
// shared output_texts, as qrowtxt or, on the CSV device, as qcsvrec. q_hdrline hands the finished
// header lines to a caller that prints for itself, counting pages in row_format_state.
RowFormatState row_format_state;

namespace {

// The CSV device is not among these, so a money value written there keeps its currency text and
// its separators.
bool pageless() {
    return output_state.qdev == kDevAscii || output_state.qdev == kDevDif;
}

// Inserts thousands separators into the number text s (room: size bytes).
void insert_separators(char* s, std::size_t size) {
    // Works leftwards from the decimal mark, or from the end when there is none, in steps of
    // three. With "," as separator "1234567.89" has its mark at 7: k = 4 gives "1234,567.89", k =
    // 1 gives "1,234,567.89", and k = -2 ends the loop.
    const char dec = output_state.qdecimal;
    const char sep = output_state.qnumsep;
    std::size_t len = std::strlen(s);
    if (len == 0 || s[0] == dec) return;
    std::size_t p = len;
    for (std::size_t i = 1; i < len; ++i) {
        if (s[i] == dec) {
            p = i;
            break;
        }
    }
    long k = static_cast<long>(p) - 3;
    // The character before the gap must be a digit, which keeps a separator from following a sign
    // or a currency text: "-123456" becomes "-123,456" and stops at the '-'.
    while (k > 0 && s[k - 1] >= '0' && s[k - 1] <= '9') {
        // The text needs one more character and its end. When they do not fit, the separators
        // already put in on the right stay.
        if (len + 2 > size) return;  // no room for one more character
        std::memmove(s + k + 1, s + k, len - static_cast<std::size_t>(k) + 1);
        s[k] = sep;
        ++len;
        k -= 3;
    }
}

// Copies n bytes of text into out (size bytes), cut to the room, and ends it.
void copy_cut(char* out, std::size_t size, const char* text, std::size_t n) {
    if (size == 0) return;
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Has to run before insert_separators, which looks for qdecimal and not for '.'; otherwise the
// decimals would be counted as part of the whole number.
void replace_decimal(char* s) {
    if (output_state.qdecimal == '.') return;
    if (char* dot = std::strchr(s, '.'); dot != nullptr) *dot = output_state.qdecimal;
}

// Writes the text of `n` into work (size bytes) as snprintf would, cut to the room.
template <typename T>
void number_text(char* work, std::size_t size, T n) {
    // A 64-bit integer takes at most 20 characters with its sign, so 32 bytes hold any of them and
    // the result's error code needs no check.
    char digits[32];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    copy_cut(work, size, digits, static_cast<std::size_t>(r.ptr - digits));
}

// x with d decimals into [first, last), as std::to_chars(first, last, x, fixed, d) writes it:
// the exact binary value rounded to d decimals, an exact tie to the even digit. A value below
// 2^53 with at most 9 decimals is scaled exactly in 128-bit integers; any other goes to
// std::to_chars.
std::to_chars_result fixed_chars(char* first, char* last, double x, int d) {
    static constexpr uint64_t kPowers[] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The exponent field is biased by 1023. The value 0x7FF marks infinity and NaN, and 1023 + 53
    // or more means |x| is at least 2^53; both go to std::to_chars, as does a d outside the table
    // of powers.
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (d < 0 || d > 9 || biased == 0x7FF || biased >= 1023 + 53)
        return std::to_chars(first, last, x, std::chars_format::fixed, d);
    // |x| = m * 2^e exactly.
    const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    // A normal number has an implied top bit, hence the 2^52 added to m, and 1075 is the bias plus
    // the 52 fraction bits. Zero and subnormal numbers lack that bit and share the exponent of the
    // smallest normal number, so their field 0 counts as 1.
    const int e = (biased == 0 ? 1 : biased) - 1075;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * kPowers[d];
    unsigned __int128 n = 0;
    // With the limit of 2^53 above, e is at most 0 here, so this branch is the case e == 0.
    // Keeping it apart also means shift is at least 1 below, as shift - 1 needs.
    if (e >= 0) {
        n = scaled << e;  // below 2^53 * 10^9: no overflow
    } else if (-e < 127) {
        const int shift = -e;
        n = scaled >> shift;
        const unsigned __int128 rest = scaled - (n << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        // Ties go to the even digit: with d = 0, 2.5 gives n = 2 and a rest equal to half, and
        // stays 2, while 3.5 gives n = 3 and goes up to 4.
        if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    }
    // The whole part is |x|'s, or one more when the decimals round up to it; no division.
    uint64_t whole = e >= 0 ? m : (-e < 64 ? m >> -e : 0);
    uint64_t part = static_cast<uint64_t>(n - static_cast<unsigned __int128>(whole) * kPowers[d]);
    // Reached when rounding carries into the whole part. For 0.999 with d = 2, n is 100 and whole
    // is 0, so part is 100; it becomes whole 1 and part 0, written "1.00".
    if (part >= kPowers[d]) {
        ++whole;
        part -= kPowers[d];
    }
    char* p = first;
    // The sign is taken from its bit and not from a comparison, so a negative value that rounds to
    // zero keeps its minus as with printf: -0.001 with d = 2 is "-0.00".
    if ((bits >> 63) != 0) {
        if (p == last) return {last, std::errc::value_too_large};
        *p++ = '-';
    }
    auto r = std::to_chars(p, last, whole);
    if (r.ec != std::errc{}) return r;
    p = r.ptr;
    if (d == 0) return {p, std::errc{}};
    // The mark and d digits must fit. On this failure the whole part is already in the buffer, so
    // a caller has to ignore the contents unless ec is clear.
    if (last - p < d + 1) return {last, std::errc::value_too_large};
    *p++ = '.';
    // The decimals from the last: part is below 10^9, and x * 0xCCCCCCCD >> 35 is x / 10 for
    // every 32-bit x.
    auto rest = static_cast<uint32_t>(part);
    // Exactly d digits are written, whatever the size of part, which keeps the leading zeros: 5.07
    // with d = 2 has part 7 and gives "07" after the mark.
    for (int i = d - 1; i >= 0; --i) {
        const auto tenth = static_cast<uint32_t>((uint64_t{rest} * 0xCCCCCCCDu) >> 35);
        p[i] = static_cast<char>('0' + (rest - tenth * 10));
        rest = tenth;
    }
    return {p + d, std::errc{}};
}

// 10^e as the product of e tens in doubles: from a table up to 10^22 (each exact, as is the
// product), the product itself beyond.
double ten_to(int32_t e) {
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // An exponent of zero or less gives 1. A format whose decimals leave no place before the mark
    // therefore has the limit 1, and a value of 1 or more takes the exponent form in value_text.
    if (e <= 0) return 1;
    if (e < static_cast<int32_t>(sizeof kTens / sizeof kTens[0])) return kTens[e];
    double limit = 1;
    for (; e > 0; --e) limit *= 10;
    return limit;
}

// x with d decimals, the text of printf's "%.*lf": rounded exactly as printf does, without
// glibc's multi-precision path.
void fixed_text(char* work, std::size_t size, double x, int d) {
    char digits[kValueTextSize];
    const auto r = fixed_chars(digits, digits + sizeof digits, x, d);
    if (r.ec != std::errc{}) {
        std::snprintf(work, size, "%.*lf", d, x);  // longer than any column: printf cuts it
        return;
    }
    copy_cut(work, size, digits, static_cast<std::size_t>(r.ptr - digits));
}

double as_double(const QueryValue* v) {
    double d = 0;
    // When value_as_double gives no number, the value's bytes are taken as a double as they stand.
    if (!value_as_double(v, &d)) std::memcpy(&d, &v->value, sizeof d);
    return d;
}

// The text of value by format type (before placing).
void value_text(char* work, std::size_t size, const DisplayFormat* f, const QueryValue* v) {
    work[0] = '\0';
    // The decimals are bounded because they become a precision for printf and fixed_chars; a
    // negative count is treated as none.
    const int d = f->decimals < 0 ? 0 : (f->decimals > 340 ? 340 : f->decimals);
    switch (f->type) {
        case kFmtDouble:
        case kFmtFloat:
        case kFmtFixed: {
            const double x = as_double(v);
            if (f->picture == kPicExponent) {
                std::snprintf(work, size, "%.*le", d, x);
            } else {
                // The limit is the number of digits left before the mark. Width 8 with 2 decimals
                // gives 10^5: 99999.99 is written in full, while 100000 becomes "1e+05". A NaN
                // fails both comparisons and goes to fixed_text. ascii_value_in_place repeats this
                // test and must be changed along with it.
                const double limit = ten_to(f->width - d - 1);
                if (x >= limit || x <= -limit)
                    std::snprintf(work, size, "%.*lg", d, x);
                else
                    fixed_text(work, size, x, d);
            }
            // The mark is replaced first so that insert_separators can find it; the exponent forms
            // pass through here as well.
            replace_decimal(work);
            if (f->picture == kPicComma) insert_separators(work, size);
            break;
        }
        case kFmtMoney: {
            const double x = as_double(v);
            // The number is built in its own buffer so that replace_decimal changes only the
            // number and not a '.' within the currency text. Unlike the floating formats, money
            // has no limit test and is not switched to the exponent form.
            char number[kValueTextSize];
            fixed_text(number, sizeof number, x, d);
            replace_decimal(number);
            if (pageless()) {
                std::snprintf(work, size, "%s", number);
            } else {
                const int n = std::snprintf(work, size, "%s", output_state.qcurncy);
                // The result of snprintf is the full length of the currency text even when it was
                // cut. If that text alone fills work, the number is left out; otherwise the number
                // is cut to the room that remains.
                if (n >= 0 && static_cast<std::size_t>(n) < size) {
                    std::size_t room = size - static_cast<std::size_t>(n) - 1;
                    std::size_t len = std::strlen(number);
                    if (len > room) len = room;
                    std::memcpy(work + n, number, len);
                    work[static_cast<std::size_t>(n) + len] = '\0';
                }
                // Runs over the currency text and the number together. With a currency text of
                // "$", "$1234.50" becomes "$1,234.50" and the digit test stops at the "$".
                if (f->picture == kPicComma) insert_separators(work, size);
            }
            break;
        }
        case kFmtInt:
        case kFmtLong:
        case kFmtShort:
            // The type of the value, not that of the format, decides which union member is read. A
            // double is rounded to a whole number, and a type not listed leaves the text empty.
            switch (v->type) {
                case kValInt:
                    number_text(work, size, v->value.ival);
                    break;
                case kValLong:
                    number_text(work, size, static_cast<long>(v->value.lval));
                    break;
                case kValUInt:
                    number_text(work, size, v->value.uval);
                    break;
                case kValULong:
                    number_text(work, size, static_cast<unsigned long>(v->value.ulval));
                    break;
                case kValDouble:
                    std::snprintf(work, size, "%.0lf", v->value.dval);
                    break;
                default:
                    break;
            }
            break;
        case kFmtChar:
            if (v->type == kValText && v->value.sval != nullptr)
                copy_cut(work, size, v->value.sval, std::strlen(v->value.sval));
            break;
        case kFmtDbAddr: {
            int file = 0;
            int64_t slot = 0;
            (void)d_decode_dba(v->value.dba, &file, &slot);
            std::snprintf(work, size, "[%d:%ld]", file, static_cast<long>(slot));
            break;
        }
        case kFmtDate: {
            const int64_t date = v->type == kValInt ? v->value.ival : v->value.lval;
            qodate(date, work, size, f->decimals, f->width);
            break;
        }
        // A time is held as hours * 100 + minutes: 930 is written "09:30". A value that is no
        // whole number is written "00:00".
        case kFmtTime: {
            int64_t t = 0;
            if (!value_as_long(v, &t)) t = 0;
            std::snprintf(work, size, "%02ld:%02ld", static_cast<long>(t / 100),
                          static_cast<long>(t % 100));
            break;
        }
        default:
            break;
    }
}

// Copies at most the room left of text into line at pos; returns the characters copied.
std::size_t place(char* line, std::size_t pos, const char* text) {
    std::size_t n = std::strlen(text);
    const std::size_t room = pos < static_cast<std::size_t>(kLineMax) ? kLineMax - pos : 0;
    // text_boundary chooses where to cut a text that does not fit. The end is written even when
    // nothing is copied, so pos has to lie inside the line.
    if (n > room) n = text_boundary(text, n, room);
    std::memcpy(line + pos, text, n);
    line[pos + n] = '\0';
    return n;
}

// Justifies text into width w by justification letter (blank field for an unknown letter).
void justify(char* out, const char* text, char just, int w) {
    switch (just) {
        case kJustCentre:
            ctrtext(out, text, w);
            break;
        case kJustRight:
            rjtext(out, text, w);
            break;
        case kJustLeft:
        case ' ':
        case 0:
            ljtext(out, text, w);
            break;
        default:
            out[0] = '\0';
            break;
    }
    // Runs for every letter, unknown ones included, because qfmthdr copies w bytes of the field
    // without looking for its end. The buffer needs w + 1 bytes.
    padtext(out, ' ', w);
}

// The title line number `index` (0-based) of qtitle_hdr.
void title_line(int index, char* out, std::size_t size) {
    const char* p = output_state.qtitle_hdr;
    // Steps over one '/' for each line before the wanted one. From "A/B/C" index 1 gives "B"; from
    // "A//C" it gives an empty line, and so does an index past the last title line.
    for (int i = 0; i < index && p != nullptr; ++i) {
        p = std::strchr(p, '/');
        if (p != nullptr) ++p;
    }
    if (p == nullptr) {
        out[0] = '\0';
        return;
    }
    const char* end = std::strchr(p, '/');
    std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n >= size) n = size - 1;
    std::memcpy(out, p, n);
    out[n] = '\0';
}

// The result is used to fill buffers of one line, so a width setting beyond kLineMax, or below
// zero, is brought into range here.
int line_width() {
    const int32_t w = output_state.qwidth;
    return w > kLineMax ? kLineMax : (w < 0 ? 0 : w);
}

// As ctrtext, by display width: the text cut to width columns after (width - its columns) / 2
// blanks, within size bytes.
void centre_columns(char* out, std::size_t size, const char* text, int width) {
    int used = 0;
    std::size_t bytes = text_cut(text, std::strlen(text), width, &used);
    std::size_t pos = 0;
    // An odd blank goes to the right: 5 columns in a width of 20 get 7 blanks in front. The loop
    // keeps pos at size - 1 or less, so the room worked out below cannot wrap round; size must be
    // at least 1.
    for (int lead = (width - used) / 2; lead > 0 && pos + 1 < size; --lead) out[pos++] = ' ';
    bytes = text_boundary(text, bytes, size - 1 - pos);
    std::memcpy(out + pos, text, bytes);
    out[pos + bytes] = '\0';
}

// The heading line (and the underline of break lines) by display width: a column is as wide
// as its format or its heading, whichever takes more columns; the heading's bytes and the
// underline's each keep their own position in their line.
void width_headings(bool calcs) {
    OutputTexts& t = output_texts;
    std::size_t hpos = 0;  // bytes of qhdrtxt
    std::size_t bpos = 0;  // bytes of qbrktxt
    const int32_t count = qquery.qcol_count;
    char field[kLineSize];
    for (int32_t i = 0; i < count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        const char* heading = col.heading != nullptr ? col.heading : "";
        const int hcols = text_columns(heading, std::strlen(heading));
        int w = col.format.width > 0 ? col.format.width : 0;
        if (hcols > w) w = hcols;
        // A column that no longer fits the line gets no heading and keeps its old format width.
        // For the others the widened width is stored in the format, from which the rows take
        // theirs.
        if (hpos + static_cast<std::size_t>(w) < static_cast<std::size_t>(kLineMax) + 1) {
            col.format.width = w;
            std::size_t n = text_fit(field, sizeof field, heading, w, col.format.justification);
            n = text_boundary(field, n, kLineMax - hpos);
            std::memcpy(t.qhdrtxt + hpos, field, n);
            hpos += n;
            t.qhdrtxt[hpos] = '\0';
            if (calcs) {
                // The underline takes one byte for each display column, while the heading may need
                // more bytes for the same columns, so the room left is worked out for each line on
                // its own.
                std::size_t m = static_cast<std::size_t>(w);
                if (m > kLineMax - bpos) m = kLineMax - bpos;
                std::memset(t.qbrktxt + bpos, output_state.qrowsep, m);
                bpos += m;
                t.qbrktxt[bpos] = '\0';
            }
        }
        // Nothing is put in front of the first text: columns of width zero at the start of the
        // line leave hpos at 0 and get no separator.
        if (i + 1 < count && hpos >= 1 && hpos < static_cast<std::size_t>(kLineMax)) {
            t.qhdrtxt[hpos++] = output_state.qcolsep;
            t.qhdrtxt[hpos] = '\0';
            if (calcs && bpos < static_cast<std::size_t>(kLineMax)) {
                t.qbrktxt[bpos++] = output_state.qcolsep;
                t.qbrktxt[bpos] = '\0';
            }
        }
    }
    if (output_state.qwidth > 0) {
        text_cut_columns(t.qhdrtxt, output_state.qwidth - 1);
        if (calcs) text_cut_columns(t.qbrktxt, output_state.qwidth - 1);
    }
}

}  // namespace

std::size_t qfmtval(char* out, std::size_t size, DisplayFormat* format, QueryValue* value) {
    if (size == 0) return 0;
    out[0] = '\0';
    char work[kValueTextSize];  // every path below ends its text; only the start is set here
    work[0] = '\0';
    // A missing value keeps the empty text, which still gets the device's dressing below: quotes
    // for a text column on the ASCII device, blanks on a page.
    const bool missing = value->type == kValNone;
    if (!missing) {
        // A format without a type gets one from the value, and it is kept in the caller's format.
        // A missing value does not settle it, so a column takes its type from the first value
        // present, and later rows use the same one.
        if (format->type == 0) qvalfmt(value, format);
        value_text(work, sizeof work, format, value);
    }
    const bool text = format->type == kFmtChar;
    if (output_state.qdev == kDevAscii) {
        // Text in quotes: the value's text is put in place once, between them.
        const std::size_t n = std::strlen(work);
        if (!text) {
            copy_cut(out, size, work, n);
        } else {
            // Room for a text of kValueTextSize - 1 characters and two quotes. No end is stored,
            // since copy_cut is given the length.
            char quoted[kValueTextSize + 2];
            quoted[0] = '"';
            std::memcpy(quoted + 1, work, n);
            quoted[n + 1] = '"';
            copy_cut(out, size, quoted, n + 2);
        }
    } else if (output_state.qdev == kDevCsv) {
        // Quoting is left to csv_append_field, which csv_value calls with this text.
        copy_cut(out, size, work, std::strlen(work));
    } else if (output_state.qdev == kDevDif) {
        // A DIF entry is two lines. A text gives "1,0" and then the quoted text; the number 12
        // gives "0,12" and then "V". Each ends in a line break, so the row builders add no column
        // separator on this device.
        if (text)
            std::snprintf(out, size, "1,0\n\"%s\"\n", work);
        else
            std::snprintf(out, size, "0,%s\nV\n", work);
    } else {
        int w = format->width < 0 ? 0 : format->width;
        // The field must fit out and also a text of the size of work, whatever width the format
        // asks for.
        if (static_cast<std::size_t>(w) >= size) w = static_cast<int>(size - 1);
        if (static_cast<std::size_t>(w) + 1 > sizeof work) w = static_cast<int>(sizeof work - 1);
        if (text_width_state.utf8)
            (void)text_fit(out, size, work, w, format->justification);
        else
            justify(out, work, format->justification, w);
    }
    return std::strlen(out);
}

void qfreehdr() {
    OutputTexts& t = output_texts;
    if (t.qpagehdr != nullptr) {
        // qhdrlines must still be the count the array was made with, so qfmthdr calls this before
        // it sets a new one.
        for (int32_t i = 0; i < t.qhdrlines; ++i) q_free(t.qpagehdr[i]);
        q_free(t.qpagehdr);
        t.qpagehdr = nullptr;
    }
}

int qfmthdr() {
    OutputTexts& t = output_texts;
    qfreehdr();
    t.qpagtxt[0] = '\0';
    t.qhdrtxt[0] = '\0';
    t.qpagmark = kNoPageMarker;
    const int width = line_width();

    // The first header line: page marker at the right, date at the left, first title line centred.
    char first[kLineSize] = "";
    // The marker ends two characters short of the line width. It starts at marker_width -
    // kPageMarkerLength, and the page number's place is 5 characters into it. On a line too narrow
    // for the marker, qpagmark stays kNoPageMarker.
    const int marker_width = width - 2 > 0 ? width - 2 : 0;
    rjtext(first, kPageMarker, marker_width);
    if (marker_width >= kPageMarkerLength) t.qpagmark = marker_width - kPageMarkerLength + 5;
    if (output_state.qdate_hdr[0] != '\0') text_merge(first, sizeof first, output_state.qdate_hdr);
    int lines = 1;
    if (output_state.qtitle_hdr[0] != '\0') {
        // Each '/' in the title starts another header line, so "Sales/North" gives 2.
        for (const char* p = output_state.qtitle_hdr; *p != '\0'; ++p) lines += *p == '/' ? 1 : 0;
        char title[kLineSize];
        char centred[kLineSize];
        title_line(0, title, sizeof title);
        if (text_width_state.utf8) {
            centre_columns(centred, sizeof centred, title, width);
            text_merge(first, sizeof first, centred);
            // The title's characters may take more bytes than columns: find the marker again.
            if (t.qpagmark != kNoPageMarker)
                t.qpagmark = static_cast<int32_t>(text_column_offset(
                    first, std::strlen(first), marker_width - kPageMarkerLength + 5));
        } else {
            ctrtext(centred, title, width);
            mrgtext(first, centred);
        }
    }
    qsetline(t.qpagtxt, first);
    t.qhdrlines = lines;
    // The array exists only for a header of several lines; a single line is kept in qpagtxt alone.
    // q_hdrline makes the same distinction.
    if (lines > 1) {
        auto** hdr = static_cast<char**>(q_calloc(static_cast<std::size_t>(lines), sizeof(char*)));
        // The count goes back to 1 because only qpagtxt is filled.
        if (hdr == nullptr) {
            t.qhdrlines = 1;
            return q_status = kErrNoMemory;
        }
        t.qpagehdr = hdr;
        for (int i = 0; i < lines; ++i) {
            hdr[i] = static_cast<char*>(q_alloc(kLineSize));
            // The lines allocated so far stay attached to qpagehdr, and the next qfreehdr releases
            // them.
            if (hdr[i] == nullptr) return q_status = kErrNoMemory;
            if (i == 0) {
                qsetline(hdr[i], first);
            } else {
                char title[kLineSize];
                title_line(i, title, sizeof title);
                if (text_width_state.utf8)
                    centre_columns(hdr[i], kLineSize, title, width);
                else
                    ctrtext(hdr[i], title, width);
            }
        }
    }

    const bool calcs = qquery.qcol_calcs != nullptr;
    if (calcs) t.qbrktxt[0] = '\0';
    // By display width, bytes and columns can differ, so width_headings builds the heading lines
    // instead of the loop below, in which one position serves both lines.
    if (text_width_state.utf8) {
        width_headings(calcs);
        row_format_state.hdr_page = 0;
        return q_status = 0;
    }
    std::size_t pos = 0;
    const int32_t count = qquery.qcol_count;
    char field[kLineSize];
    for (int32_t i = 0; i < count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        const char* heading = col.heading != nullptr ? col.heading : "";
        const std::size_t hlen = std::strlen(heading);
        std::size_t w = col.format.width > 0 ? static_cast<std::size_t>(col.format.width) : 0;
        // The wider of format and heading wins: width 3 with the heading "NAME" becomes 4, width 6
        // stays 6. Storing it in the format makes the rows match the headings.
        if (hlen > w) w = hlen;
        if (pos + w < static_cast<std::size_t>(kLineMax) + 1) {
            col.format.width = static_cast<int32_t>(w);
            justify(field, heading, col.format.justification, static_cast<int>(w));
            std::memcpy(t.qhdrtxt + pos, field, w);
            t.qhdrtxt[pos + w] = '\0';
            if (calcs) {
                std::memset(t.qbrktxt + pos, output_state.qrowsep, w);
                t.qbrktxt[pos + w] = '\0';
            }
            pos += w;
        }
        if (i + 1 < count && pos >= 1 && pos < static_cast<std::size_t>(kLineMax)) {
            t.qhdrtxt[pos] = output_state.qcolsep;
            t.qhdrtxt[pos + 1] = '\0';
            if (calcs) {
                t.qbrktxt[pos] = output_state.qcolsep;
                t.qbrktxt[pos + 1] = '\0';
            }
            ++pos;
        }
    }
    if (output_state.qwidth > 0) {
        // The last position of the line is left free: a width of 80 keeps 79 characters. A width
        // of 0 means no cut.
        const std::size_t cut = static_cast<std::size_t>(output_state.qwidth - 1);
        if (std::strlen(t.qhdrtxt) > cut) t.qhdrtxt[cut] = '\0';
        if (calcs && std::strlen(t.qbrktxt) > cut) t.qbrktxt[cut] = '\0';
    }
    // A new header starts the page count again; q_hdrline adds 1 before it shows the first page.
    row_format_state.hdr_page = 0;
    return q_status = 0;
}

namespace {

// Appends the display text of value as one CSV field. A CSV record is not a line of the page: a
// text value goes in whole, however long, so that the file reads back exactly what is stored.
void csv_value(std::string& record, DisplayFormat* format, QueryValue* value) {
    char text[kValueTextSize];
    // Called for text values as well, although its text is then not used: it may be what gives the
    // format its type, and the test below depends on that type.
    const std::size_t n = qfmtval(text, sizeof text, format, value);
    if (format->type == kFmtChar && value->type == kValText && value->value.sval != nullptr)
        csv_append_field(record, value->value.sval);
    else
        csv_append_field(record, std::string_view(text, n));
}

// The current row as one CSV record.
void csv_row() {
    std::string& record = output_texts.qcsvrec;
    record.clear();
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        if (i > 0) record.push_back(',');
        // A repeated distinct value leaves its field empty. The comma is already written by then,
        // so the later fields keep their places.
        if (col.last_printed != nullptr && valcmp(&col.value, col.last_printed) == 0) continue;
        if (col.last_printed != nullptr) (void)valcpy(col.last_printed, &col.value);
        csv_value(record, &col.format, &col.value);
    }
    // A record of one empty field is written as "" : an empty line reads back as no field.
    if (record.empty()) record = "\"\"";
}

const char* calc_name(int32_t func) {
    switch (func) {
        case kCalcCount:
            return "COUNT";
        case kCalcMax:
            return "MAX";
        case kCalcAvg:
            return "AVG";
        case kCalcMin:
            return "MIN";
        case kCalcSum:
            return "SUM";
        default:
            return "";
    }
}

// The pending break line as one CSV record.
void csv_break(const BreakCalc* brk) {
    std::string& record = output_texts.qcsvrec;
    record.clear();
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        const SelectColumn& col = qcatalog.qcol_list[i];
        if (i > 0) record.push_back(',');
        BreakValue* value = nullptr;
        for (BreakValue* v = brk->calcs; v != nullptr && value == nullptr; v = v->next)
            if (v->column == i) value = v;
        if (value == nullptr) continue;
        // A copy, because the change for a count must not reach the column's own format, which the
        // following rows still use.
        DisplayFormat format = col.format;
        if (brk->func == kCalcCount) {
            format.type = kFmtLong;
            format.justification = kJustRight;
        }
        csv_value(record, &format, &value->value);
    }
    // A break record has one field more than a row, for the label or the name of the calculation.
    // Three columns with a whole-number sum of 12 in the third give ",,12,SUM".
    record.push_back(',');
    csv_append_field(record, brk->label != nullptr ? brk->label : calc_name(brk->func));
}

// The ASCII-file text of value by format written straight into the row at out, when it is one
// of the common kinds (a text, a whole number, a fixed-point double) and fits the room left:
// the same text qfmtval gives, placed as place would place it, without the copies between.
// False leaves the value to the general path (out may hold a partial text then).
bool ascii_value_in_place(char* out, std::size_t room, const DisplayFormat* f, const QueryValue* v,
                          std::size_t* length) {
    if (v->type == kValNone) {
        // No text: a text column still has its quotes.
        if (f->type != kFmtChar) {
            *length = 0;
            return true;
        }
        if (room < 2) return false;
        out[0] = '"';
        out[1] = '"';
        *length = 2;
        return true;
    }
    switch (f->type) {
        case kFmtChar: {
            if (v->type != kValText || v->value.sval == nullptr) return false;
            const std::size_t n = std::strlen(v->value.sval);
            // The second test sends a text that would fill or overrun qfmtval's work buffer to the
            // general path, which does the cutting.
            if (n + 2 > room || n + 1 >= kValueTextSize) return false;
            out[0] = '"';
            std::memcpy(out + 1, v->value.sval, n);
            out[n + 1] = '"';
            *length = n + 2;
            return true;
        }
        case kFmtInt:
        case kFmtLong:
        case kFmtShort: {
            std::to_chars_result r{};
            switch (v->type) {
                case kValInt:
                    r = std::to_chars(out, out + room, v->value.ival);
                    break;
                case kValLong:
                    r = std::to_chars(out, out + room, static_cast<long>(v->value.lval));
                    break;
                case kValUInt:
                    r = std::to_chars(out, out + room, v->value.uval);
                    break;
                case kValULong:
                    r = std::to_chars(out, out + room, static_cast<unsigned long>(v->value.ulval));
                    break;
                // Doubles and other types need the conversions in value_text.
                default:
                    return false;
            }
            if (r.ec != std::errc{}) return false;
            *length = static_cast<std::size_t>(r.ptr - out);
            return true;
        }
        case kFmtDouble:
        case kFmtFloat:
        case kFmtFixed: {
            // The decimal mark is not replaced and no separators are inserted here, so formats or
            // settings that need either are left to qfmtval, as is the exponent picture.
            if (f->picture == kPicExponent || f->picture == kPicComma ||
                output_state.qdecimal != '.')
                return false;
            const int d = f->decimals < 0 ? 0 : (f->decimals > 340 ? 340 : f->decimals);
            const double x = as_double(v);
            const double limit = ten_to(f->width - d - 1);
            if (x >= limit || x <= -limit) return false;  // printf's %g
            const std::size_t cap = room < kValueTextSize - 1 ? room : kValueTextSize - 1;
            const auto r = fixed_chars(out, out + cap, x, d);
            if (r.ec != std::errc{}) return false;
            *length = static_cast<std::size_t>(r.ptr - out);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

void qfmtrow() {
    char* row = output_texts.qrowtxt;
    row[0] = '\0';
    if (output_state.qdev == kDevCsv) {
        // The record goes to qcsvrec, and qrowtxt stays empty. It is not bound by the length of a
        // line.
        csv_row();
        return;
    }
    const bool ascii = output_state.qdev == kDevAscii;
    const bool dif = output_state.qdev == kDevDif;
    const char sep = ascii ? ',' : output_state.qcolsep;
    std::size_t pos = 0;
    const int32_t count = qquery.qcol_count;
    char text[kLineSize];
    for (int32_t i = 0; i < count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        const std::size_t w = col.format.width > 0 ? static_cast<std::size_t>(col.format.width) : 0;
        // A column whose width no longer fits is left out of the row, while a narrower one after
        // it may still be written.
        if (pos + w < static_cast<std::size_t>(kLineMax) + 1) {
            // A repeated distinct value is blanked to the column's width. last_printed is left
            // alone, since it already equals the value.
            if (col.last_printed != nullptr && valcmp(&col.value, col.last_printed) == 0) {
                std::memset(row + pos, ' ', w);
                row[pos + w] = '\0';
                pos += w;
            } else if (std::size_t placed = 0;
                       ascii && col.last_printed == nullptr && col.format.type != 0 &&
                       pos < static_cast<std::size_t>(kLineMax) &&
                       ascii_value_in_place(row + pos, kLineMax - pos, &col.format, &col.value,
                                            &placed)) {
                // The position moves only on success, so a partial text left by a failed attempt
                // is overwritten by the general path from the same position. That attempt is not
                // made for a format without a type, which qfmtval must settle first, nor for a
                // distinct column, whose value must be saved in last_printed.
                pos += placed;
                row[pos] = '\0';
            } else {
                if (col.last_printed != nullptr) (void)valcpy(col.last_printed, &col.value);
                (void)qfmtval(text, sizeof text, &col.format, &col.value);
                const std::size_t n = place(row, pos, text);
                // By display width the text fills its columns in bytes of its own.
                pos += (ascii || dif || text_width_state.utf8) ? n : w;
                if (!(ascii || dif || text_width_state.utf8)) {
                    // A value shorter than its width was filled; make sure the line holds it all.
                    for (std::size_t k = n; k < w; ++k) row[pos - w + k] = ' ';
                    row[pos] = '\0';
                }
            }
        }
        if (i + 1 < count && pos >= 1 && pos < static_cast<std::size_t>(kLineMax) && !dif) {
            row[pos] = sep;
            row[pos + 1] = '\0';
            ++pos;
        }
    }
}

void qfmtbrk() {
    char* row = output_texts.qrowtxt;
    row[0] = '\0';
    const BreakCalc* brk = output_texts.qcurbrk;
    // Cleared before the early return, so that a break without a calculation does not leave the
    // previous row's record behind.
    output_texts.qcsvrec.clear();
    if (brk == nullptr || brk->func == 0) return;
    if (output_state.qdev == kDevCsv) {
        csv_break(brk);
        return;
    }
    const bool ascii = output_state.qdev == kDevAscii;
    const bool dif = output_state.qdev == kDevDif;
    const char sep = ascii ? ',' : output_state.qcolsep;
    std::size_t pos = 0;
    const int32_t count = qquery.qcol_count;
    char text[kLineSize];
    for (int32_t i = 0; i < count; ++i) {
        const SelectColumn& col = qcatalog.qcol_list[i];
        const std::size_t w = col.format.width > 0 ? static_cast<std::size_t>(col.format.width) : 0;
        if (pos + w < static_cast<std::size_t>(kLineMax) + 1) {
            BreakValue* value = nullptr;
            for (BreakValue* v = brk->calcs; v != nullptr && value == nullptr; v = v->next)
                if (v->column == i) value = v;
            if (value != nullptr) {
                // The count's format is set on a copy here too, as in csv_break.
                DisplayFormat format = col.format;
                if (brk->func == kCalcCount) {
                    // A count is a whole number whatever the column holds.
                    format.type = kFmtLong;
                    format.justification = kJustRight;
                }
                (void)qfmtval(text, sizeof text, &format, &value->value);
                const std::size_t n = place(row, pos, text);
                pos += (ascii || dif || text_width_state.utf8) ? n : w;
                if (!(ascii || dif || text_width_state.utf8)) {
                    for (std::size_t k = n; k < w; ++k) row[pos - w + k] = ' ';
                    row[pos] = '\0';
                }
            } else if (!(ascii || dif)) {
                // Page devices keep the column's place with blanks. ASCII and DIF write nothing
                // for a column without a calculated value.
                std::memset(row + pos, ' ', w);
                pos += w;
                row[pos] = '\0';
            }
        }
        if (i + 1 < count && pos >= 1 && pos < static_cast<std::size_t>(kLineMax) && !dif) {
            row[pos++] = sep;
            row[pos] = '\0';
        }
    }
    if (pos < static_cast<std::size_t>(kLineMax)) {
        row[pos++] = sep;
        row[pos] = '\0';
    }
    if (brk->label != nullptr) {
        // A label is written whole or not at all; place would otherwise cut it at the end of the
        // line.
        if (pos + std::strlen(brk->label) <= static_cast<std::size_t>(kLineMax))
            pos += place(row, pos, brk->label);
    } else if (pos + kBreakNameWidth <= static_cast<std::size_t>(kLineMax)) {
        // An unknown calculation is shown as five blanks, where the CSV record has an empty field.
        const char* name = "     ";
        switch (brk->func) {
            case kCalcCount:
                name = "COUNT";
                break;
            case kCalcMax:
                name = "MAX";
                break;
            case kCalcAvg:
                name = "AVG";
                break;
            case kCalcMin:
                name = "MIN";
                break;
            case kCalcSum:
                name = "SUM";
                break;
            default:
                break;
        }
        pos += place(row, pos, name);
    }
}

extern "C" int q_hdrline(int32_t n, char* out, size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    // Serves only output set to none; on other devices the call is refused, with out already
    // emptied.
    if (output_state.qdev != kDevNone) return q_status = kErrOutputSpec;
    const OutputTexts& t = output_texts;
    // Lines count from 1: the page header lines first, then the column headings as line qhdrlines
    // + 1. A caller can ask for rising n until kNoMoreRows comes back.
    if (n < 1 || n > t.qhdrlines + 1) return q_status = kNoMoreRows;
    if (n == 1) ++row_format_state.hdr_page;
    char line[kLineSize];
    std::size_t len = 0;
    if (n == t.qhdrlines + 1) {
        qsetline(line, t.qhdrtxt);
        len = std::strlen(line);
    } else if (t.qhdrlines > 1 && t.qpagehdr != nullptr) {
        // Only the first of several header lines holds the page marker, so the others are passed
        // with kNoPageMarker.
        len = qpageline(line, sizeof line, t.qpagehdr[n - 1], n == 1 ? t.qpagmark : kNoPageMarker,
                        row_format_state.hdr_page);
    } else {
        len = qpageline(line, sizeof line, t.qpagtxt, t.qpagmark, row_format_state.hdr_page);
    }
    // The line break and the end go behind the text, so len must leave two bytes of line free.
    line[len] = '\n';
    line[len + 1] = '\0';
    if (out != nullptr && size > 0) {
        std::size_t m = len + 1;
        // When out is too small the text is cut from the right, so the line break is the first
        // thing lost.
        if (m > size - 1) m = size - 1;
        std::memcpy(out, line, m);
        out[m] = '\0';
    }
    return q_status = 0;
}
