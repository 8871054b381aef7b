// Keyword table and function table of the query language; see keywords.h.
#include "lang/keywords.h"

#include <cstring>

#include "base/query_status.h"
#include "base/tokens.h"

// Classifies words for the lexer and supplies the letters that identify built-in functions.
// qlookup searches the keywords first, then the functions, and takes what is left as a plain name;
// qfindfcn reads the function table alone, and qkeyword_name goes back from a token to its word.
// Comparison is exact, so words must arrive in upper case. This table must stay in byte order for
// the binary search, and its entries must match kKeywordCount, since an unfilled entry would have
// a null name that strcmp cannot read.
const KeywordEntry keywords[kKeywordCount] = {
    {TK_ALL, "ALL"},
    {TK_AND, "AND"},
    {TK_ARE, "ARE"},
    {TK_AS, "AS"},
    {TK_ASC, "ASC"},
    {TK_ASCENDING, "ASCENDING"},
    {TK_ASCII, "ASCII"},
    {TK_BETWEEN, "BETWEEN"},
    {TK_BREAK, "BREAK"},
    {TK_BY, "BY"},
    {TK_CALCULATE, "CALCULATE"},
    {TK_CENTER, "CENTER"},
    {TK_CHAR, "CHAR"},
    {TK_COLUMN, "COLUMN"},
    {TK_CONTAINS, "CONTAINS"},
    {TK_CREATE, "CREATE"},
    {TK_CSV, "CSV"},
    {TK_CURRENCY, "CURRENCY"},
    {TK_DATE, "DATE"},
    {TK_DB_ADDR, "DB_ADDR"},
    {TK_DECIMAL, "DECIMAL"},
    {TK_DEFINE, "DEFINE"},
    {TK_DESC, "DESC"},
    {TK_DESCENDING, "DESCENDING"},
    {TK_DESCRIBE, "DESCRIBE"},
    {TK_DIF, "DIF"},
    {TK_DISPLAY, "DISPLAY"},
    {TK_DISTINCT, "DISTINCT"},
    {TK_DOUBLE, "DOUBLE"},
    {TK_ECHO, "ECHO"},
    {TK_END, "END"},
    {TK_EQ, "EQ"},
    {TK_FIELD, "FIELD"},
    {TK_FILE, "FILE"},
    {TK_FIXED, "FIXED"},
    {TK_FLOAT, "FLOAT"},
    {TK_FOREIGN, "FOREIGN"},
    {TK_FROM, "FROM"},
    {TK_GE, "GE"},
    {TK_GROUP, "GROUP"},
    {TK_GT, "GT"},
    {TK_HAVING, "HAVING"},
    {TK_HELP, "HELP"},
    {TK_IF, "IF"},
    {TK_IN, "IN"},
    {TK_INSTANCE, "INSTANCE"},
    {TK_INT, "INT"},
    {TK_INTO, "INTO"},
    {TK_IS, "IS"},
    {TK_KEY, "KEY"},
    {TK_LE, "LE"},
    {TK_LEFT, "LEFT"},
    {TK_LENGTH, "LENGTH"},
    {TK_LIKE, "LIKE"},
    {TK_LINK, "LINK"},
    {TK_LOCKCOUNT, "LOCKCOUNT"},
    {TK_LONG, "LONG"},
    {TK_LT, "LT"},
    {TK_MACRO, "MACRO"},
    {TK_MEMBER, "MEMBER"},
    {TK_MONEY, "MONEY"},
    {TK_NE, "NE"},
    {TK_NOT, "NOT"},
    {TK_NULL, "NULL"},
    {TK_NUMERIC, "NUMERIC"},
    {TK_OCCURRENCE, "OCCURRENCE"},
    {TK_OF, "OF"},
    {TK_OFF, "OFF"},
    {TK_ON, "ON"},
    {TK_OR, "OR"},
    {TK_ORDER, "ORDER"},
    {TK_OUTPUT, "OUTPUT"},
    {TK_OWNER, "OWNER"},
    {TK_PAGE, "PAGE"},
    {TK_PATH, "PATH"},
    {TK_PRINTER, "PRINTER"},
    {TK_PROMPT, "PROMPT"},
    {TK_RELATION, "RELATION"},
    {TK_REPORT, "REPORT"},
    {TK_RIGHT, "RIGHT"},
    {TK_RUN, "RUN"},
    {TK_SELECT, "SELECT"},
    {TK_SEPARATOR, "SEPARATOR"},
    {TK_SET, "SET"},
    {TK_SHORT, "SHORT"},
    {TK_SHOW, "SHOW"},
    {TK_SKIP, "SKIP"},
    {TK_SORTED, "SORTED"},
    {TK_SUBSTR, "SUBSTR"},
    {TK_SYSDATE, "SYSDATE"},
    {TK_TERMINAL, "TERMINAL"},
    {TK_THROUGH, "THROUGH"},
    {TK_THRU, "THRU"},
    {TK_TIME, "TIME"},
    {TK_TITLE, "TITLE"},
    {TK_TO, "TO"},
    {TK_TODAY, "TODAY"},
    {TK_TRANSLATE, "TRANSLATE"},
    {TK_UNIQUE, "UNIQUE"},
    {TK_USING, "USING"},
    {TK_VALUES, "VALUES"},
    {TK_VIEW, "VIEW"},
    {TK_WHERE, "WHERE"},
    {TK_WIDTH, "WIDTH"},
    {TK_XOR, "XOR"},
};

// The function letters differ by case: 'M' is MAX and 'm' is MIN, 'L' is STRLEN and 'l' is LOWER.
// The table is scanned from the front, so its order does not affect lookup.
const FunctionEntry fcntab[kFunctionCount] = {
    {"AVG", 'c', 'a'},  {"COUNT", 'c', 'C'}, {"DAY", 'D', 'A'},   {"LOWER", 'z', 'l'},
    {"MAX", 'c', 'M'},  {"MIN", 'c', 'm'},   {"MONTH", 'D', 'o'}, {"STRLEN", 'z', 'L'},
    {"SUM", 'c', 's'},  {"TRIM", 'z', 't'},  {"UPPER", 'z', 'u'}, {"WEEKDAY", 'D', 'w'},
    {"YEAR", 'D', 'y'},
};

namespace {

// Keyword lookup by byte comparison; strcmp compares as unsigned char, which is byte order.
int find_keyword(const char* word) {
    // The range low to high, both included, is halved until the word is met or the range is empty.
    // With 105 entries the first probe is index 52, LENGTH; for DIF the range shrinks to 0 to 51
    // and the second probe, index 25, finds it.
    int low = 0;
    int high = kKeywordCount - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int cmp = std::strcmp(word, keywords[mid].name);
        if (cmp == 0) return keywords[mid].token;
        if (cmp < 0) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    // 0 stands for no keyword, so no entry of the table may use 0 as its token.
    return 0;
}

// The result points into fcntab itself, so it stays valid for the whole run and must not be freed.
const FunctionEntry* find_function(const char* name) {
    for (const FunctionEntry& entry : fcntab) {
        if (std::strcmp(name, entry.name) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

int qlookup(const char* word) {
    if (word == nullptr) return TK_NAME;
    // Keywords win: a function added under the name of a keyword would never be reported as
    // TK_FUNCNAME.
    if (const int token = find_keyword(word); token != 0) return token;
    return find_function(word) != nullptr ? TK_FUNCNAME : TK_NAME;
}

int qfindfcn(const char* name, char* fclass, char* fcode) {
    const FunctionEntry* entry = name != nullptr ? find_function(name) : nullptr;
    if (entry == nullptr) {
        // The assignment both records the error and returns it; fclass and fcode are left
        // untouched, so a caller must check the result before reading them.
        return q_status = kErrCalcFunction;
    }
    if (fclass != nullptr) *fclass = entry->fclass;
    if (fcode != nullptr) *fcode = entry->fcode;
    return 0;
}

// The table is ordered by name, not by token, so a number has to be looked for entry by entry.
const char* qkeyword_name(int token) {
    for (const KeywordEntry& entry : keywords) {
        if (entry.token == token) return entry.name;
    }
    return nullptr;
}
