// The query-language lexer; see lexer.h.
#include "lang/lexer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "lang/keywords.h"
#include "lang/macros.h"
#include "output/dates.h"
#include "output/output_state.h"

QqValue qqlval;
LexerState qlexer;

namespace {

constexpr int kTokenEndOfInput = -1;  // returned when the input ends early
constexpr uint64_t kSlotMask = (uint64_t{1} << 56) - 1;
constexpr int64_t kMaxDbaFile = 255;
constexpr int kMaxTime = 2400;

bool is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_word_char(int c) {
    return is_letter(c) || is_digit(c) || c == '_';
}
bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
char upper(int c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

QqInput& top() {
    return qlexer.qt[qlexer.ql];
}

// Character `ahead` places after the read position of the current level (0 past its end).
int peek(int ahead = 0) {
    const QqInput& in = top();
    const char* text = in.text.c_str() + in.pos;
    for (int i = 0; i < ahead; ++i) {
        if (text[i] == '\0') return 0;
    }
    return static_cast<unsigned char>(text[ahead]);
}

// The text at the read position of the current level.
const char* here() {
    return top().text.c_str() + top().pos;
}

void advance(int count = 1) {
    top().pos += count;
}

// Statement offset of the character at the read position: on level 0 the offset itself, above
// it the offset of the name or marker that the level's text stands for.
int32_t current_position() {
    return qlexer.ql == 0 ? top().pos : top().origin;
}

// Ends the input for the rest of the statement. After an expansion past the length limit the
// last token is one no statement accepts, so that what was read before it is never taken for a
// whole statement.
int end_input() {
    qlexer.qend = 1;
    return qlexer.expansion_too_long != 0 ? TK_BADLIT : kTokenEndOfInput;
}

// Pushes a text as the next input level in place of the replaced characters (a macro name or a
// RUN marker). False when the stack is full or the statement has pushed too many texts (after
// the message), or when the statement with the text in place would pass kExpandedTextLimit
// characters (qparse reports that); the input has then ended.
bool push_text(const char* text, int32_t origin, std::size_t replaced) {
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    qlexer.expanded_length += static_cast<int64_t>(length) - static_cast<int64_t>(replaced);
    // A statement handed over longer than a statement (a calling program's) may keep its length.
    if (qlexer.expanded_length > std::max(kExpandedTextLimit, qlexer.statement_length)) {
        qlexer.expansion_too_long = 1;
        qlexer.expansion_pos = origin;
        return false;
    }
    if (qlexer.ql + 1 >= kInputLevels) {
        std::fputs(kMacroNestMessage, stdout);
        std::fputc('\n', stdout);
        return false;
    }
    if (++qlexer.expansions > kMaxExpansions) {
        std::fputs(kTooManyExpansionsMessage, stdout);
        std::fputc('\n', stdout);
        return false;
    }
    ++qlexer.ql;
    QqInput& in = top();
    in.text.assign(text != nullptr ? text : "");
    in.used = true;
    in.pos = 0;
    in.origin = origin;
    return true;
}

// Text of RUN argument n (1-based), or null when there is none.
const char* run_argument(int64_t n) {
    const RunArguments& args = qlexer.run_args;
    if (args.text == nullptr || n < 1 || n > args.count) return nullptr;
    const char* text = args.text[n - 1];
    return text != nullptr ? text : "";
}

// --- expression-text capture ------------------------------------------------------------

// Starts capturing a token: remembers where it begins and separates two adjacent word-like
// tokens with a blank.
void capture_begin(bool wordish, std::size_t length_hint) {
    qlexer.xprev = qlexer.xpos;
    if (wordish && qlexer.xword != 0 && qlexer.xpos > 0 &&
        static_cast<std::size_t>(qlexer.xpos) + 1 + length_hint < kExprTextSize) {
        putxch(' ');
    }
    qlexer.xword = wordish ? 1 : 0;
}

void capture_text(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) putxch(static_cast<unsigned char>(text[i]));
}

// --- token classes ------------------------------------------------------------------------

int lex_word() {
    const char* start = here();
    std::size_t length = 0;
    while (is_word_char(static_cast<unsigned char>(start[length]))) ++length;

    std::memset(qqlval.name, 0, sizeof qqlval.name);
    const std::size_t kept = length < kNameLength ? length : kNameLength;
    for (std::size_t i = 0; i < kept; ++i)
        qqlval.name[i] = upper(static_cast<unsigned char>(start[i]));

    int token;
    if (length <= kNameLength) {
        token = qlookup(qqlval.name);
    } else {
        token = TK_NAME;  // no keyword or function is this long
    }
    // After DEFINE, HELP and SHOW MACRO the name means the macro itself.
    const bool names_macro =
        qlexer.qlast == TK_DEFINE || qlexer.qlast == TK_HELP || qlexer.qlast == TK_MACRO;
    if (token == TK_NAME && !names_macro) {
        // A macro name is replaced by the macro's text.
        std::string word(start, length);
        for (char& c : word) c = upper(static_cast<unsigned char>(c));
        const char* definition = nullptr;
        if (q_getmacro(word.data(), &definition, nullptr) == 1) {
            advance(static_cast<int>(length));
            return push_text(definition, qqlval.pos, length) ? 0 : end_input();
        }
    }
    if (token == TK_NAME && length > kNameLength) token = TK_BADLIT;  // longer than any name
    advance(static_cast<int>(length));
    if (qlexer.qbldexpr != 0) {
        // The word goes in whole or not at all.
        const std::size_t blank = qlexer.xword != 0 && qlexer.xpos > 0 ? 1 : 0;
        qlexer.xprev = qlexer.xpos;
        if (static_cast<std::size_t>(qlexer.xpos) + blank + length < kExprTextSize) {
            if (blank != 0) putxch(' ');
            for (std::size_t i = 0; i < length; ++i)
                putxch(upper(static_cast<unsigned char>(start[i])));
        }
        qlexer.xword = 1;
    }
    return token;
}

int lex_number() {
    const char* start = here();
    std::size_t length = 0;
    bool point = false;
    for (;;) {
        const int c = static_cast<unsigned char>(start[length]);
        if (is_digit(c)) {
            ++length;
        } else if (c == '.' && !point) {
            point = true;
            ++length;
        } else {
            break;
        }
    }
    advance(static_cast<int>(length));
    if (qlexer.qbldexpr != 0) {
        capture_begin(true, length);
        capture_text(start, length);
    }
    const std::string text(start, length);
    if (point) {
        errno = 0;
        qqlval.fval = std::strtod(text.c_str(), nullptr);
        // Too large for a double (underflow to a tiny value or zero is accepted).
        if (errno == ERANGE && (qqlval.fval == HUGE_VAL || qqlval.fval == -HUGE_VAL))
            return TK_BADLIT;
        return TK_FLOATLIT;
    }
    int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return TK_BADLIT;  // no 64-bit integer holds it
        value = value * 10 + digit;
    }
    qqlval.lval = value;
    if (value >= kIntLitMin && value <= kIntLitMax) {
        qqlval.ival = static_cast<int32_t>(value);
        return TK_INTLIT;
    }
    return TK_LONGLIT;
}

// Reads the digits after a '%' at `text`; returns how many there are and the number (capped so
// that it cannot overflow; any number above the argument limit names no argument).
std::size_t read_marker(const char* text, int64_t* n) {
    std::size_t digits = 0;
    int64_t value = 0;
    while (is_digit(static_cast<unsigned char>(text[digits]))) {
        if (value < 1000000) value = value * 10 + (text[digits] - '0');
        ++digits;
    }
    *n = value;
    return digits;
}

int lex_string() {
    const char* start = here();
    const char quote = start[0];
    std::string value;
    std::size_t i = 1;
    bool closed = false;
    auto keep = [&value](const char* text, std::size_t length) {
        const std::size_t room = kStringLength - value.size();
        value.append(text, length < room ? length : room);
    };
    while (start[i] != '\0') {
        const char c = start[i];
        if (c == quote) {
            closed = true;
            ++i;
            break;
        }
        if (c == '%' && is_digit(static_cast<unsigned char>(start[i + 1]))) {
            int64_t n = 0;
            const std::size_t digits = read_marker(start + i + 1, &n);
            if (const char* arg = run_argument(n); arg != nullptr) {
                keep(arg, std::strlen(arg));
            } else {
                keep(start + i, digits + 1);
            }
            i += digits + 1;
            continue;
        }
        keep(&c, 1);
        ++i;
    }
    advance(static_cast<int>(i));
    if (qlexer.qbldexpr != 0) {
        capture_begin(true, value.size() + 2);
        putxch(static_cast<unsigned char>(quote));
        capture_text(value.data(), value.size());
        if (closed) putxch(static_cast<unsigned char>(quote));
    }
    if (!closed) return TK_BADLIT;  // the text ended inside the string
    qqlval.sval = static_cast<char*>(q_alloc(value.size() + 1));
    if (qqlval.sval != nullptr) std::memcpy(qqlval.sval, value.c_str(), value.size() + 1);
    return TK_STRING;
}

// Parses a run of decimal digits [p, end) into *out; false when empty, not all digits, or
// above `limit`.
bool parse_unsigned(const char* p, const char* end, uint64_t limit, uint64_t* out) {
    if (p == end) return false;
    uint64_t value = 0;
    for (; p < end; ++p) {
        if (!is_digit(static_cast<unsigned char>(*p))) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > limit) return false;
    }
    *out = value;
    return true;
}

// Classifies the text of an @ literal (brackets removed).
int classify_special(const std::string& text, bool bracketed) {
    const char sep = output_state.qdatesep;
    std::size_t separators = 0;
    if (sep != '\0') {
        for (const char c : text) separators += c == sep ? 1 : 0;
    }
    if (separators >= 2) {
        int64_t value = 0;
        if (qidate(text.c_str(), &value) != 1) return TK_BADLIT;
        qqlval.lval = value;
        return TK_LONGLIT;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        return TK_BADLIT;
    }
    const char* begin = text.data();
    const char* mid = begin + colon;
    const char* end = begin + text.size();
    uint64_t left = 0, right = 0;
    if (!parse_unsigned(begin, mid, kSlotMask, &left) ||
        !parse_unsigned(mid + 1, end, kSlotMask, &right)) {
        return TK_BADLIT;
    }
    // Unbracketed, a clock time h:mm or hh:mm (two minute digits, at most 24:00) is a time;
    // [file:slot], and any other pair such as 0:1 or 3:1000, an address.
    const std::size_t hour_digits = colon;
    const std::size_t minute_digits = text.size() - colon - 1;
    if (!bracketed && hour_digits <= 2 && minute_digits == 2 && right <= 59 &&
        left * 100 + right <= kMaxTime) {
        qqlval.ival = static_cast<int32_t>(left * 100 + right);
        qqlval.lval = qqlval.ival;
        return TK_INTLIT;
    }
    if (left > static_cast<uint64_t>(kMaxDbaFile)) return TK_BADLIT;
    qqlval.dbaval = (left << 56) | right;
    return TK_DBALIT;
}

int lex_special() {
    const char* start = here();  // at '@'
    const char sep = output_state.qdatesep;
    std::size_t i = 1;
    std::string text;
    bool bracketed = false;
    bool closed = true;
    if (start[1] == '[') {
        // Bracketed form: everything up to the closing bracket.
        bracketed = true;
        closed = false;
        i = 2;
        while (start[i] != '\0') {
            if (start[i] == ']') {
                closed = true;
                ++i;
                break;
            }
            if (start[i] != '[') text.push_back(start[i]);
            ++i;
        }
    } else {
        for (;;) {
            const int c = static_cast<unsigned char>(start[i]);
            if (c == '\0') break;
            if (!is_word_char(c) && c != ':' &&
                (c != static_cast<unsigned char>(sep) || is_blank(c))) {
                break;
            }
            text.push_back(static_cast<char>(c));
            ++i;
        }
    }
    advance(static_cast<int>(i));
    if (qlexer.qbldexpr != 0) {
        capture_begin(true, i);
        capture_text(start, i);
    }
    // Blanks just inside the brackets do not count.
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (!closed || text.empty() || text.size() > kSpecialLength) return TK_BADLIT;
    return classify_special(text, bracketed);
}

// Operators and punctuation. Returns the token and the number of characters it takes.
int lex_operator(int c, int* length) {
    const int next = peek(1);
    *length = 1;
    switch (c) {
        case '=':
            if (next == '=') *length = 2;
            return TK_EQ;
        case '!':
            if (next == '=') {
                *length = 2;
                return TK_NE;
            }
            return TK_NOT;
        case '<':
            if (next == '=') {
                *length = 2;
                return TK_LE;
            }
            if (next == '>') {
                *length = 2;
                return TK_NE;
            }
            return TK_LT;
        case '>':
            if (next == '=') {
                *length = 2;
                return TK_GE;
            }
            return TK_GT;
        case '&':
            if (next == '&') *length = 2;
            return TK_AND;
        case '|':
            if (next == '|') *length = 2;
            return TK_OR;
        case '#':
            return TK_XOR;
        case '?':
            return TK_LIKE;
        case ':':
            return TK_THRU;
        case '-':
            if (next == '>') {
                *length = 2;
                return TK_TO;
            }
            return '-';
        default:
            // + * / , ( ) [ ] ^ . % and every other character stand for themselves.
            return c;
    }
}

}  // namespace

void qlexinit(const char* statement) {
    const RunArguments args = qlexer.run_args;
    qlexer = LexerState{};
    qlexer.run_args = args;
    qlexer.qt[0].text.assign(statement != nullptr ? statement : "");
    qlexer.qt[0].used = true;
    qlexer.expanded_length = static_cast<int64_t>(qlexer.qt[0].text.size());
    qlexer.statement_length = qlexer.expanded_length;
}

RunArguments qsetrunargs(RunArguments args) {
    const RunArguments previous = qlexer.run_args;
    if (args.text == nullptr || args.count < 0) args.count = 0;
    if (args.count > kMaxRunArguments) args.count = kMaxRunArguments;
    qlexer.run_args = args;
    return previous;
}

void putxch(int c) {
    if (c == '\0') return;
    if (qlexer.xpos < 0) qlexer.xpos = 0;
    if (static_cast<std::size_t>(qlexer.xpos) >= kExprTextSize - 1) return;
    qlexer.exprstr[qlexer.xpos++] = static_cast<char>(c);
    qlexer.exprstr[qlexer.xpos] = '\0';
    if (c == '(') ++qlexer.pcnt;
    if (c == ')') --qlexer.pcnt;
}

char* qgetexpr() {
    const std::size_t length = static_cast<std::size_t>(qlexer.xpos < 0 ? 0 : qlexer.xpos);
    char* copy = static_cast<char*>(q_alloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, qlexer.exprstr, length);
        copy[length] = '\0';
    }
    qlexer.xpos = 0;
    qlexer.xprev = 0;
    qlexer.xword = 0;
    qlexer.exprstr[0] = '\0';
    return copy;
}

void qclrexpr() {
    qlexer.xpos = 0;
    qlexer.xprev = 0;
    qlexer.xword = 0;
    qlexer.pcnt = 0;
    qlexer.exprstr[0] = '\0';
}

void qunputx() {
    if (qlexer.xprev < 0 || qlexer.xprev >= qlexer.xpos) return;
    // Undo the parenthesis count of the removed characters.
    for (int32_t i = qlexer.xprev; i < qlexer.xpos; ++i) {
        if (qlexer.exprstr[i] == '(') --qlexer.pcnt;
        if (qlexer.exprstr[i] == ')') ++qlexer.pcnt;
    }
    qlexer.xpos = qlexer.xprev;
    qlexer.exprstr[qlexer.xpos] = '\0';
    qlexer.xword = 0;
}

namespace {

int next_token() {
    for (;;) {
        qqlval = QqValue{};
        if (qlexer.qend != 0) return 0;

        // Skip white space, leaving finished input texts.
        for (;;) {
            const int c = peek();
            if (c == 0 && qlexer.ql > 0) {
                QqInput& in = top();
                in.text.clear();
                in.used = false;
                in.pos = 0;
                in.origin = 0;
                --qlexer.ql;
                continue;
            }
            if (c != 0 && is_blank(c)) {
                advance();
                continue;
            }
            break;
        }

        qqlval.pos = current_position();
        const int c = peek();
        if (c == 0 || c == ';') {
            if (c == ';') advance();
            qlexer.qend = 1;
            return TK_EOS;
        }
        if (is_letter(c)) {
            const int token = lex_word();
            if (token == 0) continue;  // a macro's text was pushed
            return token;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return lex_number();
        if (c == '"' || c == '\'') return lex_string();
        if (c == '@') return lex_special();
        if (c == '%' && is_digit(peek(1))) {
            int64_t n = 0;
            const std::size_t digits = read_marker(here() + 1, &n);
            advance(static_cast<int>(digits + 1));
            const char* arg = run_argument(n);
            if (arg == nullptr) return end_input();  // no such argument ends the statement here
            if (!push_text(arg, qqlval.pos, digits + 1)) return end_input();
            continue;
        }
        int length = 1;
        const int token = lex_operator(c, &length);
        if (qlexer.qbldexpr != 0) {
            capture_begin(false, static_cast<std::size_t>(length));
            for (int i = 0; i < length; ++i) putxch(peek(i));
        }
        advance(length);
        return token;
    }
}

}  // namespace

int qqlex() {
    // Until a token's text is captured, the token read has contributed nothing to the buffer:
    // ";", the end of the text, an early end and every token read while capture is off leave
    // qunputx nothing to take back.
    qlexer.xprev = qlexer.xpos;
    const int token = next_token();
    qlexer.qlast = token;
    return token;
}
