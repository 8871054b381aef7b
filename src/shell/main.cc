// kestrune: the interactive query-language processor.
//
// Reads the options, prints the banner, opens the databases with the work database (start-up
// statement files run inside q_open), then runs the statement loop: one complete statement from
// the editor, one d_query, one error report when it failed. Exit statuses: 99 unknown option (or
// no room for the statement history), 98 no database name, 97 the databases could not be opened,
// 0 after END or the end of input, otherwise the status of a line the editor refused last.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "kestrune.h"
#include "orvandel.h"
#include "output/output_state.h"
#include "shell/shell.h"

extern const char orvandel_version[];

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kReleaseDate = "31-Dec-2026";
constexpr const char* kNotice = "Copyright (c) 2026 the Kestrune developers";
constexpr const char* kUsage =
    "kestrune [-x|-s|-o] [-e] [-n] [-h stmts] [-l count] [-p dbpgs] dbnm1[;dbnm2]..";

constexpr int kExitUnknownOption = 99;
constexpr int kExitNoDatabase = 98;
constexpr int kExitOpenFailed = 97;
constexpr int kIndexPages = 4;
constexpr int kDuplicateRecordName = -3;
constexpr int kDuplicateSetName = -2;

// A decimal option value as strtol reads it (no check of the digits), kept within 32 bits.
int32_t option_value(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool takes_value(char option) {
    return option == 'h' || option == 'l' || option == 'p' || option == 'q';
}

}  // namespace

int main(int argc, char** argv) {
    output_state.qinto = stdout;
    output_state.qinto_def = stdout;
    statement_files.sql = stdin;
    char open_mode = 's';
    q_allocator.qtrace = 1;
    bool banner = true;

    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const char* option = argv[arg];
        const char letter = option[1];
        int32_t value = 0;
        if (takes_value(letter)) {
            if (arg + 1 >= argc) {
                showerr(option, 1, "option needs a value");
                continue;
            }
            value = option_value(argv[++arg]);
        }
        switch (letter) {
            case 'e':
                session_state.qecho = 1;
                break;
            case 'h':
                shell_state.max_stmts = value;
                break;
            case 'l':
                q_lockcount(value);
                break;
            case 'n':
                banner = false;
                break;
            case 'o':
                open_mode = 'c';
                break;
            case 'p':
                shell_state.cache_pgs = value;
                break;
            case 'q':
                q_allocator.qtrace = value;
                break;
            case 's':
                open_mode = 's';
                break;
            case 'x':
                open_mode = 'x';
                break;
            default:
                showerr(option, 1, "unknown option");
                showerr("", -1, kUsage);
                return kExitUnknownOption;
        }
    }

    if (banner) {
        std::printf("Kestrune Version %s %s\n", kVersion, kReleaseDate);
        std::printf("Database Query Language Processor\n");
        std::printf("for use with Orvandel V%s\n", orvandel_version);
        std::printf("%s\n", kNotice);
    }

    if (arg >= argc) {
        const char* last = argv[argc - 1];
        showerr(last, static_cast<int32_t>(std::strlen(last)) + 4, "no database name given");
        showerr("", -1, kUsage);
        return kExitNoDatabase;
    }
    const char* names = argv[arg];

    (void)install_interrupt_handler();
    // A printer program that exits early must not end the session: writes to its pipe then
    // fail with EPIPE and the listing stops, instead of SIGPIPE killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    d_setpages(shell_state.cache_pgs, kIndexPages);

    int status = q_open(names, open_mode);
    if (status != 0) {
        std::string message;
        if (status == kDuplicateRecordName) {
            message = std::string("duplicate record name: ") + qerrinfo;
        } else if (status == kDuplicateSetName) {
            message = std::string("duplicate set name: ") + qerrinfo;
        } else {
            message = "database unavailable";
        }
        q_clear_errinfo();
        showerr("", -1, message.c_str());
        return kExitOpenFailed;
    }
    if (q_status > 0) {
        // A start-up statement failed; q_batch left its first characters in qerrinfo.
        std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", qerrinfo);
        q_clear_errinfo();
        showerr(shell_state.stmt, qerrpos, nullptr);
    }

    std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", "\n");
    std::printf("\nEnter ? for list of interface commands\n");
    statement_files.sql = stdin;
    session_state.qbreak = 0;

    for (;;) {
        int got = getstmt(statement_files.sql, shell_state.stmt);
        if (got == kGetstmtAborted) {
            q_close();
            return kExitUnknownOption;
        }
        if (got != 0) {
            int exit_status = q_status;
            q_close();
            return exit_status;
        }
        int32_t position = 0;
        const char* message = nullptr;
        if (d_query(shell_state.stmt, &position, &message) == KESTRUNE_END) {
            q_status = 0;
            q_close();
            return 0;
        }
        if (q_status > 0) showerr(shell_state.stmt, position, message);
        session_state.qbreak = 0;
        std::fflush(stdout);
    }
}
