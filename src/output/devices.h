// Output devices and pages: writes the texts of output_texts (page_text.h) to the current output
// stream of output_state (output_state.h) — the terminal with a pause prompt at each page end, a
// printer pipe, a plain file, a comma-separated ASCII file, a DIF file or a CSV file — counting
// lines and pages, writing page headers, page ejects and the spacing after control breaks, the
// DIF header and trailer, and finishing and closing a device at the end of a statement.
//
// Paging (qlength 0 = none): a terminal page holds qlength - 1 lines, its last screen line being
// the prompt; a printer or file page holds qlength lines and ends with a form feed. The first
// page needs no eject: nothing precedes the first header. The ASCII, DIF and CSV devices have
// no pages, headers or underlines.
//
// CSV file (RFC 4180, csv_text.h): a heading row of the column headings, then one record per
// row (output_texts.qcsvrec) and per break line with a calculation; every record ends in CR LF.
//
// DIF file layout written here (every line ends with a newline):
//   TABLE / 0,1 / "title"            title = first line of the statement's title, else
//                                    "Kestrune Results"
//   VECTORS / 0,<columns> / ""
//   TUPLES / 0, <count> / ""         <count>: 7 characters, left-justified, filled in at the end
//   LABEL / <i>,0 / "<heading i>"    one per column, i from 0
//   DATA / 0,0 / ""
//   -1,0 / BOT / <value items>       one per row (the row text holds two lines per column)
//   -1,0 / EOD, then one byte 0x1A
//
// Printer pipes: the printer command qprinter is a command line run by the shell
// ("/bin/sh -c", as popen does), its standard input reading from the pipe; the user's own
// setting, so redirections and pipelines work ("cat > listing.txt", "lp | tee copy").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Operation codes of qoutput.
inline constexpr int kOpRow = 'r';           // the text of qrowtxt (a row or a break line)
inline constexpr int kOpUnderline = 'h';     // the underline qbrktxt before break lines
inline constexpr int kOpBreakSpacing = 'b';  // the spacing of the pending break record

inline constexpr char kPagePrompt[] = "-- press <return> to continue, or q<return> to quit: ";
inline constexpr char kDifDefaultTitle[] = "Kestrune Results";
inline constexpr char kDifTuplePlaceholder[] = "DDDDDDD";
inline constexpr int kDifTupleDigits = 7;
inline constexpr long kDifMaxTupleCount = 9999999;  // the most the 7 positions hold
inline constexpr char kDifEndOfFile = 0x1A;

// A printer pipe started by qprinter_open.
struct PrinterPipe {
    std::FILE* stream;
    pid_t pid;
};

struct DeviceState {
    int32_t page = 0;      // current page; 0 before the first page header
    int32_t line = 0;      // lines written on the current page
    long tuple_count = 0;  // DIF tuples written
    long tuple_pos = -1;   // file position of the DIF tuple-count placeholder; -1 none
    // Where the page prompt reads the answer. Standard input is read only when it is a terminal:
    // piped statements are never taken as answers, and the listing goes on at each page end.
    std::FILE* prompt_input = stdin;

    // Called around the terminal page prompt so that other processes are not held up while the
    // user reads: release_locks before the prompt (the query's qfree_locks(0)), retake_locks
    // after the answer (qplace_locks). Null: nothing to release (no read locks are kept yet).
    void (*release_locks)() = nullptr;
    void (*retake_locks)() = nullptr;
    // Set by the report-form code while a form is in use: writes its footer and releases it at
    // the end of the output. Null: no form is in use.
    void (*finish_report_form)() = nullptr;

    std::vector<PrinterPipe> printers;  // pipes opened by qprinter_open and not yet closed

    // The first failure of a write, flush or close of a file or printer stream since the last
    // qoutfailure: 0 none, 11 (printer) or 12 (file), with the system's reason.
    int32_t write_failure = 0;
    std::string write_reason;
};

extern DeviceState device_state;

// Page state back to the start, hooks to null, prompt answers from standard input. Printer
// pipes still open are closed (and their programs waited for).
void reset_device_state();

// Before the first row of a query: page 0, line = qlength (the first row starts a page); on
// the DIF device the DIF header for the columns of the current select (qcol_count columns of
// qcatalog.qcol_list) and tuple_count 0.
void qoutinit();

// Writes according to op (kOpRow, kOpUnderline, kOpBreakSpacing; any other code writes nothing).
// Returns 1 to go on, 0 when the user asked to stop at the page prompt, the prompt's input has
// ended, or an interrupt (qbreak) arrived at a page end: the caller then ends its output.
[[nodiscard]] int qoutput(int op);

// Ends the current page and writes the headers of the next one: 1, or 0 when the user quit at
// the prompt or an interrupt is pending (a newline is written then).
[[nodiscard]] int new_page();

// Ends the current page only (terminal: filler lines and the prompt; printer and files: a form
// feed); the first call of a query only counts page 1. 1, or 0 when the user quit at the prompt.
// `line` is not changed.
[[nodiscard]] int eject_page();

// Closes the current stream and makes the default stream and device current. Nothing happens
// without a stream; standard output and the default stream itself are only flushed (the default
// stream belongs to the SET OUTPUT statements).
void qoutclose();

// Before the first row of a query: starts the printer that an INTO PRINTER clause asked for.
// 0, or 11 when it cannot be started (the default stream and device are current again).
[[nodiscard]] int qoutstart();

// After the last row of a query, or when it was cut short: DIF trailer and tuple count; a report
// form's footer; the last page's form feed on a printer or file; then closes a per-statement
// stream (qoutclose) or flushes the default one.
void qoutfini();

// Whether the current stream still takes what is written: 1, or 0 when a write to a file or
// printer stream has failed (the failure is noted for qoutfailure and the listing should stop).
// The terminal's standard output is not checked.
[[nodiscard]] int qoutcheck();

// Gives a file stream just opened (before any other call on it) a write buffer of its own of
// kFileBufferBytes, so that a long output goes out in few writes. The buffer lives until
// qoutfclose closes the stream.
inline constexpr std::size_t kFileBufferBytes = std::size_t{64} << 10;
void qoutbuffer_file(std::FILE* stream);

// fclose of a file stream, after which the buffer qoutbuffer_file gave it goes: fclose's result.
int qoutfclose(std::FILE* stream);

// Closes a file or printer stream that is not standard output, noting a failed flush or close
// (a printer's command that ends with a status other than 0 or by a signal) for qoutfailure.
void qoutclose_stream(std::FILE* stream, bool printer);

// The failure noted since the last call: 0, or 11 / 12 with the reason left in qerrinfo. The
// note is cleared.
[[nodiscard]] int qoutfailure();

// Flushes the current stream, noting a failure of a file or printer stream for qoutfailure.
void qoutflush();

// Forgets a noted failure without reporting it.
void clear_output_failure();

// Starts the printer command line `command` through the shell (/bin/sh -c) with its standard
// input reading from a new pipe and SIGPIPE at its default. Returns the pipe's writing stream,
// or null when the command is empty or the pipe or the shell cannot be started.
[[nodiscard]] std::FILE* qprinter_open(const char* command);

// Closes a printer stream: for a pipe of qprinter_open, closes it and waits for the program
// (returns its wait status); any other stream is closed with pclose. -1 for a null stream.
int qprinter_close(std::FILE* stream);
