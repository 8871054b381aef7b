// Statements and scripts of the shell: one statement run with its error report (and, with
// \timing, its rows and time), the statements of a -c text, a statement file of -f or \i, the
// interface commands that begin with a backslash, and the words that end the program.
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "driver/query_entry.h"
#include "driver/statement_file.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "lang/lexer.h"
#include "orvandel.h"
#include "output/output_state.h"
#include "shell/shell.h"

namespace {

constexpr const char* kBackslashHelpLines[] = {
    "Kestrune Backslash Commands (at the start of a line, no \";\"):",
    "\\q           = end the program (so do quit and exit alone on a line)",
    "\\?           = display this list and the list of the other commands",
    "\\d           = list the record types of the open databases with their record counts",
    "\\d name      = describe a record type (fields, keys, sets) or a view",
    "\\timing      = turn the rows and time shown after each statement on or off",
    "\\o file      = send output to the file (SET OUTPUT FILE); \\o alone: back to the terminal",
    "\\i file      = run the statement file (as RUN)",
    "",
};

// Same as the editor's interface commands: the `?` list.
constexpr const char* kQuestionHint = "Enter ? for the statement editor's interface commands";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const char* text) {
    const char* begin = text;
    while (*begin != '\0' && is_blank(*begin)) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && is_blank(end[-1])) --end;
    return std::string(begin, end);
}

bool same_word(const std::string& text, const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// The statement text in a string literal of the language (which has no escapes): in double
// quotes, or single quotes when the text holds a double quote. False when it holds both.
bool quoted(const std::string& text, std::string* out) {
    const char quote = text.find('"') == std::string::npos ? '"' : '\'';
    if (text.find(quote) != std::string::npos) return false;
    *out = quote + text + quote;
    return true;
}

// The standard-output stream of statement output between statements; null when output is off.
std::FILE* listing_stream() {
    if (output_state.qdev_def == kDevNone) return nullptr;
    return output_state.qinto_def;
}

int32_t database_of_record(int32_t record) {
    for (int32_t dbn = 0; dbn < qcatalog.user_dbs; ++dbn) {
        const DbTableEntry& table = db_global.db_table[dbn];
        if (record >= table.rt_offset && record < table.rt_offset + table.Size_rt) return dbn;
    }
    return -1;
}

// The records of one record type, counted by a select of its own (which takes the read locks a
// shared open needs); -1 when the count could not be made.
long long count_records(int32_t record) {
    const std::string statement =
        std::string("report select count(*) from ") + qcatalog.qrec_names[record] + " into null;";
    int32_t position = 0;
    const char* message = nullptr;
    if (d_query(statement.c_str(), &position, &message) != 0) return -1;
    char row[KESTRUNE_LINE_BUFFER];
    long long count = -1;
    if (q_nextrow(row, sizeof row) == 0) count = std::strtoll(row, nullptr, 10);
    while (q_nextrow(row, sizeof row) == 0) {
    }
    q_status = 0;
    return count;
}

bool is_system_record(int32_t record) {
    return db_global.record_table[record].fields < 0;
}

// \d: the record types of the user databases, with the database and the record count.
void list_record_types() {
    std::FILE* out = listing_stream();
    if (out == nullptr) return;
    std::fprintf(out, "%-20s %-16s %10s\n", "RECORD TYPE", "DATABASE", "RECORDS");
    for (int32_t record = 0; record < qcatalog.qsize_rt && record < qcatalog.rec_name_count;
         ++record) {
        if (is_system_record(record)) continue;
        const int32_t dbn = database_of_record(record);
        const long long count = count_records(record);
        const char* database = dbn >= 0 ? db_global.db_table[dbn].name : "";
        if (count < 0)
            std::fprintf(out, "%-20s %-16s %10s\n", qcatalog.qrec_names[record], database, "?");
        else
            std::fprintf(out, "%-20s %-16s %10lld\n", qcatalog.qrec_names[record], database, count);
    }
    std::fprintf(out, "\\d NAME describes one of them; SHOW VIEW * lists the views too.\n");
    std::fflush(out);
}

// The names of the sets a record type owns and those it is a member of, for \d NAME.
void list_sets_of(int32_t record) {
    std::FILE* out = listing_stream();
    if (out == nullptr) return;
    std::string owns;
    std::string member_of;
    for (int32_t set = 0; set < qcatalog.qsize_st && set < qcatalog.set_name_count; ++set) {
        const SetEntry& entry = db_global.set_table[set];
        if (entry.owner == record)
            owns += std::string(owns.empty() ? "" : ", ") + qcatalog.qset_names[set];
        for (int32_t m = 0; m < entry.member_count; ++m) {
            if (db_global.member_table[entry.members + m].record == record) {
                member_of += std::string(member_of.empty() ? "" : ", ") + qcatalog.qset_names[set];
                break;
            }
        }
    }
    std::fprintf(out, "OWNER OF SETS : %s\n", owns.empty() ? "(none)" : owns.c_str());
    std::fprintf(out, "MEMBER OF SETS: %s\n", member_of.empty() ? "(none)" : member_of.c_str());
    std::fflush(out);
}

int32_t record_named(const std::string& name) {
    for (int32_t record = 0; record < qcatalog.qsize_rt && record < qcatalog.rec_name_count;
         ++record) {
        const char* known = qcatalog.qrec_names[record];
        if (known != nullptr && strcasecmp(known, name.c_str()) == 0) return record;
    }
    return -1;
}

// \d NAME: the view's answer of SHOW VIEW (fields with types and keys, the path), and for a
// record type the sets it owns and belongs to.
void describe(const std::string& name) {
    bool word = !name.empty();
    for (const char c : name)
        word = word && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_');
    if (!word) {
        std::fflush(stdout);
        std::fprintf(stderr, "*** error: \\d %s: not the name of a record type or view\n",
                     name.c_str());
        q_status = kErrSyntax;
        return;
    }
    const std::string statement = "show view " + name + ";";
    if (run_statement(statement.c_str()) > 0) return;
    const int32_t record = record_named(name);
    if (record >= 0) list_sets_of(record);
}

// \o FILE and \o: SET OUTPUT FILE "FILE", and SET OUTPUT TERMINAL.
void output_to(const std::string& file) {
    if (file.empty()) {
        (void)run_statement("set output terminal;");
        return;
    }
    std::string literal;
    if (!quoted(file, &literal)) {
        std::fflush(stdout);
        std::fprintf(stderr, "*** error: \\o: the file name holds both kinds of quote\n");
        q_status = kErrOutputFile;
        return;
    }
    (void)run_statement(("set output file " + literal + ";").c_str());
}

void show_backslash_help() {
    for (const char* line : kBackslashHelpLines) std::printf("%s\n", line);
    std::printf("%s\n", kQuestionHint);
}

// Statement text of a -c argument split at each ";" outside a string literal.
std::vector<std::string> split_statements(const char* text) {
    std::vector<std::string> statements;
    std::string current;
    char quote = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        current.push_back(*c);
        if (quote != 0) {
            if (*c == quote) quote = 0;
            continue;
        }
        if (*c == '"' || *c == '\'') {
            quote = *c;
        } else if (*c == ';') {
            statements.push_back(current);
            current.clear();
        } else if (*c == '\n' && trimmed(current.c_str()).rfind('\\', 0) == 0) {
            statements.push_back(current);  // a backslash command ends at its line's end
            current.clear();
        }
    }
    // The end of the text ends a backslash command; statement text without ";" is dropped as in
    // a statement file.
    if (trimmed(current.c_str()).rfind('\\', 0) == 0) statements.push_back(current);
    return statements;
}

}  // namespace

const char* standard_output_failure() {
    static std::string reason;
    if (!reason.empty()) return reason.c_str();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return nullptr;
    // A pipe whose reader stopped reading (| head) shows POLLERR on its writing end: the reader
    // has what it wanted.
    const int error = errno;
    pollfd pipe_end{};
    pipe_end.fd = fileno(stdout);
    if (error == EPIPE || (poll(&pipe_end, 1, 0) == 1 && (pipe_end.revents & POLLERR) != 0)) {
        std::clearerr(stdout);
        return nullptr;
    }
    errno = error;
    reason = errno != 0 ? std::strerror(errno) : "write failed";
    return reason.c_str();
}

bool is_quit_word(const char* line) {
    const std::string word = trimmed(line);
    return same_word(word, "quit") || same_word(word, "exit");
}

int run_statement(const char* text) {
    const auto start = std::chrono::steady_clock::now();
    int32_t position = 0;
    const char* message = nullptr;
    statement_files.nest_reported = 0;
    const int status = d_query(text, &position, &message);
    if (q_status > 0 && statement_files.nest_reported != 0) {
        q_clear_errinfo();  // reported where the statement files nested too deep
    } else if (q_status > 0) {
        showerr(text, position, message);
    }
    if (shell_state.timing) {
        const std::chrono::duration<double, std::milli> elapsed =
            std::chrono::steady_clock::now() - start;
        std::fflush(stdout);
        std::fprintf(stderr, "(%lld row%s, %.3f ms)\n",
                     static_cast<long long>(query_entry_state.rows),
                     query_entry_state.rows == 1 ? "" : "s", elapsed.count());
    }
    return status;
}

int backslash_command(const char* line) {
    const std::string text = trimmed(line);
    std::size_t end = 1;
    while (end < text.size() && !is_blank(text[end])) ++end;
    const std::string command = text.substr(0, end);
    const std::string argument = trimmed(text.c_str() + end);
    q_status = 0;
    if (command == "\\q" && argument.empty()) return kBackslashQuit;
    if (command == "\\?" && argument.empty()) {
        show_backslash_help();
        return 0;
    }
    if (command == "\\d") {
        if (argument.empty())
            list_record_types();
        else
            describe(argument);
        return 0;
    }
    if (command == "\\timing" && argument.empty()) {
        shell_state.timing = !shell_state.timing;
        std::printf("Timing is %s.\n", shell_state.timing ? "on" : "off");
        return 0;
    }
    if (command == "\\o") {
        output_to(argument);
        return 0;
    }
    if (command == "\\i" && !argument.empty()) {
        (void)run_script_file(argument.c_str(), nullptr, 0);
        return 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "*** error: invalid command %s; \\? lists the backslash commands\n",
                 text.c_str());
    q_status = kErrSyntax;
    return 0;
}

int run_statement_text(const char* text) {
    int first_failure = 0;
    for (const std::string& statement : split_statements(text)) {
        const std::string body = trimmed(statement.c_str());
        if (body.empty() || body == ";") continue;
        int status = 0;
        if (body[0] == '\\') {
            if (backslash_command(body.c_str()) == kBackslashQuit) return kBackslashQuit;
            status = q_status;
        } else if (body.size() > static_cast<std::size_t>(kStmtLength)) {
            q_status = status = kErrTooLong;
            showerr(body.c_str(), 0, nullptr);
        } else {
            std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", body.c_str());
            status = run_statement(shell_state.stmt);
            (void)standard_output_failure();  // notes the reason while errno still holds it
        }
        session_state.qbreak = 0;
        if (status == KESTRUNE_END) return first_failure != 0 ? first_failure : KESTRUNE_END;
        if (engine_failure(status)) status = kExitEngineFailure;
        if (status > 0) {
            if (first_failure == 0) first_failure = status;
            if (shell_state.bail) return status;
        }
    }
    return first_failure;
}

int run_script_file(const char* name, char* const* args, int count) {
    // The file as named (from the working directory); else where RUN looks for it, with the
    // extension RUN adds.
    std::string path = name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (path[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
        }
    } else {
        path += ".qrf";
    }
    const RunArguments outer = qsetrunargs(RunArguments{args, count});
    int status = q_batch(path.c_str());
    qsetrunargs(outer);
    if (status == kErrQrfNotFound) {
        q_set_errinfo(name);
        showerr("", -1, nullptr);
    } else if (status > 0) {
        // q_batch left the first characters of the failed statement in qerrinfo.
        std::snprintf(shell_state.stmt, sizeof shell_state.stmt, "%s", qerrinfo);
        q_clear_errinfo();
        showerr(shell_state.stmt, qerrpos, nullptr);
    }
    session_state.qbreak = 0;
    std::fflush(stdout);
    if (status == KESTRUNE_END) return KESTRUNE_END;
    return status > 0 ? status : 0;
}
