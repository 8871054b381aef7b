#include "output/formats.h"

#include <cstring>

#include "base/query_status.h"
#include "engine/io/db_global.h"
#include "output/output_state.h"

namespace {

void set_format(DisplayFormat* format, char type, char justification, int32_t width,
                int32_t decimals) {
    format->type = type;
    format->justification = justification;
    format->width = width;
    format->decimals = decimals;
    format->translation = nullptr;
}

int table_index(char letter) {
    if (letter == kFmtShort) letter = kFmtInt;
    if (letter == kFmtFloat) letter = kFmtDouble;
    if (letter == '\0') return -1;
    const char* found = std::strchr(fmt_table_letters, letter);
    return found == nullptr ? -1 : static_cast<int>(found - fmt_table_letters);
}

}  // namespace

// Rows and columns in the order i l F X M c D T d; 0 = cannot be combined.
const char fmt_table[9][9] = {
    {'i', 'l', 'F', 'X', 'M', 0, 'D', 'T', 'd'}, {'l', 'l', 'F', 'X', 'M', 0, 'D', 'T', 'd'},
    {'F', 'F', 'F', 'X', 'M', 0, 0, 0, 0},       {'X', 'X', 'X', 'X', 'M', 0, 0, 0, 0},
    {'M', 'M', 'M', 'M', 'M', 0, 0, 0, 0},       {0, 0, 0, 0, 0, 'c', 0, 0, 0},
    {'D', 'D', 0, 0, 0, 0, 'D', 'D', 0},         {'T', 'T', 0, 0, 0, 0, 'D', 'T', 0},
    {'d', 'd', 0, 0, 0, 0, 0, 0, 'd'},
};

char fmt_combine(char a, char b) {
    int row = table_index(a);
    int column = table_index(b);
    if (row < 0 || column < 0) return 0;
    return fmt_table[row][column];
}

int qfldfmt_of(char field_type, int32_t length, bool is_unsigned, DisplayFormat* format) {
    switch (field_type) {
        case kFmtDouble:
        case kFmtFloat:
            set_format(format, field_type, kJustRight, kDoubleWidth, kDoubleDecimals);
            break;
        case kFmtChar:
            set_format(format, field_type, kJustLeft, length, 0);
            break;
        case kFmtDbAddr:
            set_format(format, field_type, kJustLeft, kFieldDbAddrWidth, 0);
            break;
        case kFmtInt:
        case kFmtShort:
            set_format(format, field_type, kJustRight, is_unsigned ? kUnsignedIntWidth : kIntWidth,
                       0);
            break;
        case kFmtLong:
            set_format(format, field_type, kJustRight, kLongWidth, 0);
            break;
        default:
            q_status = kErrExpression;
            return q_status;
    }
    format->picture = 0;
    return 0;
}

void qvalfmt(const QueryValue* value, DisplayFormat* format) {
    format->translation = nullptr;
    switch (value->type) {
        case kValInt:
            set_format(format, kFmtInt, kJustRight, kIntWidth, 0);
            break;
        case kValLong:
            set_format(format, kFmtLong, kJustRight, kLongWidth, 0);
            break;
        case kValDouble:
            set_format(format, kFmtDouble, kJustRight, kDoubleWidth, kDoubleDecimals);
            break;
        case kValText:
            set_format(format, kFmtChar, kJustLeft,
                       value->value.sval == nullptr
                           ? 0
                           : static_cast<int32_t>(std::strlen(value->value.sval)),
                       0);
            break;
        case kValDbAddr:
            set_format(format, kFmtDbAddr, kJustLeft, kValueDbAddrWidth, 0);
            break;
        default:
            format->type = 0;
            break;
    }
}

int qnumfmt(const char* picture, char* kind, int32_t* decimals) {
    const char separator = output_state.qnumsep;
    const char point = output_state.qdecimal;
    const char* p = picture;
    char found_kind = kPicPlain;
    int32_t digits = 0;
    bool ok = p != nullptr && *p == '#';
    if (ok) {
        ++p;
        if (*p == separator && *p != '\0') {
            ok = p[1] == '#';
            if (ok) p += 2;
            found_kind = kPicComma;
        }
    }
    if (ok && *p == point && *p != '\0') {
        ++p;
        while (*p == '#') {
            ++digits;
            ++p;
        }
    }
    if (ok && *p == 'E') {
        found_kind = kPicExponent;
        ++p;
    }
    if (!ok || *p != '\0') {
        q_status = kErrNumericFormat;
        return q_status;
    }
    *kind = found_kind;
    *decimals = digits;
    return 0;
}

int qfldfmt(const FieldEntry* field, DisplayFormat* format) {
    return qfldfmt_of(field->type, field->length, (field->flags & UNSIGNEDFLD) != 0, format);
}
