// `orvandel recover`: opens a database for writing once, which completes every transaction that
// reached its commit point in a process that died (auto-recovery from the overflow files named in
// the TAF of the current directory or DBTAF), and closes it again.
#include <cstdio>

#include "orvandel.h"
#include "orvandel/commands.h"
#include "orvandel/engine_session.h"

namespace orvandel_tool {

namespace {
constexpr const char* kUsage = "orvandel recover NAME";
}

int run_recover(const Args& args) {
    if (args.size() != 1) return usage_error("recover takes one database name", kUsage);
    EngineSession session;
    // A recovery that fails stops the process at open: the engine says why itself.
    session.engine_reports(true);
    std::string error;
    if (!session.open(args[0], false, {}, error)) return fail(error);
    if (!session.close(error)) return fail(error);
    std::printf("%s: nothing left to recover\n", args[0].c_str());
    return kExitOk;
}

}  // namespace orvandel_tool
