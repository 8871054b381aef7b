// Line editing, history and terminal size for the kestrune program; see terminal.h.
#include "shell/terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/session.h"
#include "output/output_state.h"
#include "shell/shell.h"

namespace {

struct TerminalState {
    EditLine* editor = nullptr;
    History* history = nullptr;
    std::string history_path;
    std::string prompt;  // shown by the line editor's prompt callback
    // The user's character set (LC_ALL, LC_CTYPE, LANG), in force only while the line editor
    // works, so that it reads, shows and returns the bytes of characters such as "ü" as typed.
    // The rest of the program keeps the C locale. Null when the environment names no usable one.
    locale_t ctype = nullptr;
};
TerminalState terminal_state;

// Reads one byte of the terminal for the line editor: 1, 0 at the end of input, -1 with errno
// EINTR after an interrupt. SIGINT is blocked except inside pselect, which unblocks it
// atomically: an interrupt that arrives while the editor works on a key is still seen before
// the next wait, instead of being lost until another key comes.
int read_editor_byte(unsigned char* c) {
    sigset_t interrupt;
    sigset_t previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (sigprocmask(SIG_BLOCK, &interrupt, &previous) != 0) return -1;
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGINT);
    int result = 0;
    for (;;) {
        if (session_state.qbreak) {
            errno = EINTR;
            result = -1;
            break;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        const int ready = pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, &waiting);
        if (ready < 0) {
            if (errno == EINTR) continue;  // qbreak tells whether it was SIGINT
            result = -1;
            break;
        }
        const ssize_t got = read(STDIN_FILENO, c, 1);
        if (got < 0 && errno == EINTR) continue;
        result = got > 0 ? 1 : (got == 0 ? 0 : -1);
        break;
    }
    const int saved = errno;
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return result;
}

// The line editor reads its characters here: the bytes of one character of the user's
// character set. A byte that begins no character of it is handed on alone, and the editor
// refuses it with a bell.
int read_editor_char(EditLine*, wchar_t* c) {
    char bytes[MB_LEN_MAX];
    std::size_t count = 0;
    for (;;) {
        unsigned char byte = 0;
        const int got = read_editor_byte(&byte);
        if (got != 1) return got;
        bytes[count++] = static_cast<char>(byte);
        std::mbstate_t state{};
        wchar_t wide = 0;
        const std::size_t n = std::mbrtowc(&wide, bytes, count, &state);
        if (n == static_cast<std::size_t>(-2) && count < sizeof bytes) continue;
        *c = n <= count ? wide : static_cast<wchar_t>(byte);
        return 1;
    }
}

// Puts the user's character set in force for this thread while it lives.
class EditorLocale {
  public:
    EditorLocale()
        : previous_(terminal_state.ctype != nullptr ? uselocale(terminal_state.ctype) : nullptr) {}
    ~EditorLocale() {
        if (previous_ != nullptr) (void)uselocale(previous_);
    }
    EditorLocale(const EditorLocale&) = delete;
    EditorLocale& operator=(const EditorLocale&) = delete;

  private:
    locale_t previous_;
};

const char* editor_prompt(EditLine*) {
    return terminal_state.prompt.c_str();
}

// Adds entry to the history file. The file is read again first and the line added to what it
// holds, so that sessions running side by side each add their lines instead of the last one to
// save writing its own alone; an exclusive lock on the file keeps two of them from doing so at
// the same moment.
void save_history(const std::string& entry) {
    TerminalState& t = terminal_state;
    if (t.history_path.empty()) return;
    const int fd = open(t.history_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    (void)flock(fd, LOCK_EX);
    if (History* file = history_init(); file != nullptr) {
        HistEvent event;
        (void)history(file, &event, H_SETSIZE, kHistoryFileLines);
        (void)history(file, &event, H_SETUNIQUE, 1);
        (void)history(file, &event, H_LOAD, t.history_path.c_str());
        (void)history(file, &event, H_ENTER, entry.c_str());
        if (history(file, &event, H_SAVE, t.history_path.c_str()) >= 0)
            (void)fchmod(fd, S_IRUSR | S_IWUSR);
        history_end(file);
    }
    close(fd);  // and the lock with it
}

// The first line of every history file the line editor writes.
constexpr char kHistoryCookie[] = "_HiStOrY_V2_";

// Whether the history may be kept in path: a file that is not there yet, or a regular file that
// is empty or begins as a history file. Nothing else is ever read, rewritten or given mode 0600:
// not a device such as /dev/null (whose user means "keep none"), a FIFO or a folder, nor a file
// of other text, which writing the history would destroy (a warning says why none is kept).
bool history_file_usable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            std::fprintf(stderr, "kestrune: history file %s is a folder; lines are not kept\n",
                         path.c_str());
        return false;
    }
    if (st.st_size == 0) return true;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char first[sizeof kHistoryCookie] = "";
    const std::size_t got = std::fread(first, 1, sizeof kHistoryCookie - 1, file);
    std::fclose(file);
    if (got == sizeof kHistoryCookie - 1 && std::memcmp(first, kHistoryCookie, got) == 0)
        return true;
    std::fprintf(stderr,
                 "kestrune: %s is not a history file; it is left as it is and lines are not kept\n",
                 path.c_str());
    return false;
}

// The statement editor's line reader for the terminal (editor_state.line_reader, shell.h).
int read_terminal_line(const char* prompt, std::string& line) {
    TerminalState& t = terminal_state;
    t.prompt = prompt != nullptr ? prompt : "";
    std::fflush(stdout);
    int count = 0;
    errno = 0;
    const char* got;
    {
        EditorLocale editing;
        got = el_gets(t.editor, &count);
    }
    if (got == nullptr) {
        if (count < 0 && errno == EINTR) return kLineInterrupted;
        // The end of input (Ctrl-D on an empty line): end the prompt's line.
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return kLineEnd;
    }
    line.assign(got, static_cast<std::size_t>(count));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // Lines holding more than white space are remembered for recall and the next run.
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) {
        std::string entry = line;
        entry.pop_back();
        HistEvent event;
        (void)history(t.history, &event, H_ENTER, entry.c_str());
        save_history(entry);
    }
    return kLineRead;
}

}  // namespace

std::string terminal_history_path() {
    if (const char* path = std::getenv("KESTRUNE_HISTORY"); path != nullptr) return path;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    std::string path = home;
    if (path.back() != '/') path.push_back('/');
    return path + ".kestrune_history";
}

namespace {

// Makes the line editor and its history; false when libedit cannot.
bool make_editor(const char* program_name) {
    TerminalState& t = terminal_state;
    // The editor learns the character set when it starts and when its key map is made (the
    // printable characters of the set are bound to insert themselves).
    EditorLocale editing;
    t.editor = el_init(program_name, stdin, stdout, stderr);
    if (t.editor == nullptr) return false;
    t.history = history_init();
    if (t.history == nullptr) return false;
    HistEvent event;
    (void)history(t.history, &event, H_SETSIZE, kHistoryFileLines);
    (void)history(t.history, &event, H_SETUNIQUE, 1);
    t.history_path = terminal_history_path();
    if (!t.history_path.empty() && !history_file_usable(t.history_path)) t.history_path.clear();
    if (!t.history_path.empty()) (void)history(t.history, &event, H_LOAD, t.history_path.c_str());
    el_set(t.editor, EL_EDITOR, "emacs");
    el_set(t.editor, EL_PROMPT, editor_prompt);
    el_set(t.editor, EL_GETCFN, read_editor_char);
    el_set(t.editor, EL_HIST, history, t.history);
    // Ctrl-R searches the history backwards, as in most shells.
    el_set(t.editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    (void)el_source(t.editor, nullptr);  // the user's ~/.editrc, when there is one
    return true;
}

}  // namespace

bool terminal_editing_start(const char* program_name) {
    TerminalState& t = terminal_state;
    if (t.editor != nullptr) return true;
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) return false;
    t.ctype = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!make_editor(program_name)) {
        if (t.editor != nullptr) el_end(t.editor);
        if (t.ctype != nullptr) freelocale(t.ctype);
        t = TerminalState{};
        return false;
    }
    editor_state.line_reader = read_terminal_line;
    return true;
}

void terminal_editing_stop() {
    TerminalState& t = terminal_state;
    if (t.editor == nullptr) return;
    editor_state.line_reader = nullptr;
    el_end(t.editor);
    history_end(t.history);
    if (t.ctype != nullptr) freelocale(t.ctype);
    t = TerminalState{};
}

void terminal_size_defaults() {
    if (isatty(STDOUT_FILENO) != 1) return;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return;
    OutputState& o = output_state;
    if (!o.width_set && size.ws_col > 0) {
        o.qwid_def = size.ws_col > kMaxSetWidth ? kMaxSetWidth : static_cast<int32_t>(size.ws_col);
    }
    if (!o.length_set && size.ws_row > 0) o.qlen_def = static_cast<int32_t>(size.ws_row);
}
