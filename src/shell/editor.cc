// The statement editor: reads lines until they form one complete statement, and between
// statements offers the interface commands that list, recall, search and edit the history.
//
// Buffer discipline: the statement buffer holds at most kStmtLength characters of typed text plus
// the ";" and newline that a ";" line may append and the NUL, well inside kStmtBufferSize. Lines
// are read in pieces of at most kLinePiece characters; every limit is checked before a copy.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/line_input.h"
#include "base/query_status.h"
#include "eval/patmatch.h"
#include "shell/shell.h"

namespace {

constexpr const char* kHelpLines[] = {
    "Kestrune Interface Commands:",
    "!os cmd      = execute specified OS command",
    "<return>     = display current statement",
    "?            = display list of commands",
    ";            = execute current command",
    "*            = display statement history stack",
    "-[n]         = retreat current statement n (default 1) lines",
    "+[n]         = advance current statement n (default 1) lines",
    "#n           = make statement number n current",
    "@[pattern]   = search down for matching stmt (default is last pattern",
    "/old/new/[g] = substitute 'new' for 'old' in current statement",
    "               specify 'g' to replace all occurrences",
};

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_line_end(char c) {
    return c == '\0' || c == '\n';
}

// A prompt is printed, or, while a line reader is in use, handed to it for its next read (the
// line editor shows the prompt itself, so that it can redraw the line).
void show_prompt(bool continuation) {
    char text[kPromptSize + 32];
    std::snprintf(text, sizeof text, continuation ? "%d+ %s" : "%d %s", editor_state.stmt_num,
                  session_state.qprompt);
    if (editor_state.reader_active) {
        editor_state.reader_prompt = text;
    } else {
        std::fputs(text, stdout);
    }
}

void print_prompt() {
    show_prompt(false);
}

void print_continuation_prompt() {
    show_prompt(true);
}

// The decimal number right after the command character; missing or 0 means 1. Saturates.
int64_t command_count(const char* line) {
    int64_t n = 0;
    for (const char* c = line + 1; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
        n = n * 10 + (*c - '0');
        if (n > INT32_MAX) n = INT32_MAX;
    }
    return n == 0 ? 1 : n;
}

bool entry_used(int32_t index) {
    return index >= 0 && index < editor_state.hist_size &&
           editor_state.stmt_hist[index].length > 0 &&
           editor_state.stmt_hist[index].text != nullptr;
}

// Makes history entry index current and copies its text into the statement buffer.
void choose_entry(int32_t index, char* buffer) {
    if (!entry_used(index)) return;
    editor_state.curr_stmt = index;
    std::snprintf(buffer, kStmtBufferSize, "%s", editor_state.stmt_hist[index].text);
}

// Shows the current statement, then the prompt.
void display_current() {
    if (editor_state.stmt_num >= 2 && entry_used(editor_state.curr_stmt)) {
        const StmtHistEntry& entry = editor_state.stmt_hist[editor_state.curr_stmt];
        std::printf("%d %s%s", entry.number, session_state.qprompt, entry.text);
        std::size_t length = std::strlen(entry.text);
        if (length == 0 || entry.text[length - 1] != '\n') std::putchar('\n');
    }
    print_prompt();
}

void show_history() {
    for (int32_t i = editor_state.hist_size - 1; i >= 0; --i) {
        if (!entry_used(i)) continue;
        const StmtHistEntry& entry = editor_state.stmt_hist[i];
        std::printf("%d %s%s", entry.number, session_state.qprompt, entry.text);
    }
    print_prompt();
}

void retreat(int64_t n, char* buffer) {
    int64_t bound = static_cast<int64_t>(shell_state.max_stmts) - 1;
    if (bound > editor_state.hist_size - 1) bound = editor_state.hist_size - 1;
    if (bound > static_cast<int64_t>(editor_state.stmt_num) - 2) bound = editor_state.stmt_num - 2;
    if (bound < 0) return;
    int64_t index = editor_state.curr_stmt + n;
    if (index > bound) index = bound;
    choose_entry(static_cast<int32_t>(index), buffer);
}

void advance(int64_t n, char* buffer) {
    if (editor_state.stmt_num == 1) return;
    int64_t index = editor_state.curr_stmt - n;
    if (index < 0) index = 0;
    choose_entry(static_cast<int32_t>(index), buffer);
}

void select_number(int64_t n, char* buffer) {
    for (int32_t i = 0; i < editor_state.hist_size; ++i) {
        if (entry_used(i) && editor_state.stmt_hist[i].number == n) {
            choose_entry(i, buffer);
            return;
        }
    }
}

void search(const char* line, char* buffer) {
    const int32_t size = editor_state.hist_size;
    int32_t start = editor_state.curr_stmt;
    if (line[1] == '\n' || line[1] == '\0') {
        start = editor_state.curr_stmt >= size - 1 ? 0 : editor_state.curr_stmt + 1;
    } else {
        std::snprintf(editor_state.pattern, sizeof editor_state.pattern, "%s", line + 1);
    }
    int32_t index = start;
    for (int32_t tries = 0; tries < size; ++tries) {
        if (entry_used(index) &&
            q_patmatch(editor_state.stmt_hist[index].text, editor_state.pattern) == 1) {
            choose_entry(index, buffer);
            return;
        }
        index = index >= size - 1 ? 0 : index + 1;
    }
}

// Handles an interface command at pending length 0. Returns false when the line is not one.
bool interface_command(const char* line, char* buffer) {
    switch (line[0]) {
        case '\n':
            display_current();
            return true;
        case '!': {
            std::string command(line + 1);
            if (!command.empty() && command.back() == '\n') command.pop_back();
            std::fflush(stdout);
            if (std::system(command.c_str()) != 0) std::printf("*** system call failed");
            std::putchar('\n');
            print_prompt();
            return true;
        }
        case '?':
            for (const char* help : kHelpLines) std::printf("%s\n", help);
            print_prompt();
            return true;
        case '*':
            show_history();
            return true;
        case '-':
            retreat(command_count(line), buffer);
            display_current();
            return true;
        case '+':
            advance(command_count(line), buffer);
            display_current();
            return true;
        case '#':
            select_number(command_count(line), buffer);
            display_current();
            return true;
        case '@':
            search(line, buffer);
            display_current();
            return true;
        default:
            return false;
    }
}

// While the editor waits for a line, an interrupt ends the wait (getstmt then returns 2) instead
// of restarting the read, which would leave qbreak set for the next statement to trip over. The
// SIGINT handler's restart flag is turned off for the wait and on again afterwards.
class InterruptibleWait {
  public:
    InterruptibleWait() {
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
            (current.sa_flags & SA_RESTART) != 0) {
            current.sa_flags &= ~SA_RESTART;
            changed_ = sigaction(SIGINT, &current, nullptr) == 0;
        }
    }
    ~InterruptibleWait() {
        if (!changed_) return;
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0) {
            current.sa_flags |= SA_RESTART;
            (void)sigaction(SIGINT, &current, nullptr);
        }
    }
    InterruptibleWait(const InterruptibleWait&) = delete;
    InterruptibleWait& operator=(const InterruptibleWait&) = delete;

  private:
    bool changed_ = false;
};

enum class Piece { kRead, kEnd, kInterrupted };

// Reads one piece of a line from the line reader: a new line when the last one has been handed
// out, shown with the pending prompt.
Piece read_reader_piece(char* line, int size) {
    EditorState& e = editor_state;
    if (e.reader_pos >= e.reader_line.size()) {
        e.reader_line.clear();
        e.reader_pos = 0;
        int got;
        {
            InterruptibleWait wait;
            got = editor_state.line_reader(e.reader_prompt.c_str(), e.reader_line);
        }
        e.reader_prompt.clear();
        if (got == kLineInterrupted) return Piece::kInterrupted;
        if (got != kLineRead || e.reader_line.empty()) return Piece::kEnd;
    }
    std::size_t n = e.reader_line.size() - e.reader_pos;
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(line, e.reader_line.data() + e.reader_pos, n);
    line[n] = '\0';
    e.reader_pos += n;
    return Piece::kRead;
}

// Reads one piece of a line; null at the end of input or when an interrupt ended the wait.
char* read_piece(char* line, int size, std::FILE* stream) {
    for (;;) {
        if (session_state.qbreak) return nullptr;
        char* got;
        {
            InterruptibleWait wait;
            got = read_input_line(line, size, stream);  // a NUL byte reads as a blank
        }
        if (got != nullptr) return got;
        if (std::ferror(stream) && errno == EINTR) {
            std::clearerr(stream);
            continue;  // qbreak decides whether the wait goes on
        }
        return nullptr;
    }
}

struct Refusal {
    int32_t status;  // 0: accepted
    int32_t position;
};

// A line /old/new/[g]: rebuilds the statement buffer with old replaced by new.
Refusal substitute(const char* line, char* buffer, bool from_stdin) {
    if (line[1] == '/' || is_line_end(line[1])) return {kErrSyntax, 2};
    const char* old_begin = line + 1;
    const char* old_end = old_begin;
    while (!is_line_end(*old_end) && *old_end != '/') ++old_end;
    const int32_t after_old = static_cast<int32_t>(old_end - line);
    if (*old_end != '/') return {kErrSyntax, after_old};
    const std::string old_text(old_begin, old_end);

    const char* new_begin = old_end + 1;
    const char* new_end = std::strchr(new_begin, '/');
    bool global = false;
    std::string new_text;
    if (new_end != nullptr) {
        new_text.assign(new_begin, new_end);
        global = new_end[1] == 'g';
    } else {
        new_text.assign(new_begin);
    }

    const std::string tbuf(buffer);
    std::string result;
    std::size_t from = 0;
    for (;;) {
        std::size_t found = tbuf.find(old_text, from);
        if (found == std::string::npos) break;
        result.append(tbuf, from, found - from);
        result += new_text;
        from = found + old_text.size();
        if (result.size() > static_cast<std::size_t>(kStmtLength)) return {kErrTooLong, after_old};
        if (!global) break;
    }
    result.append(tbuf, from, std::string::npos);
    if (result.size() > static_cast<std::size_t>(kStmtLength)) return {kErrTooLong, after_old};

    while (!result.empty() && (result.back() == '\n' || result.back() == ';')) result.pop_back();
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    if (from_stdin) std::printf("%s%s\n", session_state.qprompt, buffer);
    return {0, 0};
}

void push_history(const char* buffer) {
    StmtHistEntry* hist = editor_state.stmt_hist;
    const int32_t size = editor_state.hist_size;
    if (hist[size - 1].text != nullptr) q_free(hist[size - 1].text);
    std::memmove(hist + 1, hist, sizeof(StmtHistEntry) * static_cast<std::size_t>(size - 1));
    char* copy = q_strdup(buffer);
    hist[0].number = editor_state.stmt_num;
    hist[0].text = copy;
    // A copy that could not be made leaves the entry unused; the statement itself still runs.
    hist[0].length = copy == nullptr ? 0 : static_cast<int32_t>(std::strlen(copy));
    editor_state.curr_stmt = 0;
}

}  // namespace

int getstmt(std::FILE* stream, char* buffer) {
    if (editor_state.stmt_hist == nullptr) {
        if (shell_state.max_stmts < 1) shell_state.max_stmts = 1;
        editor_state.stmt_hist = static_cast<StmtHistEntry*>(
            q_calloc(static_cast<std::size_t>(shell_state.max_stmts), sizeof(StmtHistEntry)));
        if (editor_state.stmt_hist == nullptr) {
            std::printf("insufficient memory for stmt history stack\n");
            std::printf("Kestrune aborted\n");
            std::fflush(stdout);
            return kGetstmtAborted;
        }
        editor_state.hist_size = shell_state.max_stmts;
    }
    const bool from_stdin = stream == stdin;
    editor_state.reader_active = from_stdin && editor_state.line_reader != nullptr;
    if (from_stdin) {
        ++editor_state.stmt_num;
        print_prompt();
    }
    q_status = 0;
    std::size_t pending = 0;
    char line[kLinePiece + 1];
    std::string current;      // the current statement, put back when an interrupt discards a line
    bool discarding = false;  // the pieces of a refused line are skipped up to its newline

    for (;;) {
        std::fflush(stdout);
        if (pending == 0 && !discarding) current = buffer;
        if (editor_state.reader_active) {
            // On the terminal an interrupt discards what was typed for this statement and asks
            // again; only the end of input (or END) ends the program.
            session_state.qbreak = 0;
            const Piece piece = read_reader_piece(line, sizeof line);
            if (piece == Piece::kEnd) return -1;
            if (piece == Piece::kInterrupted) {
                session_state.qbreak = 0;
                editor_state.reader_pos = editor_state.reader_line.size();
                if (pending != 0) std::memcpy(buffer, current.c_str(), current.size() + 1);
                pending = 0;
                q_status = 0;
                std::putchar('\n');
                print_prompt();
                continue;
            }
        } else if (read_piece(line, sizeof line, stream) == nullptr) {
            if (session_state.qbreak) {
                std::putchar('\n');
                std::fflush(stdout);
                return 2;
            }
            if (from_stdin) return -1;
            std::fclose(stream);
            return 1;
        }
        const std::size_t line_length = std::strlen(line);
        const bool line_ends = line_length > 0 && line[line_length - 1] == '\n';
        if (discarding) {
            // The rest of a line refused as too long.
            if (line_ends) discarding = false;
            continue;
        }
        if (pending == 0 && is_quit_word(line)) return kGetstmtQuit;
        if (pending == 0 && line[0] == '\\') {
            if (!line_ends) {
                // A command line longer than a piece is no command anyone typed: refuse it whole.
                q_status = kErrTooLong;
                showerr(line, 0, nullptr);
                discarding = true;
                if (from_stdin) print_prompt();
                continue;
            }
            if (backslash_command(line) == kBackslashQuit) return kGetstmtQuit;
            if (shell_state.bail && q_status > 0) return kGetstmtRefused;
            if (from_stdin) print_prompt();
            continue;
        }
        if (pending == 0 && interface_command(line, buffer)) continue;

        Refusal refusal{0, 0};
        bool forced_continuation = false;  // a ";" or substitution line never counts as blank input
        if (line[0] == '/') {
            refusal = substitute(line, buffer, from_stdin);
            forced_continuation = true;
        } else if (line[0] == ';') {
            std::size_t length = std::strlen(buffer);
            if (pending > 1 && length >= 2 && buffer[length - 2] != ';') {
                std::memcpy(buffer + length, ";\n", 3);
            }
            forced_continuation = true;
        } else if (pending + line_length > static_cast<std::size_t>(kStmtLength)) {
            refusal = {kErrTooLong, static_cast<int32_t>(pending)};
        } else {
            std::memcpy(buffer + pending, line, line_length + 1);
        }

        if (refusal.status != 0) {
            q_status = refusal.status;
            showerr(line, refusal.position, nullptr);
            if (shell_state.bail) return kGetstmtRefused;
            if (line[0] != '/' && line[0] != ';') {
                // Text too long: the whole line is refused once and the statement being typed
                // is dropped, so that no part of it can run; the current statement is the one
                // before it again.
                std::memcpy(buffer, current.c_str(), current.size() + 1);
                pending = 0;
                discarding = !line_ends;
                if (from_stdin) print_prompt();
                continue;
            }
            if (from_stdin) print_continuation_prompt();
            continue;
        }

        // End test on the whole buffer.
        std::size_t length = std::strlen(buffer);
        std::size_t last = length;
        while (last > 0 && is_white(buffer[last - 1])) --last;
        if (last > 0 && buffer[last - 1] == ';') {
            push_history(buffer);
            q_status = 0;
            return 0;
        }
        if (last > 0 && buffer[last - 1] == '\\') {
            buffer[last - 1] = ' ';
        } else if (last == 0 && !forced_continuation) {
            pending = 0;
            continue;
        }
        pending = length;
        if (from_stdin) print_continuation_prompt();
    }
}
