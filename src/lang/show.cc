// SHOW FIELD and SHOW VIEW, and the printers of stored definitions; see show.h.
#include "lang/show.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/tokens.h"
#include "engine/io/db_global.h"
#include "lang/keywords.h"
#include "output/devices.h"
#include "output/formats.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "query/catalogue.h"

// Prints catalogue entries and stored query structures as readable text. The two SHOW entries do
// nothing when there is no output; without a name they send one row per entry through the page
// output, and with a name they write labelled lines straight to the output stream. The printers
// turn internal trees back into query text and call one another: a condition prints expressions,
// and an IF term prints a condition. Name look-ups give an empty string for an index out of range,
// so a bad entry leaves a gap in the text. show_state carries the indent level between the
// recursive calls of pr_path.
ShowState show_state;

namespace {

// ---- where the text goes ----------------------------------------------------------------------

// The stream of the one-object answers and the printers; null writes nothing.
std::FILE* out() {
    // Fetched again for each write, so the text follows qinto if the stream is changed in between.
    return output_state.qinto;
}

// The device alone can mean no output, even while a stream is set, so both are tested.
bool output_is_none() {
    return output_state.qdev == kDevNone || output_state.qinto == nullptr;
}

void put(const char* text) {
    if (std::FILE* f = out(); f != nullptr) std::fputs(text, f);
}

void put_char(char c) {
    if (std::FILE* f = out(); f != nullptr) std::fputc(c, f);
}

[[gnu::format(printf, 1, 2)]] void put_format(const char* format, ...) {
    std::FILE* f = out();
    // Returning before va_start means there is no argument list to end on this path.
    if (f == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
}

// ---- catalogue look-ups, each safe for any index ------------------------------------------------

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

const char* record_name(int32_t record) {
    const CatalogueState& c = qcatalog;
    // The result is never null, so callers can pass it straight to a %s conversion.
    if (c.qrec_names == nullptr || record < 0 || record >= c.rec_name_count) return "";
    return text_or_empty(c.qrec_names[record]);
}

const char* set_name(int32_t set) {
    const CatalogueState& c = qcatalog;
    if (c.qset_names == nullptr || set < 0 || set >= c.set_name_count) return "";
    return text_or_empty(c.qset_names[set]);
}

// The dictionary entry of global field index field, or null.
const FieldEntry* dictionary_field(int32_t field) {
    // The index must lie within both the catalogue's field count and the size of the global table.
    // The negative index of an expression alias gives null here too.
    if (db_global.field_table == nullptr || field < 0 || field >= qcatalog.qsize_fd ||
        field >= db_global.size_fd)
        return nullptr;
    return &db_global.field_table[field];
}

// The name of dictionary field field (its own entry of the field-name table).
const char* field_name(int32_t field) {
    const CatalogueState& c = qcatalog;
    // An index of qsize_fd or more gives an empty name even if the table, which runs on to
    // qnextfld, has an entry there.
    if (c.qfld_names == nullptr || field < 0 || field >= c.qsize_fd || field >= c.qnextfld ||
        c.qfld_names[field] == nullptr)
        return "";
    return text_or_empty(c.qfld_names[field]->name);
}

// The record entry of global record index record, or null.
const RecordEntry* record_entry(int32_t record) {
    if (db_global.record_table == nullptr || record < 0 || record >= db_global.size_rt)
        return nullptr;
    return &db_global.record_table[record];
}

// The name of the data file that holds record type record.
const char* data_file_name(int32_t record) {
    const RecordEntry* r = record_entry(record);
    // The file number is itself read from a table, so it gets its own range check before it is
    // used as an index.
    if (r == nullptr || db_global.file_table == nullptr || r->file < 0 ||
        r->file >= db_global.size_ft)
        return "";
    const FileEntry& f = db_global.file_table[r->file];
    // The name buffer is fixed; never read past it even when it holds no terminator.
    const void* end = std::memchr(f.name, '\0', sizeof f.name);
    return end != nullptr ? f.name : "";
}

// Is entry the dictionary field's own entry of the field-name table?
bool is_own_entry(const FieldNameEntry* entry) {
    const CatalogueState& c = qcatalog;
    // The entries are compared by address because an alias carries the same field_index as the
    // field it stands for. The range tests come first so that the table is indexed only within
    // bounds.
    return entry->field_index >= 0 && entry->field_index < c.qsize_fd &&
           entry->field_index < c.qnextfld && c.qfld_names[entry->field_index] == entry;
}

// A set-to-member step that lists several member types.
bool has_record_list(const PathStep* step) {
    // A list with a single member does not count; step_includes and pr_path then both use
    // record_type, so they agree on which records a step covers.
    return step->kind == kStepMember && step->record_list != nullptr && step->count > 1;
}

bool step_includes(const PathStep* step, int32_t record) {
    if (has_record_list(step)) {
        for (int32_t i = 0; i < step->count; ++i)
            if (step->record_list[i] == record) return true;
        return false;
    }
    return step->record_type == record;
}

bool view_includes(const ViewEntry* view, int32_t record) {
    // Follows the next chain rather than the successors that pr_path prints, and stops at the
    // first step that matches.
    for (const PathStep* step = view->path; step != nullptr; step = step->next)
        if (step_includes(step, record)) return true;
    return false;
}

const char* view_type_word(char kind) {
    switch (kind) {
        case kViewRecord:
            return "Record";
        case kViewSet:
            return "Set";
        case kViewPath:
            return "Path";
        default:
            return "";
    }
}

// ---- storage description ----------------------------------------------------------------------

struct TypeWord {
    char type;
    const char* word;
};

// Letter case matters: 'f' is float and 'F' is double.
constexpr TypeWord kTypeWords[] = {
    {'c', "char"},  {'s', "short"},  {'i', "int"},     {'l', "long"},
    {'f', "float"}, {'F', "double"}, {'d', "db_addr"}, {GROUPED, "struct"},
};

const char* type_word(char type) {
    for (const TypeWord& t : kTypeWords)
        if (t.type == type) return t.word;
    // An unknown type prints as nothing, so the rest of the line still appears.
    return "";
}

// ---- display format (DISPLAY AS) -------------------------------------------------------------

struct DisplayWord {
    char type;
    const char* word;
};

// Types shown with their width alone.
constexpr DisplayWord kWidthOnlyTypes[] = {
    {kFmtTime, "time"}, {kFmtChar, "char"}, {kFmtDbAddr, "db_addr"},
    {kFmtInt, "int"},   {kFmtLong, "long"}, {kFmtShort, "short"},
};

// Numeric types shown with width and decimals or picture.
constexpr DisplayWord kNumericTypes[] = {
    {kFmtFloat, "float"},
    {kFmtDouble, "double"},
    {kFmtFixed, "fixed"},
    {kFmtMoney, "money"},
};

// Returns null for a miss, unlike type_word, because put_display_format uses the null to move on
// to its next table.
const char* find_word(const DisplayWord* table, std::size_t n, char type) {
    for (std::size_t i = 0; i < n; ++i)
        if (table[i].type == type) return table[i].word;
    return nullptr;
}

void put_decimal_places(int32_t decimals) {
    // Without decimals not even the point is written; with 2 the result is ".##".
    if (decimals <= 0) return;
    put_char('.');
    for (int32_t i = 0; i < decimals; ++i) put_char('#');
}

void put_display_format(const DisplayFormat& format) {
    put("DISPLAY AS    : ");
    switch (format.justification) {
        case kJustLeft:
            put("Left ");
            break;
        case kJustRight:
            put("Right ");
            break;
        case kJustCentre:
            put("Center ");
            break;
        // Any other justification is left out, and the type follows the label directly.
        default:
            break;
    }
    if (format.type == kFmtDate) {
        // For a date the decimals value is printed first: decimals 2 and width 8 give date(2,8).
        put_format("date(%d,%d)", format.decimals, format.width);
    } else if (const char* word =
                   find_word(kWidthOnlyTypes, std::size(kWidthOnlyTypes), format.type)) {
        put_format("%s(%d)", word, format.width);
    } else if (const char* numeric =
                   find_word(kNumericTypes, std::size(kNumericTypes), format.type)) {
        // The parenthesis stays open here, so each branch below has to close it. A float of width
        // 12 with 2 decimals gives float(12,"#,#.##") with the comma picture, float(12,"#.##E")
        // with the exponent picture and float(12,2) otherwise.
        put_format("%s(%d,", numeric, format.width);
        if (format.picture == kPicComma) {
            put("\"#,#");
            put_decimal_places(format.decimals);
            put("\")");
        } else if (format.picture == kPicExponent) {
            // The exponent picture as it is written: a digit, the decimal places, the mark E.
            put("\"#");
            put_decimal_places(format.decimals);
            put("E\")");
        } else {
            put_format("%d)", format.decimals);
        }
    }
    put_char('\n');
    // Only the presence and kind of a translation are shown, not its values.
    if (format.translation != nullptr) {
        if (format.translation->kind == kTranslation)
            put("             TRANSLATE USING ... specified\n");
        else
            put("             VALUES ARE (...) specified\n");
    }
}

// The USED IN line: every view whose steps include record type record.
void put_used_in(int32_t record) {
    put("USED IN       : ");
    int written = 0;
    for (const ViewEntry* view = qcatalog.qreltab; view != nullptr; view = view->next) {
        if (!view_includes(view, record)) continue;
        // The break is written before a name rather than after one, so a full last line is not
        // followed by an empty one. The empty string padded to kUsedInIndent produces the indent.
        if (written > 0 && written % kUsedInPerLine == 0) put_format("\n%*s", kUsedInIndent, "");
        // Names are both padded and cut to 20 characters, which keeps the columns aligned.
        put_format("%-20.20s ", text_or_empty(view->name));
        ++written;
    }
    put_char('\n');
}

// ---- SHOW FIELD --------------------------------------------------------------------------------

void list_fields() {
    const CatalogueState& c = qcatalog;
    // The page text, the heading and its line count are set before qoutinit, and rows are sent
    // only after it; list_views keeps the same order.
    qsetpagtxt(kFieldListPageText);
    qsetline(output_texts.qhdrtxt, kFieldListHeading);
    output_texts.qhdrlines = 1;
    qoutinit();
    // The table pointer is tested in the loop condition, so a missing table gives a heading
    // without rows.
    for (int32_t i = 0; c.qfld_names != nullptr && i < c.qnextfld; ++i) {
        const FieldNameEntry* entry = c.qfld_names[i];
        if (entry == nullptr) continue;
        char definition[64];
        // An entry that refers to its own position is a dictionary field. Entry 7 with field_index
        // 7 is the field itself, entry 40 with field_index 7 is an alias of it, and a negative
        // field_index marks an alias of an expression.
        if (entry->field_index == i) {
            const FieldEntry* fe = dictionary_field(i);
            // COMKEY and GROUPED fields are left out of the list, whereas describe_field turns
            // away only COMKEY and still describes a GROUPED field.
            if (fe == nullptr || fe->type == COMKEY || fe->type == GROUPED) continue;
            std::snprintf(definition, sizeof definition, "Field in %-16.16s",
                          record_name(fe->record));
        } else if (entry->field_index < 0) {
            std::snprintf(definition, sizeof definition, "Alias of expression");
        } else {
            std::snprintf(definition, sizeof definition, "Alias of %-16.16s",
                          field_name(entry->field_index));
        }
        const char* description =
            entry->definition != nullptr ? entry->definition->description : nullptr;
        // The columns take 16, 26 and 35 characters plus two blanks, 79 in all. The definition
        // fits its column, since a 9-character lead-in and a name cut to 16 make 25.
        std::snprintf(output_texts.qrowtxt, sizeof output_texts.qrowtxt,
                      "%-16.16s %-26.26s %-35.35s", text_or_empty(entry->name), definition,
                      text_or_empty(description));
        // A zero from qoutput ends the listing early.
        if (qoutput(kOpRow) == 0) break;
    }
}

void describe_field(const char* name, const char* qualifier) {
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;
    const int32_t saved_status = q_status;  // the look-up reports a miss in q_status
    const int found = qfindfld(name, qualifier, &entry, &element);
    // Put back so that an unknown name is answered by the text below and does not leave an error
    // status for the caller.
    q_status = saved_status;
    const FieldEntry* fe = entry != nullptr ? dictionary_field(entry->field_index) : nullptr;
    // A null fe alone is not a miss, because an alias of an expression has no dictionary field. It
    // is one only when field_index is not negative, that is, when the entry claims a field that
    // cannot be found.
    if (found != 0 || entry == nullptr || (entry->field_index >= 0 && fe == nullptr) ||
        (fe != nullptr && fe->type == COMKEY)) {
        put_format("field %s not defined\n", name);
        return;
    }
    const FieldDefinition* def = entry->definition;
    put_format("\nFIELD NAME    : %s\n", text_or_empty(entry->name));
    put("DEFINED AS    : ");
    // Here the entry is an alias of an expression, so the stored tree is printed and there is no
    // STORED AS line.
    if (fe == nullptr) {
        if (def != nullptr) pr_expr(def->expr_kind, def->expr);
        put_char('\n');
    } else {
        if (!is_own_entry(entry)) {
            // The qualifier comes from the alias's own definition, and the name after it is that
            // of the underlying field, not of the alias.
            if (def != nullptr && def->qualifier != nullptr)
                put_format("Alias of %s%c%s", def->qualifier, '.', field_name(entry->field_index));
            else
                put_format("Alias of %s", field_name(entry->field_index));
        } else {
            put_format("Field in %s", record_name(fe->record));
        }
        put_char('\n');
        put("STORED AS     : ");
        // Ends the line itself, as pr_flddef writes the newline.
        pr_flddef(fe);
    }
    if (def != nullptr) {
        if (def->description != nullptr) put_format("DESCRIPTION   : %s\n", def->description);
        // Zero is a valid field index here; only a negative foreign_key means that there is none.
        if (def->foreign_key >= 0) put_format("FOREIGN KEY OF: %s\n", field_name(def->foreign_key));
        // A GROUPED field ends here, without a display format or a USED IN line.
        if (fe != nullptr && fe->type == GROUPED) return;
        put_display_format(def->format);
    }
    // An alias of a field gets this line as well, with the views that include the underlying
    // field's record type. An alias of an expression has no record to look for.
    if (fe != nullptr && fe->type != GROUPED) put_used_in(fe->record);
}

// ---- SHOW VIEW ---------------------------------------------------------------------------------

void list_views() {
    qsetpagtxt(kViewListPageText);
    qsetline(output_texts.qhdrtxt, kViewListHeading);
    output_texts.qhdrlines = 1;
    qoutinit();
    for (const ViewEntry* view = qcatalog.qreltab; view != nullptr; view = view->next) {
        // The columns take 16, 6 and 55 characters plus two blanks, 79 in all, the same row width
        // as the field list.
        std::snprintf(output_texts.qrowtxt, sizeof output_texts.qrowtxt, "%-16.16s %-6s %-55.55s",
                      text_or_empty(view->name), view_type_word(view->kind),
                      text_or_empty(view->definition));
        if (qoutput(kOpRow) == 0) break;
    }
}

void describe_view(const char* name) {
    const ViewEntry* view = qfindrel(name);
    if (view == nullptr) {
        put_format("view %s is not defined\n", name);
        return;
    }
    put_format("VIEW NAME     : %s\n", text_or_empty(view->name));
    put_format("VIEW TYPE     : %s\n", view_type_word(view->kind));
    if (view->definition != nullptr) put_format("DESCRIPTION   : %s\n", view->definition);
    // Only a record view lists its fields, and the record type is taken from the first step of its
    // path.
    if (view->kind == kViewRecord && view->path != nullptr) {
        put("DATA FIELDS   :\n");
        const RecordEntry* r = record_entry(view->path->record_type);
        // The fields of a record lie next to each other in the dictionary: first_field 10 with 3
        // fields covers indexes 10, 11 and 12. A missing record entry leaves just the heading.
        for (int32_t i = 0; r != nullptr && i < r->fields; ++i) {
            const int32_t f = r->first_field + i;
            const FieldEntry* fe = dictionary_field(f);
            if (fe == nullptr || fe->type == COMKEY) continue;
            // Members of a structure are indented three more columns to set them apart from the
            // other fields.
            if ((fe->flags & STRUCTFLD) != 0) put("   ");
            put_format("    %-32.32s ", field_name(f));
            pr_flddef(fe);
        }
    }
    put("PATH DEFINITION:\n");
    // kPathFirst makes pr_path start again at level 0, whatever an earlier path left behind.
    if (view->path != nullptr) pr_path(view->path, kPathFirst);
}

// ---- expressions -------------------------------------------------------------------------------

// The name of the function of a calculation, date or text term.
const char* function_name(const ExprTerm& term) {
    // SUBSTR is answered before the table search; the other names need both the class and the code
    // of a table entry to match.
    if (term.kind == kTermText && term.func == kTextSubstr) return "SUBSTR";
    for (const FunctionEntry& f : fcntab)
        if (f.fclass == term.kind && f.fcode == term.func) return f.name;
    // A placeholder rather than null, because put_term passes the result straight to %s.
    return "?";
}

// The subscripts of a field term that selects one element of an array field, as written.
void put_subscripts(const ExprTerm& term) {
    if (term.field == nullptr) return;
    const FieldEntry* fe = dictionary_field(term.field->field_index);
    // A first dimension of zero means that the field is not an array.
    if (fe == nullptr || fe->dims[0] == 0) return;
    if (term.offset == 0 && term.width == fe->length) return;  // the whole field
    // The loop multiplies the dimensions up to the first zero, at most three. None of those
    // counted is zero, so the remainders and divisions below are defined.
    int ndims = 0;
    int32_t product = 1;
    while (ndims < 3 && fe->dims[ndims] != 0) product *= fe->dims[ndims++];
    // The element size follows from the whole length: an array of 3 by 4 with length 48 has 12
    // elements of 4 bytes.
    const int32_t element = product > 0 ? fe->length / product : fe->length;
    // A length smaller than the number of elements rounds down to zero, and the division below
    // would then fail.
    if (element <= 0) return;
    int32_t index = term.offset / element;
    int32_t subscripts[3] = {};
    // The last subscript varies fastest, so it is split off first. In the 3 by 4 array, offset 28
    // is element 7: 7 % 4 gives 3 and 7 / 4 leaves 1, which prints as [1][3]. Subscripts count
    // from zero.
    for (int i = ndims - 1; i >= 0; --i) {
        subscripts[i] = index % fe->dims[i];
        index /= fe->dims[i];
    }
    for (int i = 0; i < ndims; ++i) put_format("[%d]", subscripts[i]);
}

// The record type a DB_ADDR term names: its bound step, else its entry in qdbalist.
const char* dbaddr_record_name(const ExprTerm* term) {
    if (term->dba_step != nullptr) return record_name(term->dba_step->record_type);
    // Entries are matched by the address of the term, so the term passed in must be the very
    // object the list refers to, not a copy.
    for (const DbaRef* ref = qquery.qdbalist; ref != nullptr; ref = ref->next)
        if (ref->term == term) return text_or_empty(ref->record_name);
    return "";
}

// Passes a stored reference on to pr_expr, which writes nothing for a null pointer, so callers
// need not test for a missing operand.
void put_expr_ref(const ExprRef& ref) {
    pr_expr(ref.kind, ref.ptr);
}

void put_term(const ExprTerm* term) {
    // Only the minus is written; the sign stands before the whole term, a function call included.
    if (term->sign == '-') put_char('-');
    switch (term->kind) {
        case kTermLiteral:
            pr_val(&term->value);
            break;
        case kTermField:
            put(term->field != nullptr ? text_or_empty(term->field->name) : "");
            put_subscripts(*term);
            break;
        case kTermDbAddr:
            put_format("DB_ADDR(%s)", dbaddr_record_name(term));
            break;
        case kTermConcat:
            for (const ExprList* item = term->operands; item != nullptr; item = item->next) {
                // Comparing with the head of the list puts the separator between operands and not
                // before the first one.
                if (item != term->operands) put(" ^ ");
                put_expr_ref(item->expr);
            }
            break;
        case kTermDate:
            put_format("%s(", function_name(*term));
            put_expr_ref(term->arg);
            put_char(')');
            break;
        case kTermText:
            put_format("%s(", function_name(*term));
            put_expr_ref(term->arg);
            // Only SUBSTR has further arguments, as in SUBSTR(NAME, 2, 5); other text functions
            // close right after the first.
            if (term->func == kTextSubstr) put_format(", %d, %d", term->start, term->length);
            put_char(')');
            break;
        case kTermCalc:
            put_format("%s(", function_name(*term));
            if (term->distinct) put("DISTINCT ");
            // A function without an argument is written with a star. The test comes first because
            // pr_expr would leave the parentheses empty.
            if (term->arg.kind == kExprNone || term->arg.ptr == nullptr)
                put_char('*');
            else
                put_expr_ref(term->arg);
            put_char(')');
            break;
        case kTermIf:
            put("IF(");
            pr_where(term->cond);
            put_char(',');
            put_expr_ref(term->first);
            put_char(',');
            put_expr_ref(term->second);
            put_char(')');
            break;
        case kTermProc:
            // A procedure call as it is written: the result type it was declared with, the name and
            // the arguments.
            switch (term->result_type) {
                case 'i':
                    put("INT ");
                    break;
                case 'l':
                    put("LONG ");
                    break;
                case 'F':
                    put("DOUBLE ");
                    break;
                // Any other result type has no prefix, and the call starts with its name.
                default:
                    break;
            }
            put_format("%s(", text_or_empty(term->proc_name));
            for (const ExprList* arg = term->args; arg != nullptr; arg = arg->next) {
                if (arg != term->args) put(", ");
                put_expr_ref(arg->expr);
            }
            put_char(')');
            break;
        default:
            break;
    }
}

// ---- conditions --------------------------------------------------------------------------------

const char* relational_operator(int32_t op) {
    switch (op) {
        case TK_EQ:
            return "==";
        case TK_NE:
            return "!=";
        case TK_LT:
            return "<";
        case TK_LE:
            return "<=";
        case TK_GT:
            return ">";
        case TK_GE:
            return ">=";
        default:
            // Null tells put_predicate that the operator is not a plain comparison and has
            // operands of its own kind.
            return nullptr;
    }
}

const char* connective_word(int32_t connective) {
    switch (connective) {
        case TK_AND:
            return " AND ";
        case TK_OR:
            return " OR ";
        case TK_XOR:
            return " XOR ";
        default:
            // An unknown connective still separates the two sides visibly instead of running them
            // together.
            return " ? ";
    }
}

void put_predicate(const Predicate* p) {
    put_expr_ref(p->left);
    if (p->negated) put(" NOT ");
    // Only the plain comparisons use the right-hand expression. BETWEEN, IN and LIKE take their
    // operands from the low, high, in_list and pattern values, so they return to the switch below.
    if (const char* op = relational_operator(p->op)) {
        put(op);
        put_expr_ref(p->right);
        return;
    }
    switch (p->op) {
        case TK_BETWEEN:
            put(" BETWEEN ");
            pr_val(&p->low);
            put(" AND ");
            pr_val(&p->high);
            break;
        case TK_IN:
            // A null list selects the range form, which reads low and high instead.
            if (p->in_list != nullptr) {
                put(" IN [");
                for (const ValueList* v = p->in_list; v != nullptr; v = v->next) {
                    if (v != p->in_list) put(", ");
                    pr_val(&v->value);
                }
                put_char(']');
            } else {
                // IN written with a range instead of a list of values.
                put(" IN ");
                pr_val(&p->low);
                put(" THRU ");
                pr_val(&p->high);
            }
            break;
        case TK_LIKE:
            put(" LIKE ");
            pr_val(&p->pattern);
            break;
        default:
            break;
    }
}

}  // namespace

// ---- entries -----------------------------------------------------------------------------------

void qshowfld(const char* name, const char* qualifier) {
    // Tested before any look-up, so nothing is searched or formatted when there is nowhere to
    // write.
    if (output_is_none()) return;
    if (name == nullptr)
        list_fields();
    else
        describe_field(name, qualifier);
    // Flushes after the listing and the single description alike, including the answer for an
    // undefined name.
    qoutflush();
}

void qshowrel(const char* name) {
    if (output_is_none()) return;
    if (name == nullptr)
        list_views();
    else
        describe_view(name);
    qoutflush();
}

void pr_flddef(const FieldEntry* field) {
    if (field == nullptr) return;
    // Any other key value writes no key word at all.
    if (field->key == UNIQUE)
        put("unique key ");
    else if (field->key == 'd')
        put("key ");
    if ((field->flags & UNSIGNEDFLD) != 0) put("unsigned ");
    put(type_word(field->type));
    if (field->dims[0] != 0) {
        put_char('(');
        // Stops at the first zero dimension or after three. An unsigned short array of 3 by 4 with
        // a unique key prints as "unique key unsigned short(3,4)".
        for (int i = 0; i < 3 && field->dims[i] != 0; ++i)
            put_format(i == 0 ? "%d" : ",%d", field->dims[i]);
        put_char(')');
    }
    // The callers in the descriptions rely on this newline to end their line.
    put_char('\n');
}

void pr_path(const PathStep* step, char mode) {
    if (step == nullptr) return;
    ShowState& s = show_state;
    // Kept so that each successor starts from its parent's level. With the parent at level 1, the
    // first successor moves to 2 and returns to 1, and the next one then moves to 2 as well.
    const int32_t saved_level = s.level;
    if (mode == kPathFirst) {
        s.level = 0;
        put("    ");
    } else {
        ++s.level;
        // Each level adds four columns, and the words "to" and "and" are padded to four as well,
        // so the record names move in by even steps.
        for (int32_t i = 0; i < s.level; ++i) put("    ");
        put(mode == kPathThen ? "to  " : "and ");
    }
    if (step->occurrence != nullptr) put_format("occurrence %s of ", step->occurrence);
    if (has_record_list(step)) {
        for (int32_t i = 0; i < step->count; ++i) {
            // The word goes before every record type but the first, so a list of two reads as one
            // or the other.
            if (i > 0) put("or ");
            put_format("%s ", record_name(step->record_list[i]));
        }
    } else {
        put_format("%s ", record_name(step->record_type));
    }
    put("thru ");
    // The meaning of link depends on the kind: a field index for address and foreign key steps, a
    // set index for member and owner steps. Root and key scan steps do not use it and name the
    // record's data file.
    switch (step->kind) {
        case kStepAddress:
            put_format("db_addr field %s", field_name(step->link));
            break;
        case kStepRoot:
        case kStepKeyScan:
            put_format("file %s", data_file_name(step->record_type));
            break;
        case kStepForeign:
            put_format("foreign key field %s", field_name(step->link));
            break;
        case kStepMember:
            put_format("member of %s", set_name(step->link));
            break;
        case kStepOwner:
            put_format("owner of %s", set_name(step->link));
            break;
        default:
            break;
    }
    put_char('\n');
    if (step->successors != nullptr) {
        // The array ends with a null pointer. The first successor is introduced by "to" and the
        // later ones by "and", all one level below this step.
        for (int32_t i = 0; step->successors[i] != nullptr; ++i)
            pr_path(step->successors[i], i == 0 ? kPathThen : kPathAlso);
    }
    // The outermost call leaves the level at 0; the others give back the level they found.
    s.level = mode == kPathFirst ? 0 : saved_level;
}

void pr_expr(char kind, const void* expression) {
    if (expression == nullptr) return;
    // The kind decides which type the untyped pointer is cast to, so the two must belong together.
    // A kind other than these two writes nothing.
    if (kind == kExprNode) {
        const auto* node = static_cast<const ExprNode*>(expression);
        // Each node gets its own parentheses, so the grouping shows without knowledge of operator
        // precedence: a price plus a quantity times 2 prints as (PRICE+(QTY*2)).
        put_char('(');
        put_expr_ref(node->left);
        // The node stores the operator as its own character code, so no table is needed.
        put_char(static_cast<char>(node->op));
        put_expr_ref(node->right);
        put_char(')');
    } else if (kind == kExprTerm) {
        put_term(static_cast<const ExprTerm*>(expression));
    }
}

void pr_where(const CondNode* condition) {
    if (condition == nullptr) return;
    // A node with a predicate is a leaf, and its left and right are not looked at. Otherwise it
    // joins two conditions, and the parentheses below keep their grouping visible.
    if (condition->pred != nullptr) {
        put_predicate(condition->pred);
        return;
    }
    put_char('(');
    pr_where(condition->left);
    put(connective_word(condition->connective));
    pr_where(condition->right);
    put_char(')');
}

void pr_val(const QueryValue* value) {
    if (value == nullptr) return;
    switch (value->type) {
        case kValNull:
            put("** NULL **");
            break;
        case kValInt:
            put_format("%d", value->value.ival);
            break;
        case kValLong:
            put_format("%" PRId64, value->value.lval);
            break;
        case kValDouble:
        case kValUDouble:
            // Both double kinds share dval and print with six decimals, so 2.5 appears as
            // 2.500000.
            put_format("%lf", value->value.dval);
            break;
        case kValText:
            put_format("\"%s\"", text_or_empty(value->value.sval));
            break;
        case kValUInt:
            put_format("%u", value->value.uval);
            break;
        case kValULong:
            put_format("%" PRIu64, value->value.ulval);
            break;
        case kValDbAddr: {
            // The literal form of a database address: file number and slot.
            const uint64_t dba = value->value.dba;
            // The file number is in the top 8 bits and the slot in the low 56, so
            // 0x0200000000000005 prints as @[2:5].
            put_format("@[%u:%" PRIu64 "]", static_cast<unsigned>(dba >> 56),
                       dba & ((uint64_t{1} << 56) - 1));
            break;
        }
        default:
            break;
    }
}
