// Opening one database through the engine for the tool's commands: single-user, optionally
// read-only, optionally with its files renamed (load and init work on copies and rename them into
// place at the end). Engine errors are caught by the error callback and kept as text, so that the
// commands can report them in their own words.
#pragma once

#include <string>
#include <vector>

namespace orvandel_tool {

class EngineSession {
  public:
    EngineSession() = default;
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    ~EngineSession();

    // Opens `db_name` (a name with an optional directory). `file_names`, when not empty, gives the
    // name under which each file of the database is opened instead of its own. `cache_pages`,
    // when positive, sets the engine's data-page buffers (d_setpages) before the open.
    [[nodiscard]] bool open(const std::string& db_name, bool read_only,
                            const std::vector<std::string>& file_names, std::string& error,
                            int cache_pages = 0);
    // Flushes and closes; false with `error` when writing failed.
    [[nodiscard]] bool close(std::string& error);
    bool is_open() const { return open_; }

    // With reports on, the engine prints its own error lines (as kestrune shows them) instead of
    // handing them to the session: a recovery that fails at open stops the process before the
    // command could print what it kept.
    void engine_reports(bool on) { engine_reports_ = on; }

    // The overflow files named in the transaction activity file whose committed transactions are
    // not yet copied home (empty when none; the TAF is read, never created or written). False
    // with `error` when the TAF cannot be read.
    [[nodiscard]] static bool pending_recovery(std::vector<std::string>& names, std::string& error);

    // Text of the engine errors reported since the last call (empty if none), and forgets them.
    static std::string take_errors();
    // Describes a failed engine call: "what: engine status N: message".
    static std::string describe(const std::string& what, int status);

  private:
    bool open_ = false;
    bool engine_reports_ = false;
};

// The refusal of a command that reads the database files while a committed transaction is not
// home yet: empty when nothing is pending, else the message naming `orvandel recover`.
std::string recovery_refusal(const std::string& db_name);

}  // namespace orvandel_tool
