// orvandel: the companion tool of the Orvandel engine. Compiles a schema into a dictionary,
// creates empty database files, loads CSV data, checks, dumps and exports databases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvandel/commands.h"
#include "orvandel/tool_files.h"

// Dispatches the command line: the first argument is looked up in kCommands, and the matching
// entry's run function gets the arguments after it as Args and returns the exit status. The same
// table feeds the overview and the usage texts, so a new command needs one entry there and no
// other change here. main clears three environment variables and notes the whole command line
// before it looks for a command, so both are done by the time one runs. A missing or unknown
// command writes to standard error and gives kExitUsage.
extern const char orvandel_version[];

namespace {

using orvandel_tool::Args;

struct Command {
    const char* name;
    int (*run)(const Args&);
    const char* usage;
    const char* summary;
};

// Declared ahead of the table because the two need each other: kCommands points to this function,
// and its body walks kCommands.
int run_help(const Args& args);

const Command kCommands[] = {
    {"compile", orvandel_tool::run_compile, "orvandel compile SCHEMA [-o DIR]",
     "compile a schema into its dictionary NAME.dbd"},
    {"describe", orvandel_tool::run_describe, "orvandel describe NAME",
     "list the tables of the dictionary NAME.dbd"},
    {"init", orvandel_tool::run_init, "orvandel init NAME [--force]",
     "create the empty data and key files of database NAME"},
    {"load", orvandel_tool::run_load,
     "orvandel load NAME RECORD FILE.csv | orvandel load NAME -m MANIFEST",
     "load records from CSV files; all or nothing"},
    {"check", orvandel_tool::run_check, "orvandel check NAME",
     "verify every file, key and set of database NAME"},
    {"dump", orvandel_tool::run_dump,
     "orvandel dump NAME [RECORD] [-o FILE] | orvandel dump NAME -o DIR",
     "write records as CSV in the form load reads"},
    {"export", orvandel_tool::run_export, "orvandel export NAME --postgres DIR",
     "write schema, CSV files and load script for PostgreSQL"},
    {"recover", orvandel_tool::run_recover, "orvandel recover NAME",
     "complete the transactions a crashed process left committed"},
    {"service", orvandel_tool::run_service, "orvandel service start|stop|status [--force]",
     "start, stop or show the lock-manager service of shared mode"},
    {"help", run_help, "orvandel help [COMMAND]", "show this help or the usage of one command"},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void print_overview(FILE* out) {
    std::fprintf(out, "usage: orvandel COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\n'orvandel help COMMAND' shows the usage of one command; docs/schema.md and\n"
                 "docs/loader.md describe the schema language and the CSV form.\n");
}

int run_help(const Args& args) {
    if (args.empty()) {
        print_overview(stdout);
        return 0;
    }
    for (const Command& c : kCommands)
        if (args[0] == c.name) {
            std::printf("usage: %s\n%s\n", c.usage, c.summary);
            return 0;
        }
    std::fprintf(stderr, "orvandel: unknown command '%s'\n", args[0].c_str());
    return orvandel_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // The tool names databases by path; the engine's search paths would make it look elsewhere
    // than the tool itself does.
    ::unsetenv("DBDPATH");
    ::unsetenv("DBFPATH");
    ::unsetenv("DBWDIR");
    if (argc < 2) {
        print_overview(stderr);
        return orvandel_tool::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--version" || name == "-V") {
        std::printf("orvandel %s\n", orvandel_version);
        return 0;
    }
    if (name == "--help" || name == "-h") name = "help";
    Args args(argv + 2, argv + argc);
    // Built from argv and not from name, so the note keeps "--help" as typed although name has
    // become "help" by now. Arguments are joined by single spaces without quoting.
    std::string line = "orvandel";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    orvandel_tool::note_command_line(line);
    for (const Command& c : kCommands)
        if (name == c.name) {
            // Only the first argument after the command is tested: "load --help" prints the usage
            // here, while "load NAME --help" goes to run_load as it stands.
            if (name != "help" && !args.empty() && (args[0] == "--help" || args[0] == "-h")) {
                std::printf("usage: %s\n%s\n", c.usage, c.summary);
                return 0;
            }
            return c.run(args);
        }
    std::fprintf(stderr, "orvandel: unknown command '%s' (try 'orvandel help')\n", name.c_str());
    return orvandel_tool::kExitUsage;
}
