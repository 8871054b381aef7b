#include "output/text_utils.h"

#include <cctype>
#include <cstring>

namespace {

int clamp_width(int n) {
    return n < 0 ? 0 : n;
}

// Writes lead blanks (0 <= lead <= n), then the len characters of s while the position is below
// n; terminates. s may be d itself: the text is moved before the blanks are written.
char* place_text(char* d, const char* s, int len, int n, int lead) {
    int count = len < n - lead ? len : n - lead;
    std::memmove(d + lead, s, static_cast<std::size_t>(count));
    std::memset(d, ' ', static_cast<std::size_t>(lead));
    d[lead + count] = '\0';
    return d;
}

}  // namespace

char* padtext(char* s, char ch, int n) {
    n = clamp_width(n);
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
    int lead = (n - len) / 2;
    return place_text(d, s, len, n, lead < 0 ? 0 : lead);
}

char* mrgtext(char* a, const char* b) {
    for (std::size_t i = 0; a[i] != '\0' && b[i] != '\0'; ++i) {
        if (a[i] == ' ') a[i] = b[i];
    }
    return a;
}

char* upshift(char* s) {
    if (s == nullptr) return s;
    for (char* c = s; *c != '\0'; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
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
