// kestrune: the interactive query-language processor.
//
// Reads the options, prints the banner, opens the databases with the work database (start-up
// statement files run inside q_open), then runs the statement loop: one complete statement from
// the editor, one d_query, one error report when it failed. Exit statuses: 99 unknown option or
// a bad option value (or no room for the statement history), 98 no database name, 97 the
// databases could not be opened, 0 after END or the end of input, otherwise the status of a line
// the editor refused last.
//
// For scripts: -c "statements" and -f file run what they are given in command-line order and
// exit, without banner or prompts; a failed statement makes the exit status 1. With -b (bail)
// the first failed statement ends the run, in the statement loop too, with its q_status as the
// exit status.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "kestrune.h"
#include "orvandel.h"
#include "output/output_state.h"
#include "output/text_utils.h"
#include "shell/shell.h"
#include "shell/terminal.h"

extern const char orvandel_version[];

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kReleaseDate = "31-Dec-2026";
constexpr const char* kNotice = "Copyright (c) 2026 the Kestrune developers";
constexpr const char* kUsage =
    "kestrune [-x|-s|-o] [-e] [-n] [-h stmts] [-l count] [-p dbpgs] dbnm1[;dbnm2]..";

constexpr const char* kNoServiceHint =
    "the lock-manager service is not running: start it with 'orvandel service start',"
    " or open in one-user mode with -o";

constexpr const char* kNoLockFolderHint =
    "the folder of the lock-table file (LOCKMGR) is missing: run 'orvandel service start' with"
    " this LOCKMGR, or open in one-user mode with -o";

// Whether the folder that the lock-table file (LOCKMGR) goes into is there.
bool lock_folder_exists() {
    const std::string file = d_lock_table_file();
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return true;  // the working directory
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int kExitUnknownOption = 99;
constexpr int kExitNoDatabase = 98;
constexpr int kExitOpenFailed = 97;
constexpr int kIndexPages = 4;
constexpr int kDuplicateRecordName = -3;
constexpr int kDuplicateSetName = -2;
constexpr int kLockManagerUnavailable = -901;  // the login to the lock manager failed

constexpr int kExitScriptFailed = 1;

// The smallest and largest value a numeric option accepts.
struct OptionRange {
    long low;
    long high;
};

OptionRange option_range(char option) {
    switch (option) {
        case 'h':
            return {INT32_MIN, INT32_MAX};  // the editor bounds the depth to at least 1
        case 'p':
            return {1, INT32_MAX};  // at least one page buffer
        case 'l':
            return {0, INT32_MAX};  // 0: no renewals
        default:
            return {0, 2};  // -q: the three tracking levels
    }
}

// A numeric option value: decimal digits only (an optional sign), within the option's range.
bool option_value(char option, const char* text, int32_t* value) {
    const char* digits = text[0] == '+' || text[0] == '-' ? text + 1 : text;
    if (digits[0] == '\0') return false;
    for (const char* c = digits; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    const long n = std::strtol(text, nullptr, 10);
    const OptionRange range = option_range(option);
    if (errno != 0 || n < range.low || n > range.high) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

// One -c or -f of the command line, run in the order given.
struct ScriptItem {
    char kind;         // 'c' statements, 'f' statement file
    const char* text;  // the statements, or the file name
};

// The text of --help: the usage line, every option and the environment the program reads.
constexpr const char* kHelpText =
    "usage: kestrune [-x|-s|-o] [-e] [-n] [-h stmts] [-l count] [-p dbpgs] dbnm1[;dbnm2]..\n"
    "       kestrune --help | --version\n"
    "       kestrune [options] [-b] -c \"statements\" ... dbnm1[;dbnm2]..\n"
    "       kestrune [options] [-b] -f file dbnm1[;dbnm2].. [args]\n"
    "\n"
    "Runs the Kestrune query language on one Orvandel database, or on several separated by\n"
    "\";\". Statements are read from standard input; on a terminal with line editing and a\n"
    "history kept across runs. Enter ? (or \\?) at the prompt for the interface commands;\n"
    "\\q, quit or exit ends the program.\n"
    "\n"
    "For scripts, -c and -f run what they are given, in command-line order, and exit: no\n"
    "banner and no prompts. The exit status is 0 when every statement succeeded, else 1\n"
    "(with -b the error number of the first failed statement). Piped standard input keeps\n"
    "exit status 0 unless -b is given. Example, a CSV export in one line:\n"
    "  kestrune -o -c 'report select sku, name from product into csv file \"out.csv\";' shop\n"
    "\n"
    "options (each decided by its second character; a later one overrides an earlier one):\n"
    "  -s          shared open, the default: needs the lock-manager service\n"
    "              (orvandel service start)\n"
    "  -x          exclusive open through the lock manager\n"
    "  -o          one-user open: no lock manager\n"
    "  -e          echo the statements run from statement files\n"
    "  -n          no banner\n"
    "  -h stmts    depth of the statement history (default 10)\n"
    "  -l count    records read between lock renewals\n"
    "  -p dbpgs    data-page buffers of the page cache (default 64)\n"
    "  -q level    allocator tracking: 0 plain, 1 checked (default), 2 checked, freed kept\n"
    "  --help      this text\n"
    "  --version   the version lines\n"
    "  -c stmts    run the statements (several -c run in order), then exit\n"
    "  -f file     run the statement file, then exit; the arguments after the database\n"
    "              name are its %1, %2, ... (as those of RUN)\n"
    "  -b          bail: the first statement that fails ends the run, its error number\n"
    "              is the exit status\n"
    "\n"
    "environment:\n"
    "  DBUSERID              user id: names the work files and the lock-manager login\n"
    "  DBDPATH, DBFPATH      where dictionaries and data files are found\n"
    "  DBWDIR                working-directory prefix of the database files\n"
    "  QDBPATH               where the work dictionary kestrune.dbd is found\n"
    "                        (default: share/kestrune/ beside the program's bin/)\n"
    "  QRFPATH               where statement files (.qrf) are found\n"
    "  CTBPATH               where the country table orvan.ctb is found\n"
    "  DBTAF, DBLOG          transaction activity file and log locations\n"
    "  LOCKMGR               the lock-table file of shared and exclusive opens\n"
    "  SMLM_START_MARKER     the lock-manager service's start-time marker\n"
    "                        (default /var/lock/subsys/trellis)\n"
    "  SMLM_DEADUSER_FACTOR, SMLM_LKMF_INIT_TIME\n"
    "                        how often waiting processes look for dead ones; how long to\n"
    "                        wait for another process to set up the lock-table file\n"
    "  SMLM_CHECKPOINT_INTERVAL\n"
    "                        seconds between journal checkpoints of the lock manager\n"
    "                        (default 300)\n"
    "  KESTRUNE_HISTORY      the history file of terminal sessions (default ~/.kestrune_history)\n";

void print_version_lines() {
    std::printf("Kestrune Version %s %s\n", kVersion, kReleaseDate);
    std::printf("Database Query Language Processor\n");
    std::printf("for use with Orvandel V%s\n", orvandel_version);
}

bool takes_value(char option) {
    return option == 'h' || option == 'l' || option == 'p' || option == 'q' || option == 'c' ||
           option == 'f';
}

bool numeric_option(char option) {
    return option == 'h' || option == 'l' || option == 'p' || option == 'q';
}

// The refusal of an option: its report, the usage, exit 99.
int refuse_option(const char* text, int32_t position, const char* message) {
    showerr(text, position, message);
    showerr("", -1, kUsage);
    return kExitUnknownOption;
}

// Results of a script that standard output did not take (a full disk, a closed pipe).
void report_output_failure() {
    const std::string message =
        std::string("cannot write standard output: ") + standard_output_failure();
    showerr("", -1, message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    output_state.qinto = stdout;
    output_state.qinto_def = stdout;
    statement_files.sql = stdin;
    char open_mode = 's';
    q_allocator.qtrace = 1;
    bool banner = true;
    bool bail = false;
    std::vector<ScriptItem> scripts;

    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const char* option = argv[arg];
        // The two long options are whole words; every other argument with a dash is decided by
        // its second character alone.
        if (std::strcmp(option, "--help") == 0) {
            std::fputs(kHelpText, stdout);
            return 0;
        }
        if (std::strcmp(option, "--version") == 0) {
            print_version_lines();
            return 0;
        }
        const char letter = option[1];
        int32_t value = 0;
        const char* value_text = nullptr;
        if (takes_value(letter)) {
            if (arg + 1 >= argc) return refuse_option(option, 1, "option needs a value");
            value_text = argv[++arg];
            if (numeric_option(letter) && !option_value(letter, value_text, &value)) {
                const std::string shown = std::string(option) + " " + value_text;
                return refuse_option(shown.c_str(), static_cast<int32_t>(std::strlen(option)) + 1,
                                     "option needs a number in range");
            }
        }
        switch (letter) {
            case 'b':
                bail = true;
                break;
            case 'c':
            case 'f':
                scripts.push_back(ScriptItem{letter, value_text});
                break;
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

    // A script's standard output is its results alone.
    if (!scripts.empty()) banner = false;
    if (banner) {
        print_version_lines();
        std::printf("%s\n", kNotice);
    }

    if (arg >= argc) {
        const char* last = argv[argc - 1];
        showerr(last, static_cast<int32_t>(std::strlen(last)) + 4, "no database name given");
        showerr("", -1, kUsage);
        return kExitNoDatabase;
    }
    const char* names = argv[arg];
    // The arguments after the database name are the -f files' %1, %2, ...
    const int file_args = argc - arg - 1;
    if (file_args > kMaxProcArgs && !scripts.empty())
        return refuse_option(argv[arg + 1 + kMaxProcArgs], 1,
                             "too many arguments in procedure call");

    (void)install_interrupt_handler();
    // A printer program that exits early must not end the session: writes to its pipe then
    // fail with EPIPE and the listing stops, instead of SIGPIPE killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    d_setpages(shell_state.cache_pgs, kIndexPages);
    terminal_size_defaults();
    // A UTF-8 locale: columns are counted and cut by display width.
    (void)text_width_from_environment();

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
        // Shared and exclusive opens need the lock-manager service; say how to get it.
        struct stat marker {};
        if (status == kLockManagerUnavailable && stat(d_start_marker(), &marker) != 0) {
            showerr("", -1, kNoServiceHint);
        } else if (status == kLockManagerUnavailable && !lock_folder_exists()) {
            showerr("", -1, kNoLockFolderHint);
        }
        return kExitOpenFailed;
    }
    // A failed start-up statement counts as a failed statement of the run: a script that goes on
    // without the start-up file's settings has not succeeded, and -b ends the run there.
    const int startup_failure = q_status > 0 ? q_status : 0;
    if (q_status > 0 && statement_files.nest_reported != 0) {
        // The start-up files nested too deep: that was reported where it was found.
        q_clear_errinfo();
    } else if (q_status > 0) {
        // A start-up statement failed; q_batch left its first characters in qerrinfo.
        std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", qerrinfo);
        q_clear_errinfo();
        showerr(shell_state.stmt, qerrpos, nullptr);
    }

    shell_state.bail = bail;
    if (bail && startup_failure > 0) {
        q_close();
        return startup_failure;
    }
    if (!scripts.empty()) {
        statement_files.sql = stdin;
        session_state.qbreak = 0;
        bool failed = startup_failure > 0;
        bool output_lost = false;
        for (const ScriptItem& item : scripts) {
            const int status = item.kind == 'c'
                                   ? run_statement_text(item.text)
                                   : run_script_file(item.text, argv + arg + 1, file_args);
            if (!output_lost && standard_output_failure() != nullptr) {
                output_lost = true;
                report_output_failure();
                if (bail) {
                    q_close();
                    return kErrOutputFile;
                }
            }
            if (status > 0) {
                failed = true;
                if (bail) {
                    q_close();
                    return status;
                }
            }
            if (status == KESTRUNE_END || status == kBackslashQuit) break;
        }
        q_close();
        if (!output_lost && standard_output_failure() != nullptr) {
            output_lost = true;
            report_output_failure();
        }
        return failed || output_lost ? kExitScriptFailed : 0;
    }

    std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", "\n");
    std::printf("\nEnter ? for list of interface commands\n");
    statement_files.sql = stdin;
    session_state.qbreak = 0;
    // At a terminal: line editing with the history of earlier runs; Ctrl-C then discards the
    // line being typed instead of ending the program.
    (void)terminal_editing_start(argv[0]);

    for (;;) {
        int got = getstmt(statement_files.sql, shell_state.stmt);
        if (got == kGetstmtAborted) {
            terminal_editing_stop();
            q_close();
            return kExitUnknownOption;
        }
        if (got == kGetstmtQuit) {
            terminal_editing_stop();
            q_close();
            return 0;
        }
        if (got != 0) {
            int exit_status = q_status;
            terminal_editing_stop();
            q_close();
            return exit_status;
        }
        terminal_size_defaults();
        const int status = run_statement(shell_state.stmt);
        if (status == KESTRUNE_END) {
            q_status = 0;
            terminal_editing_stop();
            q_close();
            return 0;
        }
        if (bail && (q_status > 0 || engine_failure(status))) {
            const int exit_status = q_status > 0 ? q_status : kExitEngineFailure;
            terminal_editing_stop();
            q_close();
            return exit_status;
        }
        session_state.qbreak = 0;
        std::fflush(stdout);
    }
}
