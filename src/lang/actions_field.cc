// Statement actions of the field statement (FIELD / COLUMN): the name and its expression or
// alias, coded values and translations, the DISPLAY AS format, the foreign key and the
// description, all completed into the name's FieldDefinition by qact490.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "eval/expr_type.h"
#include "lang/actions_internal.h"
#include "output/dates.h"
#include "output/formats.h"
#include "query/catalogue.h"
#include "query/query_free.h"

namespace {

// An alias carries the index of the field it stands for, but the slot in qfld_names still points
// to the field's own entry. Comparing the two tells a dictionary name from its aliases, and the
// range check keeps a computed name's -1 out of the array.
bool is_dictionary_entry(const FieldNameEntry* entry) {
    return entry->field_index >= 0 && entry->field_index < qcatalog.qsize_fd &&
           qcatalog.qfld_names[entry->field_index] == entry;
}

// Returns null when memory runs out, leaving the caller to report it. The foreign key starts at -1
// because 0 is a valid field index.
FieldDefinition* new_definition(const char* qualifier) {
    auto* def = static_cast<FieldDefinition*>(q_calloc(1, sizeof(FieldDefinition)));
    if (def == nullptr) return nullptr;
    def->foreign_key = -1;
    def->expr_kind = kExprNone;
    if (qualifier != nullptr) {
        def->qualifier = q_strdup(qualifier);
        if (def->qualifier == nullptr) {
            q_free(def);
            return nullptr;
        }
    }
    return def;
}

void free_translation(TranslationList* list) {
    if (list == nullptr) return;
    // A definition releases its translation with it; a scratch one does it here.
    auto* scratch = static_cast<FieldDefinition*>(q_calloc(1, sizeof(FieldDefinition)));
    if (scratch == nullptr) return;
    scratch->expr_kind = kExprNone;
    scratch->format.translation = list;
    qflddeffree(scratch);
}

// Accepts widths up to and including kMaxDisplayWidth. Setting width_given stops qact490 from
// falling back to the width already in the definition.
int set_width(int32_t width, int32_t pos) {
    if (width >= kMaxDisplayWidth + 1) return act_fail(kErrDisplayWidth, pos);
    qactstate.pending_format.width = width;
    qactstate.width_given = 1;
    return 0;
}

char numeric_letter(int type_token) {
    switch (type_token) {
        case TK_MONEY:
            return kFmtMoney;
        case TK_FIXED:
            return kFmtFixed;
        case TK_INT:
            return kFmtInt;
        case TK_SHORT:
            return kFmtInt;  // SHORT shows as an int: one letter for both
        case TK_LONG:
            return kFmtLong;
        case TK_DATE:
            return kFmtDate;
        case TK_TIME:
            return kFmtTime;
        default:
            return kFmtDouble;  // FLOAT, DOUBLE
    }
}

// May a dictionary field of type `field` be shown with display type `display`?
bool display_suits(char display, char field, bool coded) {
    // Coded values show their text instead of the stored value, so only the character type fits,
    // whatever the field holds.
    if (coded) return display == kFmtChar;
    switch (display) {
        case kFmtDouble:
            return field == 'F' || field == 'f' || field == 'c';
        case kFmtMoney:
            return field == 'F' || field == 'f' || field == 's' || field == 'i' || field == 'l';
        case kFmtDate:
        case kFmtTime:
        case kFmtFixed:
            return field == 's' || field == 'i' || field == 'l';
        case kFmtInt:
            return field == 's' || field == 'i';
        default:
            return display == field;
    }
}

bool same_storage(const FieldEntry& a, const FieldEntry& b) {
    return a.type == b.type && a.length == b.length;
}

// The members of a group field (the fields that follow it marked as group members).
int group_members(int32_t group, int32_t* members, int max) {
    int n = 0;
    // Stops at the first field without the member flag. For a group at 5 with 6 and 7 flagged and
    // 8 not, it stores 6 and 7 and returns 2.
    for (int32_t f = group + 1; f < qcatalog.qsize_fd && n < max; ++f) {
        if ((db_global.field_table[f].flags & STRUCTFLD) == 0) break;
        members[n++] = f;
    }
    return n;
}

// The components of a compound key in key-table order.
int key_components(int32_t key, int32_t* components, int max) {
    const FieldEntry& k = db_global.field_table[key];
    int n = 0;
    // For a compound key, offset is the index of its first row in the key table, and its rows are
    // adjacent, so a row of another key ends the list.
    for (int32_t i = k.offset; i < db_global.size_kt && n < max; ++i) {
        if (db_global.key_table[i].key != key) break;
        components[n++] = db_global.key_table[i].field;
    }
    return n;
}

// Do a foreign-key field and the primary key it names agree in type and length?
bool keys_match(int32_t field, int32_t primary) {
    constexpr int kMaxParts = 64;
    const FieldEntry& f = db_global.field_table[field];
    const FieldEntry& p = db_global.field_table[primary];
    if (p.type != GROUPED && p.type != COMKEY) return same_storage(f, p);
    int32_t parts[kMaxParts];
    const int nparts = p.type == GROUPED ? group_members(primary, parts, kMaxParts)
                                         : key_components(primary, parts, kMaxParts);
    if (nparts == 0) return false;
    // A foreign key that is not a group is compared with the first part only, so it can refer to a
    // compound key by its leading component.
    if (f.type != GROUPED) return same_storage(f, db_global.field_table[parts[0]]);
    int32_t mine[kMaxParts];
    const int nmine = group_members(field, mine, kMaxParts);
    // A group must have as many members as the primary key has parts, and they are then compared
    // pair by pair in order.
    if (nmine != nparts) return false;
    for (int i = 0; i < nparts; ++i) {
        if (!same_storage(db_global.field_table[mine[i]], db_global.field_table[parts[i]]))
            return false;
    }
    return true;
}

// Takes over text and any owned string inside value, whether it succeeds or fails: the list holds
// them on success and they are released here on failure. Callers must not free either one
// afterwards.
int add_code(QueryValue value, char* text, int32_t pos) {
    TranslationList* list = qactstate.pending_values;
    auto* code = static_cast<CodedValue*>(q_calloc(1, sizeof(CodedValue)));
    if (list == nullptr || code == nullptr) {
        if (code != nullptr) q_free(code);
        if (value.type == kValText && value.storage == kStoreOwned) q_free(value.value.sval);
        qdrop_text(text);
        return act_fail(kErrNoMemory, pos);
    }
    code->value = value;
    code->text = text;
    // Walking by the address of the link appends to an empty list and to a filled one alike, and
    // keeps the codes in the order they were written.
    CodedValue** tail = &list->values;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = code;
    // The column grows to its longest text: after "Yes", "No" and "Maybe" a width that began at 0
    // is 5.
    const auto length = static_cast<int32_t>(std::strlen(text));
    if (length > qactstate.pending_format.width) qactstate.pending_format.width = length;
    return 0;
}

// Replaces any list already pending and turns the display into left-justified text. Starting
// last_code at -1 makes the first code without a number 0.
int start_values(char kind, int32_t pos) {
    ActionState& a = qactstate;
    free_translation(a.pending_values);
    a.pending_values = static_cast<TranslationList*>(q_calloc(1, sizeof(TranslationList)));
    if (a.pending_values == nullptr) return act_fail(kErrNoMemory, pos);
    a.pending_values->kind = kind;
    a.pending_values->last_code = -1;
    a.pending_format.type = kFmtChar;
    a.pending_format.justification = kJustLeft;
    return 0;
}

void release_literal(QqValue* literal) {
    qdrop_value(*literal);
    literal->ptr = nullptr;
}

}  // namespace

// Must run before the other actions of the statement. A blank type means that none was given,
// which qact490 tests for, and -1 means no foreign key.
void qact480(const QqValue* /*keyword*/) {
    qact_parse_cleanup();
    ActionState& a = qactstate;
    a.pending_format = DisplayFormat{};
    a.pending_format.type = ' ';
    a.pending_format.justification = ' ';
    a.pending_format.picture = kPicPlain;
    a.foreign_key = -1;
}

// Without an expression the name must already exist, and a definition is made for it on first use.
// With one, the name is created or redefined. Either way the entry is left in field_entry for
// qact490 to complete.
int qact500(const QqValue* qualifier, const QqValue* name, QqValue* expression, int lookahead) {
    ActionState& a = qactstate;
    const char* qual = qualifier != nullptr ? qualifier->name : nullptr;
    a.field_pos = name->pos;
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;

    if (expression == nullptr) {
        if (qfindfld(name->name, qual, &entry, &element) != 0 || entry == nullptr)
            return act_fail(kErrField, name->pos);
        if (entry->definition == nullptr) {
            FieldDefinition* def = new_definition(qual);
            if (def == nullptr) return act_fail(kErrNoMemory, name->pos);
            const FieldEntry* fe = act_field_entry(entry);
            // Groups and compound keys get no default format; their new definition keeps the
            // zeroed one.
            if (fe != nullptr && fe->type != GROUPED && fe->type != COMKEY &&
                qfldfmt(fe, &def->format) != 0) {
                qflddeffree(def);
                return act_fail(q_status, name->pos);
            }
            entry->definition = def;
        }
        a.field_entry = entry;
        return 0;
    }

    // name EQ expression
    const ExprRef expr = qact_expr(*expression);
    // The expression now belongs to this function. It ends up in the definition, or is freed by
    // fail or once a plain alias is resolved.
    expression->ptr = nullptr;
    qdrop_text(qact_exprtext(lookahead));
    qact_capture(0);
    auto fail = [&](int32_t status) {
        qxprfree(expr);
        return act_fail(status, name->pos);
    };
    // Only a dictionary field's own name is refused; an existing alias or computed name may be
    // redefined.
    if (qfindfld(name->name, nullptr, &entry, &element) == 0 && entry != nullptr &&
        is_dictionary_entry(entry))
        return fail(kErrDdlField);
    if (const int status = qaddfld(name->name, qual, &entry); status != 0) return fail(status);
    // Not finding the name is the normal case for a new one, so any status the lookup left behind
    // is cleared.
    q_status = 0;
    FieldDefinition* def = entry->definition;
    if (def == nullptr) {
        def = new_definition(qual);
        if (def == nullptr) return fail(kErrNoMemory);
        entry->definition = def;
    }
    // The former expression goes.
    if (def->expr_kind != kExprNone && def->expr != nullptr)
        qxprfree(ExprRef{def->expr_kind, def->expr});
    // Cleared right after the release, so an error return further down cannot leave the definition
    // pointing at a freed expression.
    def->expr_kind = kExprNone;
    def->expr = nullptr;

    const ExprTerm* term = expr.term();
    // Only a single field term without a minus sign is an alias. A negated field, or a name that
    // is itself computed and has no index, goes to the computed branch.
    if (term != nullptr && term->kind == kTermField && term->sign != '-' &&
        term->field != nullptr && term->field->field_index >= 0) {
        // An alias of a field.
        const FieldNameEntry* aliased = term->field;
        const FieldEntry* fe = act_field_entry(aliased);
        const FieldDefinition* adef = aliased->definition;
        free_translation(def->format.translation);
        def->format = DisplayFormat{};
        def->foreign_key = adef != nullptr ? adef->foreign_key : -1;
        if (adef != nullptr) {
            def->format = adef->format;
            // The copied format still points at the other field's translation. Dropping the
            // pointer keeps one owner per list, and means an alias does not inherit coded values.
            def->format.translation = nullptr;
        } else if (const int status = qexpfmt(&expr, &def->format); status != 0) {
            return fail(status);
        }
        const FieldQualifier* head = &qcatalog.qfldval[aliased->field_index];
        if (term->qualifier != nullptr && term->qualifier != head &&
            term->qualifier->qualifier != nullptr) {
            qdrop_text(def->qualifier);
            def->qualifier = q_strdup(term->qualifier->qualifier);
            if (def->qualifier == nullptr) return fail(kErrNoMemory);
        }
        // A term that covers less than the whole field is an array element. With five 4-byte
        // elements in a 20-byte field, the third has offset 8, and the first has offset 0 but
        // width 4 instead of 20.
        const bool element_of_array =
            fe != nullptr && (term->offset != 0 || term->width != fe->length);
        if (element_of_array) {
            // An index can only name a whole field, so the element is kept as an expression.
            entry->field_index = -1;
            def->expr_kind = expr.kind;
            def->expr = expr.ptr;
        } else {
            // Sharing the index is all a whole-field alias needs. With no expression stored,
            // qact490 checks its display type as it does for the dictionary field.
            entry->field_index = aliased->field_index;
            qxprfree(expr);
        }
    } else {
        // A computed name holds no stored value: it refers to no primary key.
        entry->field_index = -1;
        def->foreign_key = -1;
        free_translation(def->format.translation);
        def->format = DisplayFormat{};
        // The format is worked out before the expression is stored, because fail frees the
        // expression and the definition must not hold it by then.
        if (const int status = qexpfmt(&expr, &def->format); status != 0) return fail(status);
        def->expr_kind = expr.kind;
        def->expr = expr.ptr;
    }
    a.field_entry = entry;
    a.field_has_expr = 1;
    return 0;
}

int qact530(const QqValue* keyword) {
    return start_values(kCodedValues, keyword->pos);
}

// A text without a code takes the number after the last one: 0 at first, or 6 after an explicit 5.
int qact540(QqValue* literal) {
    auto* value = static_cast<QueryValue*>(literal->ptr);
    const int32_t pos = literal->pos;
    if (value->type != kValText) {
        release_literal(literal);
        return act_fail(kErrCodedValue, pos);
    }
    char* text = value->value.sval;
    // Only the wrapper is freed; its string lives on as the text of the code.
    q_free(value);
    literal->ptr = nullptr;
    TranslationList* list = qactstate.pending_values;
    const int64_t code = list->last_code + 1;
    list->last_code = code;
    QueryValue number{};
    // The sum is made in 64 bits, so the code after 2147483647 is 2147483648, stored as a long.
    if (code >= INT32_MIN && code <= INT32_MAX) {
        number.type = kValInt;
        number.value.ival = static_cast<int32_t>(code);
    } else {
        number.type = kValLong;
        number.value.lval = code;
    }
    return add_code(number, text, pos);
}

int qact550(QqValue* literal, QqValue* text) {
    auto* value = static_cast<QueryValue*>(literal->ptr);
    char* shown = text->sval;
    text->sval = nullptr;
    const int32_t pos = literal->pos;
    TranslationList* list = qactstate.pending_values;
    bool accepted = false;
    if (value->type == kValInt || value->type == kValLong) {
        const int64_t code = value->type == kValInt ? value->value.ival : value->value.lval;
        // Numeric codes must rise strictly: after 5, both 5 and 3 are refused. Since last_code
        // starts at -1, so is a negative code.
        if (code > list->last_code) {
            list->last_code = code;
            accepted = true;
        }
    } else if (value->type == kValText) {
        // Text codes are accepted only while no numeric code has been given.
        accepted = list->last_code == -1;
    }
    if (!accepted) {
        release_literal(literal);
        qdrop_text(shown);
        return act_fail(kErrCodedValue, pos);
    }
    const QueryValue code = *value;
    q_free(value);
    literal->ptr = nullptr;
    return add_code(code, shown, pos);
}

void qact510() {
    qactstate.pending_format.translation = qactstate.pending_values;
}

// The list has to exist before it can take over the argument, so the literal is released here if
// start_values fails.
int qact520(QqValue* literal) {
    auto* value = static_cast<QueryValue*>(literal->ptr);
    if (const int status = start_values(kTranslation, literal->pos); status != 0) {
        release_literal(literal);
        return status;
    }
    qactstate.pending_values->argument = *value;
    q_free(value);
    literal->ptr = nullptr;
    qactstate.pending_format.translation = qactstate.pending_values;
    return 0;
}

// This is where display_given is set, and without it qact490 ignores the pending format. A token
// other than the three still counts as a clause but leaves the justification blank.
void qact560(int justification) {
    ActionState& a = qactstate;
    a.display_given = 1;
    switch (justification) {
        case TK_LEFT:
            a.pending_format.justification = kJustLeft;
            break;
        case TK_CENTER:
            a.pending_format.justification = kJustCentre;
            break;
        case TK_RIGHT:
            a.pending_format.justification = kJustRight;
            break;
        default:
            break;
    }
}

void qact570() {}  // the DISPLAY AS clause is complete; qact490 stores it

// Dates and times bring their own width, and a date uses decimals for its format number, here 1.
// The other types leave width_given unset, so qact490 keeps the former width.
int qact580(int type_token, const QqValue* /*keyword*/) {
    DisplayFormat& f = qactstate.pending_format;
    f.type = numeric_letter(type_token);
    if (type_token == TK_DATE) {
        f.width = kDateWidth;
        f.decimals = 1;
        qactstate.width_given = 1;
    } else if (type_token == TK_TIME) {
        f.width = kTimeWidth;
        qactstate.width_given = 1;
    }
    return 0;
}

// Width 10 with 2 decimals passes, while width 5 with 5 decimals is refused.
int qact590(int type_token, const QqValue* width, const QqValue* decimals) {
    DisplayFormat& f = qactstate.pending_format;
    if (const int status = set_width(width->ival, width->pos); status != 0) return status;
    f.type = numeric_letter(type_token);
    // A date's second number is its date format (any number outside the table shows as the
    // first format); every other type's decimals must leave room in the width.
    if (type_token != TK_DATE && decimals->ival >= width->ival)
        return act_fail(kErrWidthDecimals, decimals->pos);
    f.decimals = decimals->ival;
    f.picture = kPicPlain;
    return 0;
}

// The picture text is taken from the token and dropped before any return. The decimals come from
// the picture, so they can be checked against the width only after qnumfmt has read it.
int qact600(int type_token, const QqValue* width, QqValue* picture) {
    char* text = picture->sval;
    picture->sval = nullptr;
    DisplayFormat& f = qactstate.pending_format;
    char kind = kPicPlain;
    int32_t decimals = 0;
    const int status = qnumfmt(text, &kind, &decimals);
    qdrop_text(text);
    if (status != 0) return act_fail(status, picture->pos);
    if (const int w = set_width(width->ival, width->pos); w != 0) return w;
    if (decimals >= width->ival) return act_fail(kErrWidthDecimals, width->pos);
    f.type = numeric_letter(type_token);
    f.picture = kind;
    f.decimals = decimals;
    return 0;
}

int qact605(int type_token, const QqValue* width) {
    if (const int status = set_width(width->ival, width->pos); status != 0) return status;
    qactstate.pending_format.type = numeric_letter(type_token);
    return 0;
}

// A result of 0 from qdatefmt means the text is no date format. Any other number is kept in
// decimals, the place where a date holds its format.
int qact610(QqValue* date_format, const QqValue* width) {
    char* text = date_format->sval;
    date_format->sval = nullptr;
    const int number = qdatefmt(text);
    qdrop_text(text);
    if (number == 0) return act_fail(kErrDateFormat, date_format->pos);
    if (const int status = set_width(width->ival, width->pos); status != 0) return status;
    qactstate.pending_format.type = kFmtDate;
    qactstate.pending_format.decimals = number;
    return 0;
}

// A width alone leaves the type blank, and qact490 then fills in the type of the field or of its
// expression.
int qact615(const QqValue* width) {
    return set_width(width->ival, width->pos);
}

// The field named must be a key, which also rules out computed names. Its type and length are
// compared later by qact490, which reports a mismatch at the position saved here.
int qact620(const QqValue* qualifier, const QqValue* name) {
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;
    if (qfindfld(name->name, qualifier != nullptr ? qualifier->name : nullptr, &entry, &element) !=
            0 ||
        entry == nullptr)
        return act_fail(kErrField, name->pos);
    const FieldEntry* fe = act_field_entry(entry);
    if (fe == nullptr || fe->key == NOKEY) return act_fail(kErrForeignKey, name->pos);
    qactstate.foreign_key = entry->field_index;
    qactstate.foreign_key_pos = name->pos;
    q_status = 0;
    return 0;
}

void qact_flddescribe(char* description) {
    qdrop_text(qactstate.description);
    qactstate.description = description;
}

// Runs last and moves the pending parts into the definition. The description and the value list
// change owner here, so their pending pointers are cleared as they are handed over.
int qact490() {
    ActionState& a = qactstate;
    FieldNameEntry* entry = a.field_entry;
    if (entry == nullptr || entry->definition == nullptr) return act_fail(kErrField, a.field_pos);
    FieldDefinition* def = entry->definition;
    const FieldEntry* fe = act_field_entry(entry);

    if (a.foreign_key >= 0) {
        if (fe == nullptr || !keys_match(entry->field_index, a.foreign_key))
            return act_fail(kErrKeyMismatch, a.foreign_key_pos);
        def->foreign_key = a.foreign_key;
    }
    if (a.description != nullptr) {
        qdrop_text(def->description);
        def->description = a.description;
        a.description = nullptr;
    }
    // Coded values need a DISPLAY AS clause to show them. Without either, the existing format
    // stays untouched.
    if (!a.display_given) {
        if (a.pending_values != nullptr) return act_fail(kErrNoDisplay, a.field_pos);
        q_status = kStatusField;
        return 0;
    }
    DisplayFormat f = a.pending_format;
    // A whole-field alias passes this test too, since it has an index and no expression. Computed
    // names and array elements skip the type check.
    const bool dictionary_field =
        fe != nullptr && entry->field_index >= 0 && def->expr_kind == kExprNone;
    if (dictionary_field) {
        if (f.type == ' ') f.type = fe->type;
        if (!display_suits(f.type, fe->type, a.pending_values != nullptr))
            return act_fail(kErrDisplayType, a.field_pos);
    } else if (f.type == ' ') {
        f.type = def->format.type;
    }
    // A DISPLAY AS clause without LEFT, CENTER or RIGHT leaves the justification blank, which
    // shows as left: the former justification is not kept.
    if (!a.width_given && a.pending_values == nullptr) {
        // The former width is kept, but the decimals only if the type is unchanged. A money field
        // of width 12 with 2 decimals, redisplayed as INT, keeps 12 and takes the pending
        // decimals.
        f.width = def->format.width;
        f.decimals = f.type == def->format.type ? def->format.decimals : f.decimals;
    }
    // The old list must go before the format is overwritten, as that holds the only pointer to it.
    // The comparison prevents freeing the list about to be stored.
    if (def->format.translation != a.pending_values) free_translation(def->format.translation);
    f.translation = a.pending_values;
    a.pending_values = nullptr;
    def->format = f;
    q_status = kStatusField;
    return 0;
}
