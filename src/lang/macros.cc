// The macro table: definition, lookup and the SHOW MACRO listing; see macros.h.
#include "lang/macros.h"

#include <cstdio>
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/text_utils.h"

// Keeps the session's macros in one linked list, qmacros, that the functions below share.
// Definitions enter through qmacdef, directly or by way of the copying q_defmacro, and every
// lookup goes through qfindmac. qmactab and qmaclast must change together: both are null when the
// list is empty, otherwise qmaclast is the entry whose next is null.
MacroState qmacros;

namespace {

constexpr const char* kMacroListPageText = "PAGE %-3d OF MACRO LISTING";
constexpr const char* kMacroListHeading = "MACRO                      DEFINITION";

void release(char* text) {
    if (text != nullptr) q_free(text);
}

}  // namespace

// Compares case-sensitively, so a caller must upper-case the name first: "abc" does not find the
// entry "ABC".
MacroEntry* qfindmac(const char* name) {
    if (name == nullptr) return nullptr;
    for (MacroEntry* entry = qmacros.qmactab; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

// The caller must not touch the three strings after the call, whatever it returns: they are either
// stored in the table or released.
int qmacdef(char* name, char* definition, char* description) {
    if (name == nullptr || definition == nullptr) {
        release(name);
        release(definition);
        release(description);
        q_status = kErrNoMemory;
        return kErrNoMemory;
    }
    // Must come before the lookup, or "Abc" would miss an existing "ABC" and add a second entry
    // for it.
    upshift(name);
    MacroEntry* entry = qfindmac(name);
    if (entry != nullptr) {
        // The entry keeps its own name and its place in the list.
        q_free(name);
        // The old texts are freed here, so pointers obtained earlier from q_getmacro are dangling
        // after a redefinition.
        release(entry->definition);
        release(entry->description);
    } else {
        // Allocated before any link is changed, so a failure leaves the list as it was.
        entry = static_cast<MacroEntry*>(q_calloc(1, sizeof(MacroEntry)));
        if (entry == nullptr) {
            release(name);
            release(definition);
            release(description);
            q_status = kErrNoMemory;
            return kErrNoMemory;
        }
        // qmaclast is only followed when the list has a head. For the first macro, head and tail
        // become the same entry.
        if (qmacros.qmactab == nullptr) {
            qmacros.qmactab = entry;
        } else {
            qmacros.qmaclast->next = entry;
        }
        qmacros.qmaclast = entry;
        entry->name = name;
        entry->next = nullptr;
    }
    entry->definition = definition;
    entry->description = description;
    q_status = 0;
    return 0;
}

extern "C" int q_defmacro(const char* name, const char* definition, const char* description) {
    if (name == nullptr) {
        q_status = kErrNoMemory;
        return kErrNoMemory;
    }
    char* name_copy = q_strdup(name);
    char* definition_copy = nullptr;
    char* description_copy = nullptr;
    bool failed = name_copy == nullptr;
    // A null definition is not a copy failure; it is passed on as null and qmacdef refuses it. A
    // null description is accepted.
    if (!failed && definition != nullptr) {
        definition_copy = q_strdup(definition);
        failed = definition_copy == nullptr;
    }
    if (!failed && description != nullptr) {
        description_copy = q_strdup(description);
        failed = description_copy == nullptr;
    }
    if (failed) {
        // Copies already made are not used.
        release(name_copy);
        release(definition_copy);
        release(description_copy);
        q_status = kErrNoMemory;
        return kErrNoMemory;
    }
    return qmacdef(name_copy, definition_copy, description_copy);
}

int q_getmacro(char* name, const char** definition, const char** description) {
    if (name == nullptr) return 0;
    upshift(name);
    const MacroEntry* entry = qfindmac(name);
    if (entry == nullptr) return 0;
    if (definition != nullptr) *definition = entry->definition;
    if (description != nullptr) *description = entry->description;
    return 1;
}

// Owns name, so each return path has to release it; the full listing is reached only with a null
// name.
void qshowmac(char* name) {
    if (output_state.qdev == kDevNone || output_state.qinto == nullptr) {
        release(name);
        return;
    }
    std::FILE* out = output_state.qinto;
    if (qmacros.qmactab == nullptr) {
        std::fputs("No macros defined\n", out);
        release(name);
        return;
    }
    if (name != nullptr) {
        upshift(name);
        const MacroEntry* entry = qfindmac(name);
        if (entry != nullptr) {
            std::fprintf(out, "MACRO NAME : %s\n", entry->name);
            std::fprintf(out, "DEFINITION : %s\n", entry->definition);
            if (entry->description != nullptr)
                std::fprintf(out, "DESCRIPTION: %s\n", entry->description);
        } else {
            std::fprintf(out, "Macro \"%s\" not defined\n", name);
        }
        q_free(name);
        return;
    }
    // The listing pages like every other: a page header and the heading at the top of each page
    // (none when the page length is 0), one row per macro cut to the line width, and the page
    // prompt on the terminal. A quit at the prompt ends it.
    qsetpagtxt(kMacroListPageText);
    qsetline(output_texts.qhdrtxt, kMacroListHeading);
    output_texts.qhdrlines = 1;
    qoutinit();
    for (const MacroEntry* entry = qmacros.qmactab; entry != nullptr; entry = entry->next) {
        // The name is padded or cut to 26 characters and followed by a blank, which keeps the
        // definitions aligned under the heading.
        std::snprintf(output_texts.qrowtxt, kLineMax + 1, "%-26.26s %s", entry->name,
                      entry->definition);
        // A zero result stops the rows, but qoutflush below still runs.
        if (qoutput(kOpRow) == 0) break;
    }
    qoutflush();
}

void qmacfree() {
    MacroEntry* entry = qmacros.qmactab;
    while (entry != nullptr) {
        // Read before q_free(entry), since the link is gone with the entry.
        MacroEntry* next = entry->next;
        release(entry->name);
        release(entry->definition);
        release(entry->description);
        q_free(entry);
        entry = next;
    }
    // Clears head and tail, so later lookups see an empty table and the next definition starts a
    // new list.
    qmacros = MacroState{};
}
