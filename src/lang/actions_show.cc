// SHOW of the settings: the output, date and character settings, one line each on standard
// output. Nothing is written while the output device is none.
#include <cstdio>

#include "base/session.h"
#include "lang/actions_internal.h"
#include "output/dates.h"
#include "output/output_state.h"
#include "query/key_access.h"

namespace {

// Prints the current settings on standard output, reading them from the shared output, key-access
// and session state. Control enters at qshowpar, which takes a keyword token and runs the helper
// for that setting. For TK_ALL it prints the settings that have no helper itself and then calls
// the same helpers, so a setting shown alone and in the full list reads alike. The labels are
// padded to one width so that the equals signs line up.
void show_length() {
    std::printf("output length     = %d\n", output_state.qlen_def);
}

void show_width() {
    std::printf("output width      = %d\n", output_state.qwid_def);
}

void show_printer() {
    std::printf("printer           = \"%s\"\n", output_state.qprinter);
}

// The label is written without a newline and the switch completes the line, so a new device case
// must end the line itself, as puts does and the printf formats do with \n.
void show_output() {
    const OutputState& o = output_state;
    std::fputs("current output    = ", stdout);
    switch (o.qdev) {
        case kDevNone:
            std::puts("null");
            break;
        case kDevTerminal:
            std::puts("terminal");
            break;
        case kDevPrinter:
            std::puts("printer");
            break;
        case kDevFile:
            std::printf("file \"%s\"\n", o.qoutfile);
            break;
        case kDevAscii:
            std::printf("ascii file \"%s\"\n", o.qoutfile);
            break;
        case kDevDif:
            std::printf("dif file \"%s\"\n", o.qoutfile);
            break;
        case kDevCsv:
            std::printf("csv file \"%s\"\n", o.qoutfile);
            break;
        // A device without a case still ends the line, leaving the value empty.
        default:
            std::putchar('\n');
            break;
    }
}

}  // namespace

void qshowpar(int which) {
    const OutputState& o = output_state;
    if (o.qdev == kDevNone) return;
    switch (which) {
        case TK_LENGTH:
            show_length();
            break;
        case TK_WIDTH:
            show_width();
            break;
        case TK_PRINTER:
            show_printer();
            break;
        case TK_OUTPUT:
            show_output();
            break;
        case TK_DATE:
            qshowdate();
            break;
        case TK_ALL:
            std::printf("lockcount         = %d\n", qkeyaccess.qlock_limit);
            std::printf("currency          = \"%s\"\n", o.qcurncy);
            std::printf("numeric separator = '%c'\n", o.qnumsep);
            std::printf("date separator    = '%c'\n", o.qdatesep);
            std::printf("column separator  = '%c'\n", o.qcolsep);
            std::printf("break separator   = '%c'\n", o.qrowsep);
            std::printf("decimal           = '%c'\n", o.qdecimal);
            std::printf("echo              = %s\n", session_state.qecho ? "on" : "off");
            show_length();
            show_width();
            show_output();
            show_printer();
            qshowdate();
            break;
        default:
            break;
    }
    // Flushed whichever token came in, so the lines do not wait in the stdio buffer behind output
    // written by another route.
    std::fflush(stdout);
}
