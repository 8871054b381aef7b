/*
 * Fills, justifies, overlays, case-shifts and measures text for the output code. The first group
 * of functions takes a position to be a byte. The text_ functions look at text_width_state.utf8
 * and either count bytes too or walk the text one character at a time, mostly through text_cell,
 * which decodes a character and gives its bytes and columns. text_width_from_locale sets that flag
 * and makes the locale for the C library's character functions, so it has to run before any text
 * that is to be counted by columns; until then bytes are counted.
 */
#include "output/text_utils.h"

#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "base/display_format.h"

namespace {

int clamp_width(int n) {
    return n < 0 ? 0 : n;
}

// Writes lead blanks (0 <= lead <= n), then the len characters of s while the position is below
// n; terminates. s may be d itself: the text is moved before the blanks are written.
char* place_text(char* d, const char* s, int len, int n, int lead) {
    // The text gets only the room after the blanks. For "ab" with n 5 and lead 3 both characters
    // go in; for "abcdef" with n 4 and lead 0 the first four do.
    int count = len < n - lead ? len : n - lead;
    std::memmove(d + lead, s, static_cast<std::size_t>(count));
    std::memset(d, ' ', static_cast<std::size_t>(lead));
    d[lead + count] = '\0';
    return d;
}

}  // namespace

char* padtext(char* s, char ch, int n) {
    n = clamp_width(n);
    // strnlen looks at no more than n bytes. For a longer text len equals n, the loop adds
    // nothing, and the terminator below makes the cut.
    int len = static_cast<int>(::strnlen(s, static_cast<std::size_t>(n)));
    for (; len < n; ++len) s[len] = ch;
    s[n] = '\0';
    return s;
}

char* ljtext(char* d, const char* s, int n) {
    n = clamp_width(n);
    int pos = 0;
    for (; pos < n && s[pos] != '\0'; ++pos) d[pos] = s[pos];
    for (; pos < n; ++pos) d[pos] = '\0';
    d[n] = '\0';
    return d;
}

char* rjtext(char* d, const char* s, int n) {
    n = clamp_width(n);
    int len = static_cast<int>(std::strlen(s));
    int lead = n - len;
    return place_text(d, s, len, n, lead < 0 ? 0 : lead);
}

char* ctrtext(char* d, const char* s, int n) {
    n = clamp_width(n);
    int len = static_cast<int>(std::strlen(s));
    // An odd blank falls to the right: 4 characters in 7 positions get (7 - 4) / 2 = 1 blank
    // before them. A text longer than n can give a negative lead, which the call below turns into
    // 0.
    int lead = (n - len) / 2;
    return place_text(d, s, len, n, lead < 0 ? 0 : lead);
}

char* mrgtext(char* a, const char* b) {
    // The walk ends with the shorter text, so a keeps its length and any part of b beyond it is
    // dropped.
    for (std::size_t i = 0; a[i] != '\0' && b[i] != '\0'; ++i) {
        if (a[i] == ' ') a[i] = b[i];
    }
    return a;
}

char* upshift(char* s) {
    if (s == nullptr) return s;
    for (char* c = s; *c != '\0'; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        // Bytes from 128 up are left alone in any locale, so the bytes of a multi-byte character
        // are not changed one by one.
        if (u < 128 && std::islower(u)) *c = static_cast<char>(std::toupper(u));
    }
    return s;
}

char* downshift(char* s) {
    if (s == nullptr) return s;
    for (char* c = s; *c != '\0'; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 128 && std::isupper(u)) *c = static_cast<char>(std::tolower(u));
    }
    return s;
}

// --- Display width ---

TextWidthState text_width_state;

namespace {

// The UTF-8 character set of the user's locale for wcwidth and the case maps; made once.
locale_t utf8_locale = nullptr;

// Compares in lower case and accepts both spellings, so "en_US.UTF-8" and "en_US.utf8" both match.
bool names_utf8(const char* name) {
    std::string lower;
    for (const char* c = name; *c != '\0'; ++c)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool is_set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// Runs the C library's character functions in the UTF-8 locale while it lives.
class InUtf8Locale {
  public:
    // uselocale switches the calling thread only and returns the locale that was in force. A null
    // previous_ means that nothing was switched, and the destructor then restores nothing.
    InUtf8Locale() : previous_(utf8_locale != nullptr ? uselocale(utf8_locale) : nullptr) {}
    ~InUtf8Locale() {
        if (previous_ != nullptr) (void)uselocale(previous_);
    }
    // A copy would restore the previous locale a second time, possibly in the middle of another
    // object's life.
    InUtf8Locale(const InUtf8Locale&) = delete;
    InUtf8Locale& operator=(const InUtf8Locale&) = delete;

  private:
    locale_t previous_;
};

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the valid UTF-8 character at s (n bytes); 0 when the bytes are not one.
std::size_t decode(const unsigned char* s, std::size_t n, char32_t* code) {
    const unsigned char c = s[0];
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are not accepted as first bytes: they could only begin two-byte forms of
    // characters below 0x80, which have a one-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        value = c & 0x0F;
        // After E0 a second byte below A0 would encode a value under 0x800, which belongs in two
        // bytes. The limit for F0 below excludes overlong forms in the same way, and the one for
        // F4 ends the range at 0x10FFFF.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        value = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Has to come before s[1] is read, since a character may be cut off at the end of the text.
    if (n < length) return 0;
    if (s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(s[i])) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x02, becomes 0x82 and then
        // 0x20AC.
        value = (value << 6) | (s[i] & 0x3F);
    }
    *code = value;
    return length;
}

// Writes one to four bytes without a terminator and returns their number; out must have room for
// four. The code is not checked for validity.
std::size_t encode(char32_t code, char* out) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

// The largest limit' <= limit (< n) at which s (n bytes) can be cut without splitting a
// character: a cut never falls before a continuation byte of a character it keeps.
std::size_t boundary(const char* s, std::size_t n, std::size_t limit) {
    if (limit >= n) return n;
    std::size_t back = 0;
    // Three steps are enough, as a character has at most three continuation bytes. For "a"
    // followed by E2 82 AC and a limit of 3, the cut moves from AC over 82 to E2 and ends at 1,
    // keeping only "a".
    while (limit > 0 && back < 3 && continuation(static_cast<unsigned char>(s[limit]))) {
        --limit;
        ++back;
    }
    return limit;
}

int code_width(char32_t code) {
    if (code < 0x300) return 1;  // Latin letters and signs; controls count one as bytes do
    InUtf8Locale in_utf8;
    const int width = ::wcwidth(static_cast<wchar_t>(code));
    // wcwidth gives -1 for a character that cannot be printed. It counts as one column, so that
    // sums of widths never go down.
    return width < 0 ? 1 : width;
}

// Maps the letters of s to the other case in place (see text_upshift).
char* map_case(char* s, bool upper) {
    if (s == nullptr) return s;
    InUtf8Locale in_utf8;
    const std::size_t n = std::strlen(s);
    for (std::size_t i = 0; i < n;) {
        const auto* u = reinterpret_cast<const unsigned char*>(s + i);
        if (u[0] < 0x80) {
            if (upper && std::islower(u[0])) s[i] = static_cast<char>(std::toupper(u[0]));
            if (!upper && std::isupper(u[0])) s[i] = static_cast<char>(std::tolower(u[0]));
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = decode(u, n - i, &code);
        if (length == 0) {
            ++i;  // a byte that is no character stays as it is
            continue;
        }
        const auto wide = static_cast<wint_t>(code);
        const auto mapped =
            static_cast<char32_t>(upper ? std::towupper(wide) : std::towlower(wide));
        char bytes[4];
        if (mapped != code && encode(mapped, bytes) == length) std::memcpy(s + i, bytes, length);
        i += length;
    }
    return s;
}

}  // namespace

std::size_t text_boundary(const char* s, std::size_t n, std::size_t limit) {
    return text_width_state.utf8 ? boundary(s, n, limit) : (limit < n ? limit : n);
}

std::size_t text_column_offset(const char* s, std::size_t n, int column) {
    if (!text_width_state.utf8)
        return column < 0 ? 0 : (static_cast<std::size_t>(column) < n ? column : n);
    std::size_t i = 0;
    int total = 0;
    // Stops once the column is reached or passed. A wide character that straddles it lies before
    // the offset: with a two-column character first, column 1 gives the offset behind it, whereas
    // text_cut would leave it out.
    while (i < n && total < column) {
        int width = 0;
        i += text_cell(s + i, n - i, &width);
        total += width;
    }
    return i;
}

void text_cut_columns(char* s, int columns) {
    const std::size_t n = std::strlen(s);
    s[text_cut(s, n, columns, nullptr)] = '\0';
}

bool text_width_from_locale(const char* lc_all, const char* lc_ctype, const char* lang) {
    // The first value that is set decides alone: LC_ALL "C" gives counting by bytes even when LANG
    // names UTF-8.
    const char* name = is_set(lc_all) ? lc_all : is_set(lc_ctype) ? lc_ctype : lang;
    text_width_state.utf8 = is_set(name) && names_utf8(name);
    if (text_width_state.utf8 && utf8_locale == nullptr) {
        // The locale is kept for later calls, also when they name another one. If the named locale
        // cannot be made, C.UTF-8 is tried. If that fails too, the flag stays set and the
        // character functions run in the thread's current locale.
        utf8_locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
        if (utf8_locale == nullptr)
            utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    }
    return text_width_state.utf8;
}

bool text_width_from_environment() {
    return text_width_from_locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                  std::getenv("LANG"));
}

void reset_text_width() {
    // Only the flag goes back; utf8_locale stays for the next time counting by columns is chosen.
    text_width_state = TextWidthState{};
}

// The result is at least 1, also for a byte that begins no valid character, so loops that step by
// it always advance.
std::size_t text_cell(const char* s, std::size_t n, int* columns) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    if (!text_width_state.utf8 || u[0] < 0x80) {
        *columns = 1;
        return 1;
    }
    char32_t code = 0;
    const std::size_t length = decode(u, n, &code);
    if (length == 0) {
        *columns = 1;
        return 1;
    }
    *columns = code_width(code);
    return length;
}

int text_columns(const char* s, std::size_t n) {
    if (!text_width_state.utf8) return static_cast<int>(n);
    int total = 0;
    for (std::size_t i = 0; i < n;) {
        int columns = 0;
        i += text_cell(s + i, n - i, &columns);
        total += columns;
    }
    return total;
}

std::size_t text_cut(const char* s, std::size_t n, int columns, int* used) {
    if (columns < 0) columns = 0;
    if (!text_width_state.utf8) {
        const std::size_t bytes = n < static_cast<std::size_t>(columns) ? n : columns;
        if (used != nullptr) *used = static_cast<int>(bytes);
        return bytes;
    }
    std::size_t i = 0;
    int total = 0;
    while (i < n) {
        int width = 0;
        const std::size_t length = text_cell(s + i, n - i, &width);
        // A character that would pass the limit ends the cut, even if a column stays free: two
        // wide characters in 3 columns give one character and 2 used. A mark of width 0 still
        // passes this test when the columns are full.
        if (total + width > columns) break;
        total += width;
        i += length;
    }
    if (used != nullptr) *used = total;
    return i;
}

std::size_t text_fit(char* d, std::size_t size, const char* s, int columns, char justification) {
    if (size == 0) return 0;
    if (columns < 0) columns = 0;
    // An unknown justification takes no text at all, and the field comes out as blanks.
    const bool known = justification == kJustLeft || justification == kJustRight ||
                       justification == kJustCentre || justification == ' ' || justification == 0;
    int used = 0;
    std::size_t bytes = known ? text_cut(s, std::strlen(s), columns, &used) : 0;
    // With 10 columns and 7 used, centring splits the 3 spare ones into 1 before and 2 after the
    // text.
    const int spare = columns - used;
    int lead = 0;
    if (justification == kJustRight) lead = spare;
    if (justification == kJustCentre) lead = spare / 2;
    std::size_t pos = 0;
    auto blanks = [&](int count) {
        // Leaves one byte of d for the terminator.
        for (int k = 0; k < count && pos + 1 < size; ++k) d[pos++] = ' ';
    };
    blanks(lead);
    // The columns may fit while the bytes do not, as a character can take more bytes than columns.
    // The loop above keeps pos at size - 1 or below, so the difference cannot wrap.
    if (bytes > size - 1 - pos) bytes = boundary(s, bytes, size - 1 - pos);
    // The leading blanks are already written, so s may start at d only when there are none.
    std::memmove(d + pos, s, bytes);
    pos += bytes;
    blanks(spare - lead);
    d[pos] = '\0';
    return pos;
}

char* text_merge(char* a, std::size_t size, const char* b) {
    if (!text_width_state.utf8) return mrgtext(a, b);
    // Walk both texts column by column; a character of b replaces the run of blanks of a under
    // it (as many blanks as it is wide).
    std::string merged;
    const std::size_t na = std::strlen(a);
    const std::size_t nb = std::strlen(b);
    std::size_t ia = 0;
    std::size_t ib = 0;
    int column_a = 0;
    int column_b = 0;
    while (ia < na) {
        int wa = 0;
        const std::size_t la = text_cell(a + ia, na - ia, &wa);
        // Skip b's characters that lie before this column of a, and marks of width 0 whose
        // character was not taken.
        for (;;) {
            if (ib >= nb) break;
            int wb = 0;
            const std::size_t lb = text_cell(b + ib, nb - ib, &wb);
            // A character of b is a candidate only from the current column of a onwards. column_b
            // can be ahead of column_a after a wide character was skipped; a is then copied until
            // the two meet.
            if (column_b >= column_a && wb > 0) break;
            ib += lb;
            column_b += wb;
        }
        if (ib < nb && column_b == column_a && a[ia] == ' ') {
            int wb = 0;
            const std::size_t lb = text_cell(b + ib, nb - ib, &wb);
            // The blanks of a the character needs.
            std::size_t ja = ia;
            int blanks = 0;
            // A wide character needs two blanks in a row. With "x y" in a and a wide character at
            // column 1 of b, only one is found: the blank of a is kept, and the next round skips
            // the character because its column has passed.
            while (blanks < wb && ja < na && a[ja] == ' ') {
                ++ja;
                ++blanks;
            }
            if (wb > 0 && blanks == wb) {
                merged.append(b + ib, lb);
                ib += lb;
                column_b += wb;
                // The marks of width 0 that belong to it come along.
                for (int wm = 0; ib < nb;) {
                    const std::size_t lm = text_cell(b + ib, nb - ib, &wm);
                    if (wm != 0) break;
                    merged.append(b + ib, lm);
                    ib += lm;
                }
                ia = ja;
                column_a += wb;
                continue;
            }
        }
        merged.append(a + ia, la);
        ia += la;
        column_a += wa;
    }
    // Characters taken from b can need more bytes than the blanks they replace, so the result may
    // outgrow a. size must be at least 1.
    if (merged.size() > size - 1) merged.resize(boundary(merged.data(), merged.size(), size - 1));
    std::memcpy(a, merged.c_str(), merged.size() + 1);
    return a;
}

char* text_upshift(char* s) {
    return text_width_state.utf8 ? map_case(s, true) : upshift(s);
}

char* text_downshift(char* s) {
    return text_width_state.utf8 ? map_case(s, false) : downshift(s);
}

std::size_t text_length(const char* s) {
    const std::size_t n = std::strlen(s);
    if (!text_width_state.utf8) return n;
    std::size_t count = 0;
    // Counts steps of text_cell and ignores the widths: a wide character and a combining mark each
    // count one.
    for (std::size_t i = 0; i < n; ++count) {
        int columns = 0;
        i += text_cell(s + i, n - i, &columns);
    }
    return count;
}
