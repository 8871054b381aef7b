// Output settings of the query side: the current and default device, stream, line width and page
// length, the printer command, the number, date and separator characters, and the title and date
// texts of the page header. SET statements and the output clauses of a statement change them; the
// statement reset makes the defaults current again; the formatting and device code reads them.
//
// Everything lives in one struct, output_state; tests reset it with reset_output_state().
#pragma once

#include <cstdint>
#include <cstdio>

// Output device codes (qdev, qdev_def).
inline constexpr int32_t kDevNone = 0;      // rows go to a calling program
inline constexpr int32_t kDevTerminal = 1;  // standard output, paged with a pause prompt
inline constexpr int32_t kDevPrinter = 2;   // pipe to the qprinter command
inline constexpr int32_t kDevFile = 3;      // plain file
inline constexpr int32_t kDevAscii = 4;     // comma-separated ASCII file
inline constexpr int32_t kDevDif = 5;       // DIF file
inline constexpr int32_t kDevCsv = 6;       // CSV file: RFC 4180, a heading row, CR LF record ends

// Sizes of the settings texts (NUL included) and the longest text each accepts.
inline constexpr int kPrinterSize = 32;
inline constexpr int kPrinterMaxLength = 23;
inline constexpr int kOutFileSize = 1024;
inline constexpr int kCurrencySize = 9;
inline constexpr int kCurrencyMaxLength = 8;
inline constexpr int kTitleSize = 256;
inline constexpr int kTitleMaxLength = 255;
inline constexpr int kDateHdrSize = 30;
inline constexpr int kDateHdrMaxLength = 29;
inline constexpr int kMaxSetWidth = 511;  // SET WIDTH above this is refused

inline constexpr int32_t kDefaultWidth = 80;
inline constexpr int32_t kDefaultLength = 24;

// Fixed settings of report forms and paging.
inline constexpr int32_t qtabstop = 8;
inline constexpr char qformfeed = 12;
inline constexpr int32_t qrepsize = 66;

struct OutputState {
    int32_t qwidth = kDefaultWidth;     // line width of this statement; 0 = no cut
    int32_t qwid_def = kDefaultWidth;   // default line width (SET WIDTH)
    int32_t qlength = kDefaultLength;   // page length of this statement; 0 = no paging
    int32_t qlen_def = kDefaultLength;  // default page length (SET LENGTH)
    // SET WIDTH / SET LENGTH gave the default: a terminal's size no longer replaces it.
    bool width_set = false;
    bool length_set = false;
    int32_t qdev = kDevTerminal;      // device of this statement
    int32_t qdev_def = kDevTerminal;  // default device (SET OUTPUT)
    std::FILE* qinto = stdout;        // stream of this statement (null for device 0)
    std::FILE* qinto_def = stdout;    // default stream
    // The statement's INTO FILE stream was opened without truncating the file: qoutinit empties
    // it when output really begins, so a statement that fails first leaves the file as it was.
    bool qinto_truncate = false;
    // INTO PRINTER was given: the printer is started only when the statement's output begins
    // (qoutstart), so a statement refused after the clause starts no printer. qinto stays null
    // until then; qinto_printer_pos is the clause's position, for the error when it fails.
    bool qinto_printer = false;
    int32_t qinto_printer_pos = 0;
    char qprinter[kPrinterSize] = "lp";  // printer command
    char qoutfile[kOutFileSize] = "";    // name of the default output file (SET OUTPUT ... FILE)
    char qcurncy[kCurrencySize] = "$";   // currency symbol
    char qdecimal = '.';                 // decimal point
    char qnumsep = ',';                  // thousands separator
    char qdatesep = '/';                 // date separator
    char qcolsep = ' ';                  // written between columns
    char qrowsep = '-';                  // underline before break lines
    char qtitle_hdr[kTitleSize] = "";    // title of this statement, lines separated by '/'
    char qdate_hdr[kDateHdrSize] = "";   // date text of the page header line
};

extern OutputState output_state;

// Back to the initial settings (streams to standard output; an open file or pipe is not closed).
void reset_output_state();
