// Opening one database through the engine for the tool; see engine_session.h.
#include "orvandel/engine_session.h"

#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "orvandel.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

namespace {

// Wraps the engine's process-wide state (error callback, options, file renames, status) so that a
// command can open one database and report failures as text. While a session or the recovery query
// has collect_error installed, messages gather in engine_errors, and describe empties that buffer
// into the message it builds. The buffer and the callback are shared by all sessions, so sessions
// are meant to follow one another, not overlap.
constexpr int kToolIndexPages = 4;  // overflow-index buffers: the tool runs no transactions

std::string engine_errors;

void collect_error(int status, const char* message) {
    if (!engine_errors.empty()) engine_errors += "; ";
    engine_errors +=
        "engine status " + std::to_string(status) + " (" + (message ? message : "") + ")";
}

}  // namespace

EngineSession::~EngineSession() {
    // The result of this close is dropped; a caller that has written data must call close() itself
    // to learn of a failure.
    if (open_) {
        (void)d_close();
        open_ = false;
    }
    d_set_dberr(nullptr);
}

std::string EngineSession::take_errors() {
    std::string e;
    e.swap(engine_errors);
    return e;
}

std::string EngineSession::describe(const std::string& what, int status) {
    std::string e = take_errors();
    if (e.empty()) e = "engine status " + std::to_string(status);
    return what + ": " + e;
}

bool EngineSession::open(const std::string& db_name, bool read_only,
                         const std::vector<std::string>& file_names, std::string& error,
                         int cache_pages) {
    d_set_dberr(engine_reports_ ? nullptr : collect_error);
    if (cache_pages > 0) (void)d_setpages(cache_pages, kToolIndexPages);
    // Drops text left from earlier calls, including a complaint from d_setpages, so that a failure
    // below reports only its own messages.
    take_errors();
    if (read_only)
        (void)d_on_opt(OPT_READONLY);
    else
        (void)d_off_opt(OPT_READONLY);
    (void)d_renclean();
    std::string base = database_base_name(db_name);
    for (size_t i = 0; i < file_names.size(); ++i) {
        if (d_renfile(base.c_str(), static_cast<int>(i), file_names[i].c_str()) != 0) {
            error = describe("cannot register the files of " + db_name, db_status);
            return false;
        }
    }
    std::string open_name = db_name;
    // "shop.dbd" opens as "shop"; a name that is just ".dbd" is left alone because nothing would
    // remain.
    if (open_name.size() > 4 && open_name.compare(open_name.size() - 4, 4, ".dbd") == 0)
        open_name.resize(open_name.size() - 4);
    // Mode c: single user, without a recovery pass (the tool works on files nobody else has open).
    if (d_open(open_name.c_str(), "c") != 0) {
        // The message is built before the renames are cleared, so it takes the status d_open left
        // behind.
        error = describe("cannot open database " + db_name, db_status);
        (void)d_renclean();
        return false;
    }
    open_ = true;
    return true;
}

bool EngineSession::close(std::string& error) {
    if (!open_) return true;
    // Cleared before the result is known, so that after a failed close the destructor does not
    // close a second time.
    open_ = false;
    int st = d_close();
    (void)d_renclean();
    if (st != 0) {
        error = describe("cannot close the database", st);
        return false;
    }
    return true;
}

bool EngineSession::pending_recovery(std::vector<std::string>& names, std::string& error) {
    names.clear();
    d_set_dberr(collect_error);
    take_errors();
    // Read-only: a missing TAF is not created, and nothing is written back.
    (void)d_on_opt(OPT_READONLY);
    bool pending = false;
    // The tool works in one-user mode (as its opens do): no user id is needed to find the TAF.
    const int multi = db_global.db_multi;
    db_global.db_multi = 0;
    const bool ok = initenv() == 0 && recovery_pending(&pending) == 0;
    // Restored on success and failure alike. The function also leaves the callback unset and
    // OPT_READONLY off, whatever they were, so it belongs before a session's open and not inside
    // one.
    db_global.db_multi = multi;
    if (ok && pending) {
        for (const auto& name : db_global.taf_names)
            if (name[0] != '\0') names.emplace_back(name);
    }
    taf_close();
    (void)d_off_opt(OPT_READONLY);
    d_set_dberr(nullptr);
    if (!ok) error = describe("cannot read the transaction activity file", db_status);
    return ok;
}

std::string recovery_refusal(const std::string& db_name) {
    std::vector<std::string> names;
    std::string error;
    // An unreadable activity file refuses the command as well, since it cannot then be known that
    // nothing is pending.
    if (!EngineSession::pending_recovery(names, error)) return error;
    if (names.empty()) return "";
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return db_name + ": the committed transaction of " + list +
           " is not yet copied home; run `orvandel recover " + db_name + "` first";
}

}  // namespace orvandel_tool
