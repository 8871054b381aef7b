// Statement actions of output: the INTO, TITLE, DATE, LENGTH and WIDTH clauses of a report, and
// the SET statements (printer, output device, prompt, length, width, date, echo, currency and
// separator characters, lock count).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/query_status.h"
#include "base/session.h"
#include "engine/io/file_io.h"
#include "kestrune.h"
#include "lang/actions_internal.h"
#include "output/dates.h"
#include "output/devices.h"
#include "output/output_state.h"

namespace {

// Copies at most `limit` characters of text into a buffer of size limit + 1.
void copy_bounded(char* dst, const char* text, std::size_t limit) {
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > limit) n = limit;
    if (n > 0) std::memcpy(dst, text, n);
    dst[n] = '\0';
}

void flush_current() {
    qoutflush();
}

// The default stream and device become current again.
void restore_defaults() {
    output_state.qinto = output_state.qinto_def;
    output_state.qdev = output_state.qdev_def;
    output_state.qinto_truncate = false;
    output_state.qinto_printer = false;
}

// Closes the default stream (a printer pipe or a file; standard output stays open) and makes
// standard output and the terminal the default. A failure of that close is noted for
// qoutfailure: the SET OUTPUT statement that closed the stream reports it.
void close_default_stream() {
    OutputState& o = output_state;
    std::FILE* old = o.qinto_def;
    const bool current_is_default = o.qinto == old;
    if (old != nullptr && old != stdout) {
        qoutclose_stream(old, o.qdev_def == kDevPrinter);
    } else if (old != nullptr) {
        std::fflush(old);
    }
    o.qinto_def = stdout;
    o.qdev_def = kDevTerminal;
    if (current_is_default) restore_defaults();
}

}  // namespace

// --- report clauses -----------------------------------------------------------------------------

int qact320(const QqValue* keyword) {
    flush_current();
    if (output_state.qprinter[0] == '\0') {  // nothing that could be started
        restore_defaults();
        return act_fail(kErrPrinter, keyword->pos);
    }
    // The printer is started when the output begins (qoutstart): a statement refused after
    // this clause must not leave an empty job behind.
    output_state.qinto = nullptr;
    output_state.qdev = kDevPrinter;
    output_state.qinto_truncate = false;
    output_state.qinto_printer = true;
    output_state.qinto_printer_pos = keyword->pos;
    return 0;
}

void qact_into_terminal() {
    flush_current();
    output_state.qinto = stdout;
    output_state.qdev = kDevTerminal;
}

void qact_into_null() {
    flush_current();
    output_state.qinto = nullptr;
    output_state.qdev = kDevNone;
}

int qact330(int kind, QqValue* name) {
    char* file = name->sval;
    name->sval = nullptr;
    flush_current();
    // Opened without truncation: the file is emptied only when the statement's output begins
    // (qoutinit), so a statement refused after this clause loses nothing.
    std::FILE* stream = nullptr;
    const int fd = fio_open(file, O_RDWR | O_CREAT, 0666);
    if (fd >= 0) {
        stream = fdopen(fd, "w+");
        if (stream == nullptr) (void)fio_close(fd);
        qoutbuffer_file(stream);
    }
    qdrop_text(file);
    if (stream == nullptr) {
        restore_defaults();
        return act_fail(kErrOutputFile, name->pos);
    }
    output_state.qinto = stream;
    output_state.qdev = kind;
    output_state.qinto_truncate = true;
    if (kind == kDevAsciiKind || kind == kDevDifKind || kind == kDevCsvKind) {
        output_state.qwidth = 0;
        output_state.qlength = 0;
    }
    return 0;
}

void qact340() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char day[16] = "";
    char year[16] = "";
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(day, sizeof day, "%b %e", &local);
        std::strftime(year, sizeof year, "%Y", &local);
    }
    std::string text = std::string(day) + ", " + year + " ";
    copy_bounded(output_state.qdate_hdr, text.c_str(), kDateHdrMaxLength);
}

void qact350(char* text) {
    copy_bounded(output_state.qdate_hdr, text, kDateHdrMaxLength);
    qdrop_text(text);
}

void qact360(char* text) {
    copy_bounded(output_state.qtitle_hdr, text, kTitleMaxLength);
    qdrop_text(text);
}

void qact_length(int32_t length) {
    output_state.qlength = length;
}

int qact_width(const QqValue* width) {
    if (width->ival > kMaxSetWidth) return act_fail(kErrWidth, width->pos);
    output_state.qwidth = width->ival;
    return 0;
}

// --- SET statements -----------------------------------------------------------------------------

int qact430(QqValue* name) {
    char* text = name->sval;
    name->sval = nullptr;
    if (std::strlen(text) > static_cast<std::size_t>(kPrinterMaxLength)) {
        qdrop_text(text);
        return act_fail(kErrTooLong, name->pos);
    }
    copy_bounded(output_state.qprinter, text, kPrinterMaxLength);
    qdrop_text(text);
    return 0;
}

int qact440(QqValue* name) {
    char* text = name->sval;
    name->sval = nullptr;
    if (std::strlen(text) > static_cast<std::size_t>(kPromptMaxLength)) {
        qdrop_text(text);
        return act_fail(kErrTooLong, name->pos);
    }
    copy_bounded(session_state.qprompt, text, kPromptMaxLength);
    qdrop_text(text);
    return 0;
}

int qact450(const QqValue* year_value, int32_t format_number, QqValue* format_text,
            int32_t format_pos) {
    char* text = format_text != nullptr ? format_text->sval : nullptr;
    if (format_text != nullptr) format_text->sval = nullptr;
    const int32_t year = year_value->ival;
    int32_t base = year;
    if (year == kKeepYear) {
        base = kKeepBaseYear;
    } else if (year != -1 && year != 0 && !(year >= 1 && year <= 99) && year < kMinBaseYear) {
        qdrop_text(text);
        return act_fail(kErrBaseYear, year_value->pos);
    }
    const int accepted = qsetdate(base, format_number, text);
    qdrop_text(text);
    if (!accepted) return act_fail(kErrDateFormat, format_pos);
    return 0;
}

int qact460(const QqValue* keyword) {
    close_default_stream();
    std::FILE* pipe = qprinter_open(output_state.qprinter);
    if (pipe == nullptr) return act_fail(kErrPrinter, keyword->pos);
    output_state.qinto_def = pipe;
    output_state.qdev_def = kDevPrinter;
    restore_defaults();
    return 0;
}

int qact470(int kind, QqValue* name) {
    char* file = name->sval;
    name->sval = nullptr;
    close_default_stream();
    std::FILE* stream = std::fopen(file, "w");
    if (stream == nullptr) {
        qdrop_text(file);
        return act_fail(kErrOutputFile, name->pos);
    }
    qoutbuffer_file(stream);
    copy_bounded(output_state.qoutfile, file, kOutFileSize - 1);
    qdrop_text(file);
    OutputState& o = output_state;
    o.qinto_def = stream;
    o.qdev_def = kind;
    restore_defaults();
    // ASCII, DIF and CSV files are neither cut nor paged; the statement reset does the same for
    // every later statement that writes to this default (qactinit).
    if (kind == kDevAsciiKind || kind == kDevDifKind || kind == kDevCsvKind) {
        o.qwidth = 0;
        o.qlength = 0;
    }
    return 0;
}

void qact_set_output_terminal() {
    close_default_stream();
    restore_defaults();
}

void qact_set_output_null() {
    close_default_stream();
    output_state.qinto_def = nullptr;
    output_state.qdev_def = kDevNone;
    restore_defaults();
}

void qact_setlength(int32_t length) {
    output_state.qlength = output_state.qlen_def = length;
    output_state.length_set = true;
}

int qact_setwidth(const QqValue* width) {
    if (width->ival > kMaxSetWidth) return act_fail(kErrWidth, width->pos);
    output_state.qwidth = output_state.qwid_def = width->ival;
    output_state.width_set = true;
    return 0;
}

void qact_setecho(int on) {
    session_state.qecho = on;
}

int qact_setchar(int which, QqValue* text) {
    char* value = text->sval;
    text->sval = nullptr;
    OutputState& o = output_state;
    if (which == TK_CURRENCY) {
        copy_bounded(o.qcurncy, value, kCurrencyMaxLength);
    } else if (value[0] != '\0') {
        switch (which) {
            case TK_DECIMAL:
                o.qdecimal = value[0];
                break;
            case TK_NUMERIC:
                o.qnumsep = value[0];
                break;
            case TK_DATE:
                o.qdatesep = value[0];
                break;
            case TK_COLUMN:
                o.qcolsep = value[0];
                break;
            case TK_BREAK:
                o.qrowsep = value[0];
                break;
            default:
                break;
        }
    }
    qdrop_text(value);
    return 0;
}

void qact_lockcount(int32_t count) {
    q_lockcount(count);
}

int qact_setoutput(QqValue* device) {
    int status = 0;
    switch (device->ival) {
        case kDevTerminalKind:
            qact_set_output_terminal();
            break;
        case kDevPrinterKind:
            status = qact460(device);
            break;
        case kDevNoneKind:
            qact_set_output_null();
            break;
        default:
            status = qact470(device->ival, device);
            break;
    }
    // The new default is in place; the former one's last bytes or its printer's status are the
    // statement's error when they failed.
    const int failure = qoutfailure();
    if (status == 0 && failure != 0) return act_fail(failure, device->pos);
    return status;
}
