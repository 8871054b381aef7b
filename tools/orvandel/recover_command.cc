// `orvandel recover`: opens a database for writing once, which completes every transaction that
// reached its commit point in a process that died (auto-recovery from the overflow files named in
// the TAF of the current directory or DBTAF), and closes it again.
//
// A TAF written while the journal was in use (option 256) cannot be completed by a one-user open:
// whether each of its transactions committed is the journal's to say, and the journal is rolled
// forward by the first shared opener. Refused that way (-920), the command opens the database
// once in shared mode with the journal on: it takes the lock tables itself, and as their first
// opener rolls the journal forward and settles every entry of the TAF (or, when the tables are up
// already, completes each entry as the journal decides), then closes it.
#include <cstdio>
#include <string>

#include "orvandel.h"
#include "orvandel/commands.h"
#include "orvandel/engine_session.h"

namespace orvandel_tool {

namespace {
constexpr const char* kUsage = "orvandel recover NAME";

bool refused_for_the_journal(const std::string& error) {
    return error.find("engine status " + std::to_string(DBE_NO_LOCK_MANAGER)) != std::string::npos;
}

// The shared open that completes what a crash with the journal left.
bool recover_shared(const std::string& name, std::string& error) {
    std::string open_name = name;
    if (open_name.size() > 4 && open_name.compare(open_name.size() - 4, 4, ".dbd") == 0)
        open_name.resize(open_name.size() - 4);
    (void)EngineSession::take_errors();
    (void)d_off_opt(OPT_READONLY);
    (void)d_on_opt(OPT_TXJOURNAL);
    if (d_open(open_name.c_str(), "s") != 0) {
        error =
            EngineSession::describe("cannot open database " + name + " in shared mode", db_status);
        return false;
    }
    if (d_close() != 0) {
        error = EngineSession::describe("cannot close the database", db_status);
        return false;
    }
    return true;
}
}  // namespace

int run_recover(const Args& args) {
    if (args.size() != 1) return usage_error("recover takes one database name", kUsage);
    std::string error;
    {
        EngineSession session;
        // A recovery that fails stops the process at open: the engine says why itself. A refusal
        // for the journal (-920) is reported too, and the shared open below then completes it.
        session.engine_reports(true);
        if (session.open(args[0], false, {}, error)) {
            if (!session.close(error)) return fail(error);
            std::printf("%s: nothing left to recover\n", args[0].c_str());
            return kExitOk;
        }
        if (!refused_for_the_journal(error)) return fail(error);
    }
    if (!recover_shared(args[0], error)) return fail(error);
    std::printf("%s: every pending transaction completed as the journal decides\n",
                args[0].c_str());
    return kExitOk;
}

}  // namespace orvandel_tool
