// Statement files: q_batch runs the statements of a start-up file (name.qif) or a RUN file
// (name.qrf) without the editor. A statement may span lines; the line breaks at the end of each
// line become blanks so the statement reaches the parser as one line. Files nest through the
// stack qsqlstk: a RUN inside a file runs the inner file, and the outer one goes on afterwards.
#include "driver/statement_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/line_input.h"
#include "base/query_status.h"
#include "base/session.h"
#include "base/text_file.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "orvandel.h"
#include "output/output_state.h"
#include "output/text_utils.h"

namespace {

constexpr int kAllocationError = -904;

int run_with_d_query(const char* text, int32_t* position, const char** message) {
    return d_query(text, position, message);
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The path of a statement file: a name beginning with "/" as it is; otherwise the prefix qrfpath,
// or the engine's dictionary path when qrfpath is empty, with a "/" added unless it ends in "/"
// or ":", then the name. The dictionary path holds one directory per database separated by
// ";"; statement files belong to no one database, so its first directory is the one used.
std::string statement_file_path(const char* name) {
    if (name[0] == '/') return name;
    std::string path = session_state.qrfpath;
    if (path.empty()) {
        path = db_global.dbdpath;
        path = path.substr(0, path.find(';'));
    }
    if (!path.empty() && path.back() != '/' && path.back() != ':') path += '/';
    path += name;
    return path;
}

int statement_file_depth() {
    int depth = 0;
    for (const SqlStackEntry* entry = statement_files.qsqlstk; entry != nullptr;
         entry = entry->next)
        ++depth;
    return depth;
}

// Restores the outer statement stream after a file has been run.
void pop_statement_file(SqlStackEntry* entry) {
    if (entry == nullptr) return;
    if (entry->stream != nullptr && entry->stream != stdin) std::fclose(entry->stream);
    // Only the entry this run pushed is removed, so an outer file keeps its own.
    SqlStackEntry** link = &statement_files.qsqlstk;
    while (*link != nullptr && *link != entry) link = &(*link)->next;
    if (*link == entry) *link = entry->next;
    q_free(entry);
    statement_files.sql =
        statement_files.qsqlstk != nullptr ? statement_files.qsqlstk->stream : stdin;
}

}  // namespace

const StatementRunner q_batch_default_runner = run_with_d_query;
StatementFileState statement_files;

void reset_statement_files() {
    while (statement_files.qsqlstk != nullptr) {
        SqlStackEntry* top = statement_files.qsqlstk;
        statement_files.qsqlstk = top->next;
        if (top->stream != nullptr && top->stream != stdin) std::fclose(top->stream);
        q_free(top);
    }
    statement_files = StatementFileState{};
}

int q_batch(const char* name) {
    qerrpos = 0;
    q_status = 0;
    SqlStackEntry* entry = nullptr;
    std::FILE* stream = stdin;

    if (name == nullptr || name[0] == '\0') {
        statement_files.sql = stdin;
    } else {
        if (statement_file_depth() >= kMaxStatementFileDepth) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", kFileNestMessage);
            statement_files.nest_reported = 1;
            q_status = kErrNoMemory;
            return q_status;
        }
        std::string path = statement_file_path(name);
        stream = open_text_file_or_lower(path);
        if (stream == nullptr) {
            q_status = kErrQrfNotFound;
            return q_status;
        }
        entry = static_cast<SqlStackEntry*>(q_alloc(sizeof(SqlStackEntry)));
        if (entry == nullptr) {
            std::fclose(stream);
            q_status = kErrNoMemory;
            dberr(kAllocationError);
            return q_status;
        }
        entry->stream = stream;
        entry->next = statement_files.qsqlstk;
        statement_files.qsqlstk = entry;
        statement_files.sql = stream;
    }

    char* buffer = static_cast<char*>(q_alloc(kBatchBufferSize));
    if (buffer == nullptr) {
        q_status = kErrNoMemory;
        pop_statement_file(entry);
        return q_status;
    }
    buffer[0] = '\0';
    std::size_t length = 0;

    while (q_status <= 0) {
        // length <= kBatchStmtLimit here, so at least one character fits.
        char* line = buffer + length;
        if (read_input_line(line, static_cast<int>(kStmtLength - length), stream) == nullptr) break;
        if (session_state.qecho && output_state.qdev != kDevNone && output_state.qinto != nullptr) {
            std::fputs(line, output_state.qinto);
        }
        if (buffer[0] == '-' && buffer[1] == '-') continue;  // a comment before a statement

        length = std::strlen(buffer);
        std::size_t last = length;
        while (last > 0 && is_white(buffer[last - 1])) {
            if (buffer[last - 1] == '\n') buffer[last - 1] = ' ';
            --last;
        }
        if (last > 0 && buffer[last - 1] == ';') {
            const char* message = nullptr;
            q_status = statement_files.runner(buffer, &qerrpos, &message);
            if (q_status > 0) {
                char head[kErrInfoStmtChars + 1];
                std::snprintf(head, sizeof head, "%s", buffer);
                q_set_errinfo(head);
                break;
            }
            if (q_status == KESTRUNE_END) break;
            length = 0;
            buffer[0] = '\0';
        } else if (length > static_cast<std::size_t>(kBatchStmtLimit)) {
            break;  // an unfinished statement too long for the buffer ends the file
        }
    }

    q_free(buffer);
    pop_statement_file(entry);
    return q_status;
}
