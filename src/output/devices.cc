// Output devices and pages; see devices.h.
#include "output/devices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/catalogue.h"
#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "engine/io/file_io.h"
#include "output/csv_text.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/text_utils.h"

extern char** environ;

DeviceState device_state;

namespace {

bool pageless_device() {
    const int32_t dev = output_state.qdev;
    return dev == kDevAscii || dev == kDevDif || dev == kDevCsv;
}

// CSV device: the heading row, one field per column heading.
void write_csv_header() {
    std::string record;
    const int32_t columns = qcatalog.qcol_list != nullptr ? qquery.qcol_count : 0;
    for (int32_t i = 0; i < columns; ++i) {
        if (i > 0) record.push_back(',');
        const char* heading = qcatalog.qcol_list[i].heading;
        csv_append_field(record, heading != nullptr ? heading : "");
    }
    record += kCsvRecordEnd;
    std::fwrite(record.data(), 1, record.size(), output_state.qinto);
}

// CSV device: the record of the current row or break line. The record of a row is never empty
// (qfmtrow); an empty one is a break line without a calculation, which a CSV file leaves out.
int write_csv_record() {
    const std::string& record = output_texts.qcsvrec;
    if (output_state.qinto == nullptr || record.empty()) return 1;
    std::fwrite(record.data(), 1, record.size(), output_state.qinto);
    std::fputs(kCsvRecordEnd, output_state.qinto);
    return 1;
}

// Writes text cut to qwidth - 1 characters (no cut when qwidth is not above 0) and a newline.
void write_cut_line(std::FILE* out, const char* text) {
    std::size_t n = std::strlen(text);
    const int32_t width = output_state.qwidth;
    if (width > 0) n = text_cut(text, n, width - 1, nullptr);  // columns: whole characters
    if (n > 0) std::fwrite(text, 1, n, out);
    std::fputc('\n', out);
}

// The page header lines with the page number in the first one's marker, then the headings.
void write_page_header(std::FILE* out) {
    const OutputTexts& t = output_texts;
    char line[kLineSize];
    if (t.qhdrlines > 1) {
        if (t.qpagehdr != nullptr) {
            for (int32_t i = 0; i < t.qhdrlines; ++i) {
                const int32_t marker = i == 0 ? t.qpagmark : kNoPageMarker;
                const std::size_t n =
                    qpageline(line, sizeof line, t.qpagehdr[i], marker, device_state.page);
                std::fwrite(line, 1, n, out);
                std::fputc('\n', out);
            }
        }
    } else {
        const std::size_t n =
            qpageline(line, sizeof line, t.qpagtxt, t.qpagmark, device_state.page);
        std::fwrite(line, 1, n, out);
        std::fputc('\n', out);
    }
    std::fputs(t.qhdrtxt, out);
    std::fputc('\n', out);
}

// How the page prompt was answered.
enum class Answer { kContinue, kQuit, kEndOfInput };

// Reads the answer to the page prompt: characters up to a newline, or until an interrupt. While
// it waits, an installed SIGINT handler is made to interrupt the read instead of restarting it,
// so that an interrupt ends the wait at once.
Answer read_prompt_answer(std::FILE* in) {
    struct sigaction previous {};
    bool changed = false;
    if (sigaction(SIGINT, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        (previous.sa_flags & SA_RESTART) != 0) {
        struct sigaction interrupting = previous;
        interrupting.sa_flags &= ~SA_RESTART;
        changed = sigaction(SIGINT, &interrupting, nullptr) == 0;
    }
    int last = 0;
    Answer answer = Answer::kContinue;
    for (;;) {
        if (session_state.qbreak) break;
        const int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in) && errno == EINTR) {
                std::clearerr(in);
                continue;  // the loop looks at qbreak again
            }
            answer = Answer::kEndOfInput;
            break;
        }
        if (c == '\n') break;
        last = c;
    }
    if (changed) {
        // Put back the handler as it is now (the handler may have re-installed itself), with
        // the restart behaviour it had.
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) == 0 &&
            current.sa_handler == previous.sa_handler) {
            current.sa_flags |= SA_RESTART;
            (void)sigaction(SIGINT, &current, nullptr);
        }
    }
    if (answer == Answer::kContinue && (last == 'q' || last == 'Q')) answer = Answer::kQuit;
    return answer;
}

// The page prompt waits for an answer only from a terminal, or from an answer stream put in
// place of standard input (prompt_input). Standard input that is a pipe or a file holds the
// statements still to run, so nothing is read from it at a page end.
bool prompt_reads_answer(std::FILE* in) {
    if (in != stdin) return true;
    return isatty(STDIN_FILENO) == 1;
}

// Counting a line of operations 'r' and 'h': paging, then the text cut to the width.
int count_line(const char* text) {
    DeviceState& d = device_state;
    const OutputState& o = output_state;
    if (o.qlength != 0) {
        const int32_t limit = o.qdev == kDevTerminal ? o.qlength - 1 : o.qlength;
        ++d.line;
        if (d.line >= limit && new_page() == 0) return 0;
    }
    if (o.qinto != nullptr) write_cut_line(o.qinto, text);
    return 1;
}

int write_dif_tuple() {
    ++device_state.tuple_count;
    if (output_state.qinto != nullptr) {
        std::fputs("-1,0\nBOT\n", output_state.qinto);
        std::fputs(output_texts.qrowtxt, output_state.qinto);
    }
    return 1;
}

// Spacing of the pending break record: skipped lines, or ejected pages.
int break_spacing() {
    const BreakCalc* brk = output_texts.qcurbrk;
    if (brk == nullptr) return 1;
    int32_t skip = brk->skip;
    const int32_t pages = brk->pages;
    if (skip != 0) {
        output_texts.qrowtxt[0] = '\0';
        const BreakCalc* calcs = qquery.qcol_calcs;
        if (calcs == nullptr || calcs->func == 0) {
            // The empty break line already written is the first blank line.
            --skip;
            if (skip == 0) return 1;
        }
        for (int32_t i = 0; i < skip; ++i) {
            if (count_line(output_texts.qrowtxt) == 0) return 0;
        }
        return 1;
    }
    if (pages != 0) {
        if (device_state.page == 1) ++device_state.line;
        if (new_page() == 0) return 0;
        for (int32_t i = 1; i < pages; ++i) {
            if (eject_page() == 0) return 0;
        }
    }
    return 1;
}

void write_dif_header() {
    std::FILE* out = output_state.qinto;
    std::fputs("TABLE\n0,1\n", out);
    const char* title = output_state.qtitle_hdr;
    if (title[0] == '\0') {
        std::fprintf(out, "\"%s\"\n", kDifDefaultTitle);
    } else {
        const char* slash = std::strchr(title, '/');
        const int length = static_cast<int>(slash != nullptr ? slash - title : std::strlen(title));
        std::fprintf(out, "\"%.*s\"\n", length, title);
    }
    const int32_t columns = qcatalog.qcol_list != nullptr ? qquery.qcol_count : 0;
    std::fprintf(out, "VECTORS\n0,%d\n\"\"\n", static_cast<int>(columns));
    std::fputs("TUPLES\n0, ", out);
    device_state.tuple_pos = std::ftell(out);
    std::fprintf(out, "%s\n\"\"\n", kDifTuplePlaceholder);
    for (int32_t i = 0; i < columns; ++i) {
        const char* heading = qcatalog.qcol_list[i].heading;
        std::fprintf(out, "LABEL\n%d,0\n\"%s\"\n", static_cast<int>(i),
                     heading != nullptr ? heading : "");
    }
    std::fputs("DATA\n0,0\n\"\"\n", out);
}

void write_dif_trailer() {
    std::FILE* out = output_state.qinto;
    std::fputs("-1,0\nEOD\n", out);
    std::fputc(kDifEndOfFile, out);
    if (device_state.tuple_pos < 0) return;  // a stream that cannot be positioned keeps DDDDDDD
    long count = device_state.tuple_count;
    // The placeholder has seven positions; a larger count would overwrite the line end.
    if (count > kDifMaxTupleCount) count = kDifMaxTupleCount;
    if (std::fseek(out, device_state.tuple_pos, SEEK_SET) == 0) {
        std::fprintf(out, "%-7ld", count);
    }
    (void)std::fseek(out, 0, SEEK_END);
}

}  // namespace

void reset_device_state() {
    for (const PrinterPipe& p : device_state.printers) {
        std::fclose(p.stream);
        int status = 0;
        while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    device_state = DeviceState{};
}

int qoutstart() {
    OutputState& o = output_state;
    if (!o.qinto_printer) return 0;
    o.qinto_printer = false;
    std::FILE* pipe = qprinter_open(o.qprinter);
    if (pipe == nullptr) {
        o.qinto = o.qinto_def;
        o.qdev = o.qdev_def;
        return kErrPrinter;
    }
    o.qinto = pipe;
    o.qdev = kDevPrinter;
    return 0;
}

void qoutinit() {
    DeviceState& d = device_state;
    OutputState& o = output_state;
    if (o.qinto_truncate) {
        o.qinto_truncate = false;
        if (o.qinto != nullptr && o.qinto != stdout) {
            std::fflush(o.qinto);
            if (fio_ftruncate(fileno(o.qinto), 0) == 0) std::rewind(o.qinto);
        }
    }
    d.page = 0;
    d.line = output_state.qlength;
    if (output_state.qdev == kDevDif && output_state.qinto != nullptr) {
        d.tuple_count = 0;
        d.tuple_pos = -1;
        write_dif_header();
    }
    if (output_state.qdev == kDevCsv && output_state.qinto != nullptr) write_csv_header();
}

namespace {

int write_op(int op) {
    switch (op) {
        case kOpRow:
            if (output_state.qdev == kDevDif) return write_dif_tuple();
            if (output_state.qdev == kDevCsv) return write_csv_record();
            return count_line(output_texts.qrowtxt);
        case kOpUnderline:
            if (pageless_device()) return 1;
            return count_line(output_texts.qbrktxt);
        case kOpBreakSpacing:
            if (pageless_device()) return 1;
            return break_spacing();
        default:
            return 1;
    }
}

bool checked_device(int32_t dev) {
    return dev != kDevNone && dev != kDevTerminal;
}

// Keeps the first failure; a printer command's own failing status says more than the broken
// pipe it left behind, so it replaces a failed write to that printer.
void note_failure(bool printer, const std::string& reason, bool replaces = false) {
    DeviceState& d = device_state;
    if (d.write_failure != 0 && !replaces) return;
    d.write_failure = printer ? kErrPrinter : kErrOutputFile;
    d.write_reason = reason;
}

}  // namespace

int qoutput(int op) {
    const int go_on = write_op(op);
    return qoutcheck() != 0 ? go_on : 0;
}

int qoutcheck() {
    const OutputState& o = output_state;
    if (o.qinto == nullptr || !checked_device(o.qdev)) return 1;
    if (!std::ferror(o.qinto)) return 1;
    const int error = errno;
    note_failure(o.qdev == kDevPrinter, error != 0 ? std::strerror(error) : "write failed");
    return 0;
}

namespace {

// The buffers qoutbuffer_file gave, by stream. Never destroyed: a stream still open at exit
// is flushed after the static objects are gone, from its buffer.
struct FileBuffer {
    uintptr_t stream;  // the stream's address
    std::unique_ptr<char[]> bytes;
};
std::vector<FileBuffer>& file_buffers() {
    static auto* buffers = new std::vector<FileBuffer>();
    return *buffers;
}

void forget_buffer(uintptr_t stream) {
    std::vector<FileBuffer>& buffers = file_buffers();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].stream != stream) continue;
        buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

}  // namespace

void qoutbuffer_file(std::FILE* stream) {
    if (stream == nullptr) return;
    const uintptr_t key = reinterpret_cast<uintptr_t>(stream);
    std::vector<FileBuffer>& buffers = file_buffers();
    FileBuffer* entry = nullptr;
    // A stream of the same address is a closed one whose buffer was not given back: its
    // buffer serves the new stream.
    for (FileBuffer& b : buffers)
        if (b.stream == key) entry = &b;
    try {
        if (entry == nullptr) {
            buffers.push_back({key, std::unique_ptr<char[]>(new char[kFileBufferBytes])});
            entry = &buffers.back();
        }
    } catch (const std::bad_alloc&) {
        return;  // the stream keeps its own small buffer
    }
    if (std::setvbuf(stream, entry->bytes.get(), _IOFBF, kFileBufferBytes) != 0) forget_buffer(key);
}

int qoutfclose(std::FILE* stream) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(stream);
    const int closed = std::fclose(stream);
    const int error = errno;  // the close's reason stays for the caller
    forget_buffer(key);
    errno = error;
    return closed;
}

void qoutclose_stream(std::FILE* stream, bool printer) {
    if (stream == nullptr || stream == stdout) return;
    // A stream that failed already (a write, or the seek of a DIF trailer) keeps the reason of
    // its failing call in errno; else the flush tells.
    if (std::ferror(stream)) {
        const int error = errno;
        note_failure(printer, error != 0 ? std::strerror(error) : "write failed");
    }
    errno = 0;
    if (std::fflush(stream) != 0) {
        const int error = errno;
        note_failure(printer, error != 0 ? std::strerror(error) : "write failed");
    }
    if (!printer) {
        errno = 0;
        const int closed = qoutfclose(stream);
        const int error = errno;
        if (closed != 0) note_failure(false, error != 0 ? std::strerror(error) : "close failed");
        return;
    }
    const int status = qprinter_close(stream);
    char reason[64];
    if (status == -1) {
        note_failure(true, std::strerror(errno), true);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(reason, sizeof reason, "printer command ended with status %d",
                      WEXITSTATUS(status));
        note_failure(true, reason, true);
    } else if (WIFSIGNALED(status)) {
        std::snprintf(reason, sizeof reason, "printer command ended by signal %d",
                      WTERMSIG(status));
        note_failure(true, reason, true);
    }
}

void qoutflush() {
    const OutputState& o = output_state;
    if (o.qinto == nullptr) return;
    errno = 0;
    if (std::fflush(o.qinto) != 0 && o.qinto != stdout && checked_device(o.qdev)) {
        const int error = errno;
        note_failure(o.qdev == kDevPrinter, error != 0 ? std::strerror(error) : "write failed");
        std::clearerr(o.qinto);
    }
}

void clear_output_failure() {
    device_state.write_failure = 0;
    device_state.write_reason.clear();
}

int qoutfailure() {
    DeviceState& d = device_state;
    const int32_t failure = d.write_failure;
    if (failure != 0) q_set_errinfo(d.write_reason.c_str());
    d.write_failure = 0;
    d.write_reason.clear();
    return failure;
}

int new_page() {
    if (pageless_device()) return 1;
    if (eject_page() == 0) return 0;
    std::FILE* out = output_state.qinto;
    if (session_state.qbreak) {
        if (out != nullptr) std::fputc('\n', out);
        return 0;
    }
    if (out != nullptr) write_page_header(out);
    device_state.line = output_texts.qhdrlines + 1;
    return 1;
}

int eject_page() {
    DeviceState& d = device_state;
    if (d.page == 0) {
        d.page = 1;
        return 1;
    }
    std::FILE* out = output_state.qinto;
    if (output_state.qdev == kDevTerminal) {
        if (out != nullptr) {
            for (int32_t n = d.line; n < output_state.qlength - 1; ++n) std::fputc('\n', out);
        }
        if (d.release_locks != nullptr) d.release_locks();
        if (out != nullptr) {
            std::fputs(kPagePrompt, out);
            std::fflush(out);
        }
        if (out != stdout) std::fflush(stdout);
        std::FILE* in = d.prompt_input != nullptr ? d.prompt_input : stdin;
        Answer answer = Answer::kContinue;
        if (prompt_reads_answer(in)) {
            answer = read_prompt_answer(in);
            if (answer == Answer::kEndOfInput && out != nullptr) std::fputc('\n', out);
        } else if (out != nullptr) {
            // Nobody types at piped input: its next lines are statements, never answers. The
            // listing goes on as after a return, whose echo ends the prompt line.
            std::fputc('\n', out);
        }
        if (d.retake_locks != nullptr) d.retake_locks();
        // With no more input there is nobody to page for: the listing ends.
        if (answer != Answer::kContinue) return 0;
    } else if (out != nullptr) {
        std::fputc(qformfeed, out);
    }
    ++d.page;
    return 1;
}

void qoutclose() {
    OutputState& o = output_state;
    if (o.qinto == nullptr) return;
    if (o.qinto == stdout || o.qinto == o.qinto_def) {
        errno = 0;
        if (std::fflush(o.qinto) != 0 && o.qinto != stdout && checked_device(o.qdev)) {
            const int error = errno;
            note_failure(o.qdev == kDevPrinter, error != 0 ? std::strerror(error) : "write failed");
            std::clearerr(o.qinto);
        }
        return;
    }
    qoutclose_stream(o.qinto, o.qdev == kDevPrinter);
    o.qinto = o.qinto_def;
    o.qdev = o.qdev_def;
    o.qinto_truncate = false;
    o.qinto_printer = false;
}

void qoutfini() {
    OutputState& o = output_state;
    if (o.qinto == nullptr) return;
    if (o.qdev == kDevDif) {
        write_dif_trailer();
    } else {
        if (device_state.finish_report_form != nullptr) device_state.finish_report_form();
        if (o.qdev == kDevPrinter || o.qdev == kDevFile) (void)eject_page();
    }
    if (o.qinto != o.qinto_def) {
        qoutclose();
    } else {
        // The default stream stays open for the next statements; what it could not take is
        // reported with this one.
        errno = 0;
        if ((std::fflush(o.qinto) != 0 || std::ferror(o.qinto)) && checked_device(o.qdev)) {
            const int error = errno;
            note_failure(o.qdev == kDevPrinter, error != 0 ? std::strerror(error) : "write failed");
            std::clearerr(o.qinto);
        }
    }
}

std::FILE* qprinter_open(const char* command) {
    if (command == nullptr || command[0] == '\0') return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // The printer runs with SIGPIPE at its default (this process ignores it, and an ignored
    // signal would stay ignored in the child): a pipeline such as "lp | tee copy" then ends
    // the way it does from the shell when one of its readers goes away.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The printer setting is a command line of the user's own, run by the shell as popen does
    // ("lp -d hall", "cat > listing.txt", "lp | tee copy"): the same user may run any command
    // with "!" as well.
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    std::string text(command);
    char* argv[] = {shell, dash_c, text.data(), nullptr};
    if (rc == 0) rc = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return nullptr;
    }
    std::FILE* stream = fdopen(fds[1], "w");
    if (stream == nullptr) {
        close(fds[1]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    device_state.printers.push_back({stream, pid});
    return stream;
}

int qprinter_close(std::FILE* stream) {
    if (stream == nullptr) return -1;
    std::vector<PrinterPipe>& pipes = device_state.printers;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i].stream != stream) continue;
        const pid_t pid = pipes[i].pid;
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
        std::fclose(stream);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return status;
    }
    return pclose(stream);
}
