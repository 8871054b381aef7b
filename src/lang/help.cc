// The HELP statement; see help.h.
#include "lang/help.h"

#include <cstdio>

#include "base/allocator.h"
#include "base/query_status.h"
#include "lang/macros.h"
#include "output/output_state.h"
#include "output/text_utils.h"
#include "query/catalogue.h"

// Answers HELP, either with a fixed list of statements or with what a given name stands for. For a
// name, qlisthelp converts it to upper case, qhelp looks it up among macros, fields and views, and
// each match becomes one entry of a linked list that is then printed as a sentence. The list is
// held in this shared state and replaced by the next lookup. Entries only point to texts held by
// the macro, field and view definitions, so an answer must be used before those change.
HelpState qhelp_state;

namespace {

// Appends one line to the answer; false when memory runs out.
bool add_line(char kind, const char* text) {
    auto* entry = static_cast<HelpEntry*>(q_calloc(1, sizeof(HelpEntry)));
    if (entry == nullptr) return false;
    entry->kind = kind;
    entry->text = text;
    entry->next = nullptr;
    // curr_help is the tail and has a meaning only while the list is not empty; it lets a line be
    // appended without walking the list.
    if (qhelp_state.qhelp_list == nullptr) {
        qhelp_state.qhelp_list = entry;
    } else {
        qhelp_state.curr_help->next = entry;
    }
    qhelp_state.curr_help = entry;
    return true;
}

// An unknown letter gives a neutral word, so the sentence in qlisthelp stays complete.
const char* kind_word(char kind) {
    switch (kind) {
        case 'm':
            return "macro";
        case 'f':
            return "field";
        case 'r':
            return "record";
        case 's':
            return "set";
        case 'p':
            return "path view";
        default:
            return "name";
    }
}

// The statements, one line each, for HELP without a name.
constexpr const char* kStatementHelpLines[] = {
    "Statements (each ends with \";\"):",
    "  SELECT cols FROM view [WHERE ...] [ORDER BY ...] [GROUP BY ... [HAVING ...]]",
    "                              rows of a record type, set or path view",
    "  DISPLAY / REPORT SELECT ... [CALCULATE ...] [USING form] [INTO ...]",
    "                              a select with breaks, a report form or an output file",
    "  SET setting value           change a setting (LENGTH, WIDTH, OUTPUT, TITLE, ...)",
    "  SHOW ALL | FIELD | VIEW | MACRO ...",
    "                              show settings, fields, views or macros",
    "  DEFINE name AS \"text\"       define a macro",
    "  FIELD name ...              display format, description or a computed field",
    "  CREATE VIEW name PATH ...   define a path view",
    "  [RUN] name [(\"arg\", ...)]   run the statement file name.qrf",
    "  HELP [name]                 this list, or what a macro, field or view is",
    "  END                         end the program",
    "HELP name; tells what a name is; SHOW VIEW *; lists the views; \\d lists the record",
    "types (\\? lists the backslash commands, ? the statement editor's).",
};

}  // namespace

void qhelp_statements() {
    if (output_state.qdev == kDevNone || output_state.qinto == nullptr) return;
    for (const char* line : kStatementHelpLines) std::fprintf(output_state.qinto, "%s\n", line);
}

void qhelpfree() {
    HelpEntry* entry = qhelp_state.qhelp_list;
    while (entry != nullptr) {
        // The link is read before the entry is freed, because the entry may not be touched
        // afterwards.
        HelpEntry* next = entry->next;
        q_free(entry);
        entry = next;
    }
    // Clearing both pointers lets this be called again with nothing to release, as qhelp does at
    // the start of each lookup.
    qhelp_state = HelpState{};
}

HelpEntry* qhelp(const char* name) {
    qhelpfree();
    if (name == nullptr) return nullptr;

    if (const MacroEntry* macro = qfindmac(name); macro != nullptr) {
        // A macro without a description is explained by its replacement text.
        const char* text = macro->description != nullptr ? macro->description : macro->definition;
        if (!add_line('m', text)) return nullptr;
    }

    // A field lookup that fails sets q_status; HELP is never an error, so keep the status.
    const int32_t status = q_status;
    FieldNameEntry* field = nullptr;
    FieldQualifier* element = nullptr;
    const bool found_field = qfindfld(name, nullptr, &field, &element) == 0 && field != nullptr;
    q_status = status;
    if (found_field) {
        // The text may be null here; the entry is still added, since knowing that the name is a
        // field is an answer in itself.
        const char* text = field->definition != nullptr ? field->definition->description : nullptr;
        if (!add_line('f', text)) return nullptr;
    }

    if (const ViewEntry* view = qfindrel(name); view != nullptr) {
        // The view's own kind letter is passed on, so record, set and path views are told apart in
        // the output. If memory runs out, entries already added stay in qhelp_state until the next
        // qhelpfree.
        if (!add_line(view->kind, view->definition)) return nullptr;
    }
    return qhelp_state.qhelp_list;
}

void qlisthelp(char* name) {
    if (name == nullptr) return;
    if (output_state.qdev == kDevNone || output_state.qinto == nullptr) {
        // The name belongs to this function, so it is released on this early way out too.
        q_free(name);
        return;
    }
    // Changed in place, so the lookup and the printed lines both use the upper-case form.
    upshift(name);
    std::FILE* out = output_state.qinto;
    const HelpEntry* entry = qhelp(name);
    if (entry == nullptr) {
        std::fprintf(out, "no help available for %s\n", name);
    }
    // A name can match more than once and gets a line for each match, for example "X is a macro
    // described as ..." followed by "X is a field." when the field has no description.
    for (; entry != nullptr; entry = entry->next) {
        std::fprintf(out, "%s is a %s", name, kind_word(entry->kind));
        if (entry->text != nullptr) {
            std::fprintf(out, " described as %s.\n", entry->text);
        } else {
            std::fputs(".\n", out);
        }
    }
    q_free(name);
}
