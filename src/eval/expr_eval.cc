/*
 * Computes the value of query expressions for the current row by walking their trees recursively.
 * An operator node evaluates its two sides and combines them through the arithmetic routines; a
 * term reads a field, literal, record address or running total, or calls a function whose
 * arguments come back through the same walk. Results travel upward in a QueryValue supplied by the
 * caller, while errors travel both as the return value and in the global q_status. Calculation
 * terms carry state from row to row inside the tree itself, so they have to be reset before a new
 * set of rows is folded in.
 */
#include "eval/expr_eval.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "eval/arithmetic.h"
#include "eval/cond_eval.h"
#include "eval/site_routines.h"
#include "output/dates.h"
#include "output/formats.h"
#include "output/text_utils.h"

// While its fold_calcs is 0, evaluating a calculation term reads the running value and leaves the
// state alone, so an expression can be shown again without counting its row twice.
ExprEvalState expr_eval_state;

namespace {

// Function letters of date and text terms.
constexpr char kDateDay = 'A';
constexpr char kDateMonth = 'o';
constexpr char kDateWeekday = 'w';
constexpr char kDateYear = 'y';
constexpr char kTextLength = 'L';
constexpr char kTextLower = 'l';
constexpr char kTextUpper = 'u';
constexpr char kTextTrim = 't';

// Largest power of ten a money or fixed-decimal scale is taken from.
constexpr int32_t kMaxScaleDecimals = 308;

// Records the error globally and hands the same number back, so that a caller can do both in one
// return statement.
int fail(int status) {
    q_status = status;
    return status;
}

// Makes v a value without text of its own (its owned text released).
void clear_value(QueryValue* v) {
    (void)qvstrfree(v);
    *v = QueryValue{};
}

// Clearing first releases text that v owned and resets its storage mark, so that a later release
// cannot act on a stale pointer. The setters below rely on the same order.
void set_int(QueryValue* v, int32_t x) {
    clear_value(v);
    v->value.ival = x;
    v->type = kValInt;
}

void set_long(QueryValue* v, int64_t x, unsigned char type = kValLong) {
    clear_value(v);
    v->value.lval = x;
    v->type = type;
}

void set_double(QueryValue* v, double x) {
    clear_value(v);
    v->value.dval = x;
    v->type = kValDouble;
}

// The NULL literal has a type of its own (kValNull) and is not missing by this test; calculation
// checks for both.
bool is_missing(const QueryValue& v) {
    return v.type == kValNone;
}

// The comparison is made on the signed form of the type, so that unsigned integers are accepted
// along with signed ones.
bool is_number(const QueryValue& v) {
    const unsigned char t = signed_type(v.type);
    return t == kValInt || t == kValLong || t == kValDouble;
}

// Makes v's text its own (copied out of a record buffer, literal or table) so that it may be
// changed in place.
int own_text(QueryValue* v) {
    // Text that is already owned is left in place. Otherwise v owns no buffer, so its own pointer
    // can serve as the source of the copy.
    if (v->storage == kStoreOwned) return 0;
    return qvstrcpy(v, v->value.sval);
}

// Holds a temporary value and releases its owned text when it goes out of scope.
struct TempValue {
    QueryValue v{};
    TempValue() = default;
    // A copy would share the owned text, and both destructors would then release it.
    TempValue(const TempValue&) = delete;
    TempValue& operator=(const TempValue&) = delete;
    // Runs on early returns too, which is how operands and arguments are released when a later
    // step of an evaluation fails.
    ~TempValue() { (void)qvstrfree(&v); }
};

// Declared ahead because the functions below evaluate their arguments through it, while it reaches
// them through eval_term.
int eval(const ExprRef& expr, QueryValue* result);

// --- fields ------------------------------------------------------------------------------------

// Reads an integer of `width` bytes (2, 4 or 8) at p, sign- or zero-extended.
bool read_integer(const unsigned char* p, int32_t width, bool is_unsigned, int64_t* out) {
    // The bytes FF FF give 65535 when unsigned and -1 when signed. For a width not listed, out
    // stays untouched and the result is false.
    switch (width) {
        case 2:
            *out = is_unsigned ? static_cast<int64_t>(get_le16(p))
                               : static_cast<int64_t>(get_le16s(p));
            return true;
        case 4:
            *out = is_unsigned ? static_cast<int64_t>(get_le32(p))
                               : static_cast<int64_t>(get_le32s(p));
            return true;
        // Signedness makes no difference here: the 64 bits are kept as they are, and store_integer
        // marks them as kValULong or kValLong.
        case 8:
            *out = get_le64s(p);
            return true;
        default:
            return false;
    }
}

// Stores an integer read from a field: 32-bit (or narrower) as type 1 / 8, 64-bit as 2 / 9.
void store_integer(QueryValue* v, int64_t x, bool wide, bool is_unsigned) {
    clear_value(v);
    // The choice follows the field type and not the width read: a 4-byte field of type 'l' is
    // still stored as a 64-bit value.
    if (wide) {
        v->value.lval = x;
        v->type = is_unsigned ? kValULong : kValLong;
    } else if (is_unsigned) {
        v->value.uval = static_cast<uint32_t>(x);
        v->type = kValUInt;
    } else {
        v->value.ival = static_cast<int32_t>(x);
        v->type = kValInt;
    }
}

// Text of a character field: shared with the record buffer when the field holds its NUL and v
// owns no buffer; otherwise copied (a field filled to its last byte has no NUL to stop at).
int read_text(const char* p, int32_t width, QueryValue* v) {
    // The search stops at the field's width, so a field without a NUL is not read past its end:
    // five letters in a 5-byte field give length 5 and count as not terminated.
    const std::size_t length = strnlen(p, static_cast<std::size_t>(width));
    const bool terminated = length < static_cast<std::size_t>(width);
    // Sharing saves a copy per row. A value that already owns a text buffer goes through qvstrncpy
    // instead, and so does a one-byte field, even an empty one.
    if (width > 1 && terminated && !(v->type == kValText && v->storage == kStoreOwned)) {
        clear_value(v);
        // The pointer leads into the record buffer, so the text lasts only as long as that
        // buffer's contents. The const is cast away to fit the member; whoever changes the text
        // must call own_text first, as text_function does.
        v->value.sval = const_cast<char*>(p);
        v->capacity = width;
        v->storage = kStoreRecord;
        v->type = kValText;
        return 0;
    }
    return qvstrncpy(v, p, length);
}

// The text shown for a coded value found in no entry: the value between asterisks.
int unknown_code(const QueryValue& original, QueryValue* v) {
    std::string text;
    // The longest 64-bit numbers take 20 characters, which with two asterisks and the NUL makes 23
    // bytes.
    char buffer[48];
    switch (original.type) {
        case kValInt:
            std::snprintf(buffer, sizeof buffer, "*%d*", original.value.ival);
            text = buffer;
            break;
        case kValUInt:
            std::snprintf(buffer, sizeof buffer, "*%u*", original.value.uval);
            text = buffer;
            break;
        case kValLong:
            std::snprintf(buffer, sizeof buffer, "*%lld*",
                          static_cast<long long>(original.value.lval));
            text = buffer;
            break;
        case kValULong:
            std::snprintf(buffer, sizeof buffer, "*%llu*",
                          static_cast<unsigned long long>(original.value.ulval));
            text = buffer;
            break;
        case kValText:
            text = "*";
            if (original.value.sval != nullptr) text += original.value.sval;
            text += "*";
            break;
        default:
            // Other field types carry no code: the value stays as it was read.
            return 0;
    }
    // A 32-bit value 7 without an entry is shown as *7*. The text is complete in the local string
    // by now, so v's old text may be released while it is replaced.
    return qvstrcpy(v, text.c_str());
}

// Translates a field value through the coded values or translation routine of its field
// statement.
int translate(const TranslationList* list, int32_t field_index, QueryValue* v) {
    if (list->kind == kCodedValues) {
        // Entries are tried in list order and the first equal one wins, so a later duplicate has
        // no effect.
        for (const CodedValue* code = list->values; code != nullptr; code = code->next) {
            QueryValue a = *v;  // valcmp maps unsigned forms in place: compare copies
            // Both copies are shallow and share their text with the originals, so neither may be
            // released.
            QueryValue b = code->value;
            if (valcmp(&a, &b) == 0) {
                clear_value(v);
                v->value.sval = code->text;
                v->capacity =
                    code->text != nullptr ? static_cast<int32_t>(std::strlen(code->text) + 1) : 0;
                // The text still belongs to the field statement; the storage mark keeps it from
                // being released or changed through v. An entry without text yields a null text
                // pointer, which text_function and concatenation treat as missing.
                v->storage = code->text != nullptr ? kStoreField : kStoreNone;
                v->type = kValText;
                return 0;
            }
        }
        // unknown_code builds the shown text before it replaces v's own.
        const QueryValue original = *v;
        return unknown_code(original, v);
    }
    if (list->kind == kTranslation) {
        ExternalValue argument{};
        ExternalValue value{};
        to_external(&list->argument, &argument);
        to_external(v, &value);
        char buffer[kTranslateBufferSize];
        // Gives an empty text if the routine writes nothing.
        buffer[0] = '\0';
        // An index within the field table is turned into a field reference by qfldref; one outside
        // it is passed on unchanged.
        q_translate(field_index >= 0 && field_index < db_global.size_fd ? qfldref(field_index)
                                                                        : field_index,
                    &argument, &value, buffer);
        // Ends the text at the permitted length even when the routine filled the buffer without a
        // NUL.
        buffer[kTranslateTextLength] = '\0';
        return qvstrcpy(v, buffer);
    }
    return 0;
}

// Conversions asked for by the display format of the field's statement.
int convert_by_format(const DisplayFormat& format, char field_type, QueryValue* v) {
    if (format.type == kFmtDouble && field_type == 'c') {
        double d = 0;
        q_ctod(v->value.sval, &d);
        // The number is taken from the text before set_double releases or drops that text.
        set_double(v, d);
        return 0;
    }
    // Such fields hold a whole number of the smallest unit: a stored 12345 with 2 decimals becomes
    // 123.45. From here on the value is a double, so comparisons and sums work on the scaled
    // amount.
    if ((format.type == kFmtMoney || format.type == kFmtFixed) &&
        (field_type == 's' || field_type == 'i' || field_type == 'l')) {
        double d = 0;
        if (!value_as_double(v, &d)) return 0;
        // A negative count means no scaling. The upper limit keeps the power finite, since 10 to
        // the 309th exceeds the range of a double and would turn the quotient into 0.
        const int32_t decimals = format.decimals < 0                   ? 0
                                 : format.decimals > kMaxScaleDecimals ? kMaxScaleDecimals
                                                                       : format.decimals;
        set_double(v, d / std::pow(10.0, decimals));
    }
    return 0;
}

// Checks the term against the dictionary, finds the data, decodes it by field type, and finally
// applies the translation or display conversion of the field's statement. The term's minus sign is
// not looked at here; eval_term applies it.
int field_value(const ExprTerm* term, QueryValue* v) {
    const FieldNameEntry* entry = term->field;
    if (entry == nullptr || entry->field_index < 0 || db_global.field_table == nullptr ||
        entry->field_index >= db_global.size_fd) {
        return fail(kErrFieldReference);
    }
    const int32_t index = entry->field_index;
    const FieldEntry& field = db_global.field_table[index];
    // A group or compound key consists of several fields and has no single value to return.
    if (field.type == GROUPED || field.type == COMKEY) return fail(kErrStructField);
    const int32_t width = term->width > 0 ? term->width : field.length;
    const int32_t offset = term->offset;
    // The part read must lie wholly inside the field: in a field of length 10, offset 4 with width
    // 6 is accepted, while width 7 would end at 11 and is refused.
    if (offset < 0 || width <= 0 || offset + width > field.length) return fail(kErrFieldReference);

    // A qualifier on the term picks its own data address; without one, the catalogue's entry for
    // the field index is used.
    const FieldQualifier* element = term->qualifier;
    if (element == nullptr && qcatalog.qfldval != nullptr && index < qcatalog.qsize_fd)
        element = &qcatalog.qfldval[index];
    // No address means there is no data to read yet. That is a success with a missing value, not
    // an error, and it is what conditions later see as unknown.
    if (element == nullptr || element->address == nullptr) {
        clear_value(v);
        q_status = 0;
        return 0;
    }
    const char* data = element->address + offset;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const bool is_unsigned = (field.flags & UNSIGNEDFLD) != 0;
    int64_t x = 0;
    switch (field.type) {
        case 'i':
        case 's':
            // An 's' field is read with 2 bytes, an 'i' field with 2 or 4. The widths accepted in
            // this switch have to agree with qreadable_width.
            if ((width != 2 && (width != 4 || field.type != 'i')) ||
                !read_integer(bytes, width, is_unsigned, &x)) {
                return fail(kErrExpression);
            }
            store_integer(v, x, false, is_unsigned);
            break;
        case 'l':
            if ((width != 4 && width != 8) || !read_integer(bytes, width, is_unsigned, &x)) {
                return fail(kErrExpression);
            }
            store_integer(v, x, true, is_unsigned);
            break;
        case 'F': {
            if (width != 8) return fail(kErrExpression);
            double d;
            // The bits are assembled from little-endian bytes and then copied, so neither the
            // alignment of the record data nor the byte order of the machine matters.
            const uint64_t bits = get_le64(bytes);
            std::memcpy(&d, &bits, sizeof d);
            set_double(v, d);
            break;
        }
        case 'f': {
            if (width != 4) return fail(kErrExpression);
            float f;
            const uint32_t bits = get_le32(bytes);
            std::memcpy(&f, &bits, sizeof f);
            set_double(v, static_cast<double>(f));
            break;
        }
        case 'd':
            if (width != 8 && width != 4) return fail(kErrExpression);
            clear_value(v);
            // A 4-byte address is widened with zero bits.
            v->value.dba = width == 8 ? get_le64(bytes) : get_le32(bytes);
            v->type = kValDbAddr;
            break;
        case 'c':
            if (const int status = read_text(data, width, v); status != 0) return status;
            break;
        default:
            return fail(kErrExpression);
    }

    int status = 0;
    if (const FieldDefinition* def = entry->definition; def != nullptr) {
        // A translation takes precedence: when there is one, the format's scaling or text
        // conversion is not applied.
        if (def->format.translation != nullptr) {
            status = translate(def->format.translation, index, v);
        } else {
            status = convert_by_format(def->format, field.type, v);
        }
    }
    q_status = status;
    return status;
}

// The dictionary field of a term number_field can read, with the width it reads; null for any
// other term.
const FieldEntry* number_term_field(const ExprTerm* term, int32_t* width) {
    int32_t w = 0;
    const FieldEntry* field = qterm_field(term, &w);
    // Unsigned fields, translated fields and scaled formats are left out because field_value gives
    // them another type or value than the plain signed number. For the terms that remain,
    // read_number yields the same number as field_value.
    if (field == nullptr || (field->flags & UNSIGNEDFLD) != 0) return nullptr;
    if (const FieldDefinition* def = term->field->definition;
        def != nullptr && (def->format.translation != nullptr || def->format.type == kFmtMoney ||
                           def->format.type == kFmtFixed))
        return nullptr;
    switch (field->type) {
        case 'i':
        case 's':
        case 'l':
        case 'F':
        case 'f':
            break;
        default:
            return nullptr;
    }
    // Ensures that read_number finds a width it can decode for this type.
    if (!qreadable_width(field->type, w)) return nullptr;
    *width = w;
    return field;
}

// The signed number of a field of type `type` (checked by number_term_field) at bytes.
bool read_number(char type, int32_t width, const unsigned char* bytes, QueryValue* out) {
    *out = QueryValue{};
    int64_t x = 0;
    switch (type) {
        case 'i':
        case 's':
            if (!read_integer(bytes, width, false, &x)) return false;
            out->value.ival = static_cast<int32_t>(x);
            out->type = kValInt;
            return true;
        case 'l':
            if (!read_integer(bytes, width, false, &x)) return false;
            out->value.lval = x;
            out->type = kValLong;
            return true;
        case 'F': {
            if (width != 8) return false;
            const uint64_t bits = get_le64(bytes);
            std::memcpy(&out->value.dval, &bits, sizeof out->value.dval);
            out->type = kValDouble;
            return true;
        }
        case 'f': {
            if (width != 4) return false;
            float f;
            const uint32_t bits = get_le32(bytes);
            std::memcpy(&f, &bits, sizeof f);
            out->value.dval = static_cast<double>(f);
            out->type = kValDouble;
            return true;
        }
        default:
            return false;
    }
}

// False means either that the term is not a plain number field or that its field has no data
// address at present. On the reading path out is overwritten without releasing text, so it must
// own none when passed in.
bool number_field(const ExprTerm* term, QueryValue* out) {
    int32_t width = 0;
    const FieldEntry* field = number_term_field(term, &width);
    if (field == nullptr) return false;
    const int32_t index = term->field->field_index;
    const FieldQualifier* element = term->qualifier;
    if (element == nullptr && qcatalog.qfldval != nullptr && index < qcatalog.qsize_fd)
        element = &qcatalog.qfldval[index];
    if (element == nullptr || element->address == nullptr) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(element->address + term->offset);
    return read_number(field->type, width, bytes, out);
}

// --- functions ---------------------------------------------------------------------------------

int date_function(const ExprTerm* term, QueryValue* result) {
    if (const int status = eval(term->arg, result); status != 0) return status;
    // A missing argument gives a missing result, here and in text_function, not an error.
    if (is_missing(*result)) return 0;
    // Dates are whole numbers, so text and doubles are refused before the conversion is tried.
    const unsigned char t = signed_type(result->type);
    int64_t value = 0;
    if ((t != kValInt && t != kValLong) || !value_as_long(result, &value))
        return fail(kErrExpression);
    int32_t month = 0, day = 0, year = 0, weekday = 0;
    qcdate(value, &month, &day, &year, &weekday);
    switch (term->func) {
        case kDateDay:
            set_int(result, day);
            break;
        case kDateMonth:
            set_int(result, month);
            break;
        case kDateWeekday:
            set_int(result, weekday);
            break;
        case kDateYear:
            set_int(result, year);
            break;
        default:
            return fail(kErrExpression);
    }
    return 0;
}

int text_function(const ExprTerm* term, QueryValue* result) {
    if (const int status = eval(term->arg, result); status != 0) return status;
    if (is_missing(*result)) return 0;
    if (result->type != kValText) return fail(kErrExpression);
    if (result->value.sval == nullptr) {  // a missing text
        clear_value(result);
        return 0;
    }
    // The length is answered before own_text, since measuring needs no private copy.
    if (term->func == kTextLength) {
        // Characters, not bytes, when text is counted by display width.
        const std::size_t length = text_length(result->value.sval);
        set_int(result, static_cast<int32_t>(length));
        return 0;
    }
    // Unknown letters are refused before the text is copied. This also means that the default case
    // of the switch below can stand for SUBSTR alone.
    if (term->func != kTextLower && term->func != kTextUpper && term->func != kTextTrim &&
        term->func != kTextSubstr) {
        return fail(kErrExpression);
    }
    // The text may still lie in a record buffer, the statement or a code table, and the operations
    // below write into it.
    if (const int status = own_text(result); status != 0) return status;
    char* s = result->value.sval;
    switch (term->func) {
        case kTextLower:
            text_downshift(s);
            break;
        case kTextUpper:
            text_upshift(s);
            break;
        case kTextTrim: {
            // Trailing blanks alone are cut: "ab" followed by two blanks becomes "ab", and a text
            // of three blanks keeps one.
            std::size_t length = std::strlen(s);
            while (length > 1 && s[length - 1] == ' ') --length;  // the first character stays
            s[length] = '\0';
            break;
        }
        default: {  // SUBSTR
            const std::size_t length = std::strlen(s);
            // Start counts bytes from 0, and negative values are taken as 0. With "ABCDEF", start
            // 2 and length 10, the count is cut to 4 and the result is "CDEF"; a start of 6 or
            // more gives an empty text.
            const std::size_t start = term->start < 0 ? 0 : static_cast<std::size_t>(term->start);
            std::size_t count = term->length < 0 ? 0 : static_cast<std::size_t>(term->length);
            if (start >= length) {
                s[0] = '\0';
                break;
            }
            if (count > length - start) count = length - start;
            // Source and target overlap in the same buffer, which memcpy does not allow.
            std::memmove(s, s + start, count);
            s[count] = '\0';
            break;
        }
    }
    q_status = 0;
    return 0;
}

int concatenation(const ExprTerm* term, QueryValue* result) {
    // Holds kConcatLimit bytes of text and the closing NUL. If no operand contributes, the result
    // is an empty text and not a missing value.
    char joined[kConcatLimit + 1];
    std::size_t length = 0;
    joined[0] = '\0';
    for (const ExprList* operand = term->operands; operand != nullptr; operand = operand->next) {
        TempValue part;
        if (const int status = eval(operand->expr, &part.v); status != 0) return status;
        if (is_missing(part.v)) continue;
        // A part that is not text ends the joining; what was joined so far becomes the result and
        // no error is raised.
        if (part.v.type != kValText) break;
        if (part.v.value.sval == nullptr) continue;
        const std::size_t n = std::strlen(part.v.value.sval);
        // A part that does not fit whole is left out entirely and ends the joining. Since length
        // never exceeds the limit, the subtraction cannot wrap around.
        if (n > kConcatLimit - length) break;
        std::memcpy(joined + length, part.v.value.sval, n);
        length += n;
        joined[length] = '\0';
    }
    return qvstrncpy(result, joined, length);
}

// The running value of a calculation, without folding in a row.
int calculation_value(const ExprTerm* term, QueryValue* result) {
    const CalcState& state = term->calc;
    if (term->func != kCalcCount && term->func != kCalcSum && term->func != kCalcAvg &&
        term->func != kCalcMin && term->func != kCalcMax) {
        return fail(kErrExpression);
    }
    // Answered before the test for a started state, so a count over no rows is 0, while the other
    // calculations yield a missing value.
    if (term->func == kCalcCount) {
        set_long(result, state.count);
        q_status = 0;
        return 0;
    }
    if (!state.initialised) {
        clear_value(result);
        q_status = 0;
        return 0;
    }
    int status = 0;
    if (term->func == kCalcAvg) {
        status = avg_val(&state.value, state.count, state.type, result);
    } else {
        // The result gets its value through valcpy, apart from the state that later rows go on
        // changing.
        status = valcpy(result, &state.value);
    }
    return status != 0 ? fail(status) : 0;
}

// Folds the current row into a calculation's running state and yields the running value:
// COUNT counts the rows (COUNT(*)) or the present values of its argument; SUM and AVG keep the
// sum of the present values (AVG yields sum / count); MIN and MAX the extreme value. Missing
// values and the NULL literal take no part.
int calculation(ExprTerm* term, QueryValue* result) {
    CalcState& state = term->calc;
    // The argument is not evaluated in this case, so calculations nested in it are not folded
    // either.
    if (expr_eval_state.fold_calcs == 0) return calculation_value(term, result);
    // COUNT(*) has no argument, and eval would report its empty reference as an error.
    if (term->func == kCalcCount && term->arg.kind == kExprNone) {
        ++state.count;
        return calculation_value(term, result);
    }
    TempValue arg;
    if (const int status = eval(term->arg, &arg.v); status != 0) return status;
    const bool present = arg.v.type != kValNone && arg.v.type != kValNull;
    int status = 0;
    switch (term->func) {
        case kCalcCount:
            if (present) ++state.count;
            break;
        case kCalcSum:
        case kCalcAvg:
            if (present) {
                if (!is_number(arg.v)) return fail(kErrExpression);
                // The first present value fixes the type in which the sum starts and the type
                // handed to avg_val.
                if (!state.initialised) {
                    // Start from a zero of the value's kind: a sum of integers is a long.
                    clear_value(&state.value);
                    state.value.type = signed_type(arg.v.type);
                    // The mean of unsigned 32-bit values may pass the signed range: it is a long.
                    state.type = arg.v.type == kValUInt ? kValLong : state.value.type;
                    state.initialised = 1;
                }
                status = add_val(&state.value, &arg.v, &state.value);
                if (status != 0) return fail(status);
                // Counted after the addition succeeded, so that the divisor of AVG matches the
                // values in the sum.
                ++state.count;
            }
            break;
        case kCalcMin:
        case kCalcMax:
            if (present) {
                bool replace = !state.initialised;
                if (!replace) {
                    QueryValue held = state.value;  // valcmp maps unsigned forms in place
                    const int order = valcmp(&held, &arg.v);
                    // For MIN, a held 5 compared with a new 3 gives an order above 0, so the 3
                    // replaces it. Equal values leave the held one in place.
                    replace = term->func == kCalcMin ? order > 0 : order < 0;
                }
                if (replace) {
                    // Copied because the argument's own text is released when this function
                    // returns.
                    status = valcpy(&state.value, &arg.v);
                    if (status != 0) return fail(status);
                    state.initialised = 1;
                }
                ++state.count;
            }
            break;
        default:
            return fail(kErrExpression);
    }
    return calculation_value(term, result);
}

int procedure_call(const ExprTerm* term, QueryValue* result) {
    if (term->proc_name == nullptr) return fail(kErrFunctionName);
    // These keep the evaluated arguments alive until the function returns, as the external forms
    // passed to the routine may refer to their text.
    TempValue values[kMaxCallArgs];
    ExternalValue args[kMaxCallArgs] = {};
    int32_t argc = 0;
    for (const ExprList* arg = term->args; arg != nullptr; arg = arg->next) {
        // Tested before the slot is used, so an argument beyond the last slot ends in an error and
        // not in a write past the arrays.
        if (argc >= kMaxCallArgs) return fail(kErrTooManyArgs);
        if (const int status = eval(arg->expr, &values[argc].v); status != 0) return status;
        to_external(&values[argc].v, &args[argc]);
        ++argc;
    }
    ExternalValue out{};
    const int status = q_function(term->proc_name, argc, args, &out);
    if (status != 0) return fail(status);
    if (out.letter == val_table[kValText]) {
        // The routine's text may lie in an argument's buffer that is released below, or in a
        // buffer of its own that its next call overwrites: the result keeps a copy.
        return qvstrcpy(result, out.value.sval);
    }
    from_external(&out, result);
    q_status = 0;
    return 0;
}

int if_function(const ExprTerm* term, QueryValue* result) {
    const int truth = qcondeval(term->cond);
    // qcondeval returns 0 for a false condition and for a failed one alike; q_status tells them
    // apart.
    if (q_status != 0) return q_status;
    // An unknown condition takes the second branch, like a false one. The branch not taken is not
    // evaluated, so calculations inside it do not fold this row.
    return eval(truth == kTruthTrue ? term->first : term->second, result);
}

int literal(const ExprTerm* term, QueryValue* result) {
    const QueryValue& value = term->value;
    if (value.type == kValText) {
        // Shared with the statement: the literal outlives every row.
        clear_value(result);
        *result = value;
        // The mark tells own_text to copy the literal before it is changed; otherwise an uppercase
        // function would alter the statement for the rows that follow.
        result->storage = value.value.sval != nullptr ? kStoreLiteral : kStoreNone;
        q_status = 0;
        return 0;
    }
    return valcpy(result, &value);
}

int db_address(const ExprTerm* term, QueryValue* result) {
    const PathStep* step = term->dba_step;
    // A record address of 0 stands for no current record and gives a missing value.
    if (step == nullptr || step->current_record == 0) {
        clear_value(result);
    } else {
        clear_value(result);
        result->value.dba = step->current_record;
        result->type = kValDbAddr;
    }
    q_status = 0;
    return 0;
}

int eval_term(ExprTerm* term, QueryValue* result) {
    int status = 0;
    switch (term->kind) {
        case kTermLiteral:
            status = literal(term, result);
            break;
        case kTermField:
            status = field_value(term, result);
            break;
        case kTermDbAddr:
            status = db_address(term, result);
            break;
        case kTermDate:
            status = date_function(term, result);
            break;
        case kTermText:
            status = text_function(term, result);
            break;
        case kTermConcat:
            status = concatenation(term, result);
            break;
        case kTermCalc:
            status = calculation(term, result);
            break;
        case kTermProc:
            status = procedure_call(term, result);
            break;
        case kTermIf:
            status = if_function(term, result);
            break;
        default:
            return fail(kErrExpression);
    }
    // Sets q_status again, so that it agrees with the returned status whichever way the handler
    // reported its error.
    if (status != 0) return fail(status);
    // Negation happens here for all kinds of term; the handlers return the value without regard to
    // the sign.
    if (term->sign == '-') neg_val(result);
    q_status = 0;
    return 0;
}

int eval_node(const ExprNode* node, QueryValue* result) {
    // The left side is built directly in the caller's result and the operator then works on it in
    // place, so just the right side needs a temporary. After an error the result may hold a
    // partial value.
    if (const int status = eval(node->left, result); status != 0) return status;
    TempValue right;
    if (const int status = eval(node->right, &right.v); status != 0) return status;
    int status = 0;
    switch (node->op) {
        case '+':
            status = add_val(result, &right.v, result);
            break;
        case '-':
            status = sub_val(result, &right.v, result);
            break;
        case '*':
            status = mult_val(result, &right.v, result);
            break;
        case '/':
            status = div_val(result, &right.v, result);
            break;
        default:
            q_status = 0;
            break;  // no such operator: the left value stands
    }
    return status != 0 ? fail(status) : 0;
}

int eval(const ExprRef& expr, QueryValue* result) {
    // An absent operand or branch is an error, unlike a missing field value.
    if (expr.ptr == nullptr) return fail(kErrNoExpression);
    // The pointer carries no type, so kind must match what it points to; the casts here depend on
    // it.
    if (expr.kind == kExprNode) return eval_node(static_cast<const ExprNode*>(expr.ptr), result);
    if (expr.kind == kExprTerm) return eval_term(static_cast<ExprTerm*>(expr.ptr), result);
    return fail(kErrNoExpression);
}

}  // namespace

int expr_eval(char kind, void* expression, QueryValue* result) {
    return expr_eval(ExprRef{kind, expression}, result);
}

int expr_eval(const ExprRef& expression, QueryValue* result) {
    const int status = eval(expression, result);
    // Also clears a status left by an earlier operation when this evaluation succeeded.
    q_status = status;
    return status;
}

int qevaluate() {
    const int32_t count = qquery.qcol_count;
    // A query without columns passes even when the list is null; otherwise the list must exist and
    // hold the full count.
    if (count > 0 && (qcatalog.qcol_list == nullptr || count > qcatalog.qcol_max)) {
        return fail(kErrExpression);
    }
    for (int32_t i = 0; i < count; ++i) {
        SelectColumn& column = qcatalog.qcol_list[i];
        // Columns are evaluated in list order and the first error stops the row. Columns before it
        // already hold new values, and their calculations have already folded the row.
        if (const int status = expr_eval(column.expr, &column.value); status != 0) return status;
    }
    q_status = 0;
    return 0;
}

bool qfield_number(const ExprTerm* term, QueryValue* out) {
    return number_field(term, out);
}

const FieldEntry* qterm_field(const ExprTerm* term, int32_t* width) {
    // A negated term is refused because callers read the field directly, where the sign would be
    // lost.
    if (term == nullptr || term->kind != kTermField || term->sign == '-') return nullptr;
    const FieldNameEntry* entry = term->field;
    if (entry == nullptr || entry->field_index < 0 || db_global.field_table == nullptr ||
        entry->field_index >= db_global.size_fd)
        return nullptr;
    const FieldEntry& field = db_global.field_table[entry->field_index];
    const int32_t w = term->width > 0 ? term->width : field.length;
    // The same bounds as in field_value. Neither the field's type nor the presence of its data is
    // checked here.
    if (term->offset < 0 || w <= 0 || term->offset + w > field.length) return nullptr;
    *width = w;
    return &field;
}

// Mirrors the width checks in field_value; a width added in one place has to be added in the
// other, and for number fields in read_number too.
bool qreadable_width(char type, int32_t width) {
    switch (type) {
        case 'i':
            return width == 2 || width == 4;
        case 's':
            return width == 2;
        case 'l':
        case 'd':
            return width == 4 || width == 8;
        case 'F':
            return width == 8;
        case 'f':
            return width == 4;
        case 'c':
            return true;
        default:
            return false;  // groups, compound keys: an error
    }
}

bool qnumber_term(const ExprTerm* term, int32_t* field_index, int32_t* offset, int32_t* width) {
    int32_t w = 0;
    // The three outputs are written only on success.
    if (number_term_field(term, &w) == nullptr) return false;
    *field_index = term->field->field_index;
    *offset = term->offset;
    *width = w;
    return true;
}

// Yields the field's value without the term's minus sign, which is applied in eval_term alone.
int qfieldval(const ExprTerm* term, QueryValue* result) {
    if (term == nullptr || term->kind != kTermField) return fail(kErrFieldReference);
    return field_value(term, result);
}

void qcalcreset(ExprTerm* term) {
    if (term == nullptr || term->kind != kTermCalc) return;
    (void)qvstrfree(&term->calc.value);
    // The held value may own text, as with MIN or MAX over a text field, so it is released above
    // before the state is overwritten. Afterwards the count is 0 and the next present value starts
    // afresh.
    term->calc = CalcState{};
}

void qcalcreset_all() {
    // Walks the query's own list of calculation terms, so terms nested deep in expressions are
    // reached without searching the trees; an entry without a term is skipped.
    for (CalcRef* ref = qquery.qcalc_list; ref != nullptr; ref = ref->next) qcalcreset(ref->term);
}
