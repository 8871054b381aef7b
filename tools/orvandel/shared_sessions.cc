// Refusing to replace a database under its open sessions.
#include "orvandel/shared_sessions.h"

#include <sys/types.h>

#include <vector>

#include "engine/txn/table_marker.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

bool no_open_sessions(const std::string& db_name, const char* what, std::string& error) {
    // The holders come from the shared-use marker that belongs to the dictionary path, so "shop"
    // and "shop.dbd" check the same sessions.
    const std::vector<pid_t> pids =
        shared_marker_holders(shared_marker_path(dictionary_path(db_name)));
    if (pids.empty()) return true;
    std::string who;
    for (pid_t p : pids) {
        if (!who.empty()) who += ", ";
        // A pid of zero or less has no usable number: holders 41 and 0 read as "process 41, a
        // process not named", still counted as 2 sessions.
        who += p > 0 ? "process " + std::to_string(p) : std::string("a process not named");
    }
    error = db_name + " is open in " + std::to_string(pids.size()) +
            (pids.size() == 1 ? " session" : " sessions") + " (" + who + "); " + what +
            " would replace its files under them: end the sessions first";
    return false;
}

}  // namespace orvandel_tool
