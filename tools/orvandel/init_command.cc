// `orvandel init`: creates the empty data and key files of a database. The files are made under
// temporary names and renamed into place only when all of them were written, so a failure (a full
// disk, a missing directory) leaves whatever was there before.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvandel.h"
#include "orvandel/commands.h"
#include "orvandel/engine_session.h"
#include "orvandel/shared_sessions.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

int run_init(const Args& args) {
    static const char* kUsage = "orvandel init NAME [--force]";
    std::string name;
    bool force = false;
    if (const int rc = read_word_and_force(args, kUsage, &name, &force); rc != kExitOk) return rc;
    if (name.empty()) return usage_error("no database given", kUsage);
    Dictionary dict;
    std::string error;
    if (!load_dictionary_file(dictionary_path(name), dict, error)) return fail(error);
    if (!settle_database(name, dict, error)) return fail(error);
    if (!no_open_sessions(name, "orvandel init", error)) return fail(error);

    std::vector<std::string> finals, temps;
    for (const FileDef& f : dict.files) {
        finals.push_back(database_file_path(name, f));
        temps.push_back(finals.back() + ".init");
    }
    for (const std::string& p : finals) {
        if (!file_exists(p)) continue;
        if (!force) return fail(p + " exists already (use --force to replace the database files)");
        if (!writable_file(p, error)) return fail(error);
    }

    auto remove_temps = [&temps]() {
        for (const std::string& t : temps) ::unlink(t.c_str());
    };
    {
        EngineSession session;
        if (!session.open(name, false, temps, error)) {
            remove_temps();
            return fail(error);
        }
        if (d_initialize(0) != 0) {
            error = EngineSession::describe("cannot create the files of " + name, db_status);
            std::string ignored;
            (void)session.close(ignored);
            remove_temps();
            return fail(error);
        }
        if (!session.close(error)) {
            remove_temps();
            return fail(error);
        }
    }
    if (!replace_database_files(name, dict, ".init", error)) {
        if (!file_exists(replacement_marker_path(name))) remove_temps();
        return fail(error);
    }
    return kExitOk;
}

}  // namespace orvandel_tool
