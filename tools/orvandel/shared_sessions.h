// Commands that replace a database's files refuse while sessions have it open through the lock
// manager (they hold the database's shared-use marker, engine/txn/table_marker.h).
#pragma once

#include <string>

namespace orvandel_tool {

// False, with error naming the sessions' processes, while any process has database db_name open
// through the lock manager; `what` names the command for the message.
[[nodiscard]] bool no_open_sessions(const std::string& db_name, const char* what,
                                    std::string& error);

}  // namespace orvandel_tool
