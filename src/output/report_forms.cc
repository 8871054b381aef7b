// Report forms; see report_forms.h.
#include "output/report_forms.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/allocator.h"
#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/text_file.h"
#include "base/values.h"
#include "engine/io/db_global.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/row_format.h"
#include "output/text_utils.h"

ReportFormState report_form_state;

namespace {

ReportFormState& rf() {
    return report_form_state;
}

bool on_terminal() {
    return output_state.qdev == kDevTerminal;
}

// The lines a page of the current device holds: the terminal keeps its last line for the prompt.
int32_t page_limit() {
    return on_terminal() ? output_state.qlength - 1 : output_state.qlength;
}

bool is_section_mark(const char* text) {
    return text[0] == '%' && text[1] == '%';
}

// ---- reading ----------------------------------------------------------------------------------

// The path of the form file: the name as it is when it begins with "/"; otherwise the prefix
// qrfpath, or the engine's dictionary path when qrfpath is empty (its first directory: it holds
// one per database separated by ";"), with a "/" added unless it ends in "/" or ":".
std::string form_path(const char* name, const char* extension) {
    std::string path;
    if (name[0] != '/') {
        path = session_state.qrfpath;
        if (path.empty()) {
            path = db_global.dbdpath;
            path = path.substr(0, path.find(';'));
        }
        if (!path.empty() && path.back() != '/' && path.back() != ':') path += '/';
    }
    path += name;
    if (extension != nullptr) {
        path += '.';
        path += extension;
    }
    return path;
}

// Reads one line of at most kFormReadMax characters into out (the rest of a longer line is
// skipped); the newline is dropped. False at the end of the file.
bool read_line(std::FILE* in, char* out) {
    int n = 0;
    int c = 0;
    bool any = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        // A NUL would end the text early; it is shown as a blank like any other control.
        if (n < kFormReadMax) out[n++] = c == '\0' ? ' ' : static_cast<char>(c);
    }
    out[n] = '\0';
    return any;
}

// Expands the tabs of text in place: each becomes one blank and as many more as reach the next
// column that is a multiple of qtabstop. At most kFormLineMax characters are kept.
void exptabs(char* text) {
    char out[kFormLineMax + 1];
    int n = 0;
    for (const char* p = text; *p != '\0' && n < kFormLineMax; ++p) {
        if (*p != '\t') {
            out[n++] = *p;
            continue;
        }
        out[n++] = ' ';
        while (n % qtabstop != 0 && n < kFormLineMax) out[n++] = ' ';
    }
    out[n] = '\0';
    std::memcpy(text, out, static_cast<std::size_t>(n) + 1);
}

// Today's date as the dated headers show it: month abbreviation, day, a comma, the year and a
// blank ("Dec 31, 2026 ", 13 characters).
void date_text(char* out, std::size_t size) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    out[0] = '\0';
    if (localtime_r(&now, &local) == nullptr) return;
    char day[16] = "";
    char year[16] = "";
    std::strftime(day, sizeof day, "%b %e", &local);
    std::strftime(year, sizeof year, "%Y", &local);
    std::snprintf(out, size, "%s, %s ", day, year);
}

// The first "%date"/"%DATE" (else "%page"/"%PAGE") of text, or null.
char* find_marker(char* text, const char* lower, const char* upper) {
    char* a = std::strstr(text, lower);
    char* b = std::strstr(text, upper);
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return a < b ? a : b;
}

// Writes the date over the line from the first date marker on; a shorter rest ends with it.
void replace_date(char* text, const char* date) {
    char* at = find_marker(text, "%date", "%DATE");
    if (at == nullptr) return;
    const std::size_t pos = static_cast<std::size_t>(at - text);
    const std::size_t n = std::strlen(date);
    const std::size_t rest = std::strlen(at);
    std::size_t room = static_cast<std::size_t>(kFormLineMax) - pos;
    const std::size_t m = n < room ? n : room;
    std::memcpy(at, date, m);
    if (rest <= m) at[m] = '\0';
}

// Turns the first page marker into a place of kPagePlaceLength blanks; returns its offset.
int32_t take_page_place(char* text) {
    char* at = find_marker(text, "%page", "%PAGE");
    if (at == nullptr) return kNoPagePlace;
    std::memset(at, ' ', kPagePlaceLength);
    return static_cast<int32_t>(at - text);
}

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The select column a field name (upper-cased) or number (1-based) stands for, or -1.
int32_t field_column(const std::string& word, bool number) {
    const int32_t count = qquery.qcol_count;
    if (number) {
        long n = 0;
        for (char c : word) {
            n = n * 10 + (c - '0');
            if (n > count) return -1;
        }
        return n >= 1 ? static_cast<int32_t>(n - 1) : -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        const char* heading = qcatalog.qcol_list[i].heading;
        if (heading != nullptr && word == heading) return i;
    }
    return -1;
}

// Finds the fields of line (see the header); the '@' and the name become blanks, and a column
// wider than its field is noted to be narrowed to the field's width - 1. 14 when memory is short.
int scan_fields(FormLine* line) {
    char* text = line->text;
    FormField** tail = &line->fields;
    const std::size_t length = std::strlen(text);
    std::size_t at = 0;
    while (at < length) {
        const char* found = std::strchr(text + at, '@');
        if (found == nullptr) break;
        const std::size_t start = static_cast<std::size_t>(found - text);
        std::size_t end = start + 1;
        const bool number = text[end] >= '0' && text[end] <= '9';
        std::string word;
        while (end < length &&
               (number ? (text[end] >= '0' && text[end] <= '9') : name_char(text[end]))) {
            word.push_back(text[end]);
            ++end;
        }
        if (!number) upshift(word.data());
        const int32_t column = word.empty() ? -1 : field_column(word, number);
        if (column < 0) break;  // the rest of the line stays as it is
        std::memset(text + start, ' ', end - start);
        std::size_t stop = end;
        while (stop < length && text[stop] == ' ') ++stop;
        const int32_t width = static_cast<int32_t>(stop - start);
        const int32_t shown = width - 1;
        int32_t& least = rf().narrow[column];
        if (least == 0 || shown < least) least = shown;
        auto* field = static_cast<FormField*>(q_alloc(sizeof(FormField)));
        if (field == nullptr) return kErrNoMemory;
        field->next = nullptr;
        field->column = column;
        field->position = static_cast<int32_t>(start);
        *tail = field;
        tail = &field->next;
        at = end;
    }
    return 0;
}

int add_section(int32_t first, int32_t count) {
    auto* section = static_cast<FormSection*>(q_alloc(sizeof(FormSection)));
    if (section == nullptr) return kErrNoMemory;
    section->next = nullptr;
    section->first = first;
    section->count = count;
    if (rf().lastbrk != nullptr)
        rf().lastbrk->next = section;
    else
        rf().frstbrk = section;
    rf().lastbrk = section;
    if (count > rf().sumlines) rf().sumlines = count;
    return 0;
}

// Splits the lines read into header, detail, break sections and footer.
int split_sections() {
    ReportFormState& s = rf();
    const int32_t n = s.line_count;
    int32_t marks[qrepsize];
    int32_t mark_count = 0;
    for (int32_t i = 0; i < n; ++i)
        if (is_section_mark(s.lines[i].text)) marks[mark_count++] = i;
    if (mark_count == 0) {
        // The header is what comes before the first line with a field; the rest is the detail.
        int32_t first = n;
        for (int32_t i = 0; i < n && first == n; ++i)
            if (s.lines[i].fields != nullptr) first = i;
        s.formhdr = 0;
        s.hdrlines = first;
        s.formdet = first;
        s.detlines = n - first;
        s.formftr = n;
        s.ftrlines = 0;
        return 0;
    }
    s.formhdr = 0;
    s.hdrlines = marks[0];
    s.formdet = marks[0] + 1;
    if (mark_count == 1) {
        s.detlines = n - s.formdet;
        s.formftr = n;
        s.ftrlines = 0;
        return 0;
    }
    s.detlines = marks[1] - s.formdet;
    for (int32_t k = 2; k < mark_count; ++k) {
        const int32_t first = marks[k - 1] + 1;
        if (const int st = add_section(first, marks[k] - first); st != 0) return st;
    }
    s.formftr = marks[mark_count - 1] + 1;
    s.ftrlines = n - s.formftr;
    return 0;
}

// ---- writing ----------------------------------------------------------------------------------

const QueryValue* listed_value(const BreakValue* values, int32_t column) {
    for (const BreakValue* v = values; v != nullptr; v = v->next)
        if (v->column == column) return &v->value;
    return nullptr;
}

// Writes text (n characters) over line at pos; a line ending before the text ends after it.
void put_text(char* line, std::size_t* length, std::size_t pos, const char* text, std::size_t n) {
    if (pos >= static_cast<std::size_t>(kFormLineMax)) return;
    if (pos > *length) {
        std::memset(line + *length, ' ', pos - *length);
        *length = pos;
        line[pos] = '\0';
    }
    if (n > static_cast<std::size_t>(kFormLineMax) - pos) n = kFormLineMax - pos;
    std::memcpy(line + pos, text, n);
    if (pos + n > *length) {
        *length = pos + n;
        line[*length] = '\0';
    }
}

// put_text by display width: text (n bytes) replaces the columns of line it covers from column
// column on; a line narrower than that is filled with blanks first. The line keeps at most
// kFormLineMax bytes, and no character is split.
void put_columns(char* line, std::size_t* length, int column, const char* text, std::size_t n) {
    std::string joined(line, *length);
    std::size_t at = text_column_offset(joined.data(), joined.size(), column);
    const int shown = text_columns(joined.data(), joined.size());
    if (shown < column) {
        joined.append(static_cast<std::size_t>(column - shown), ' ');
        at = joined.size();
    }
    const int columns = text_columns(text, n);
    const std::size_t covered = text_cut(joined.data() + at, joined.size() - at, columns, nullptr);
    joined.replace(at, covered, text, n);
    const std::size_t keep = text_boundary(joined.data(), joined.size(), kFormLineMax);
    std::memcpy(line, joined.data(), keep);
    line[keep] = '\0';
    *length = keep;
}

// How the fields of a line are filled.
enum class Fill {
    kNone,    // footer: no field is filled
    kHeader,  // the listed value, else the column's current value
    kDetail,  // the column's current value; a repeated distinct value as blanks
    kBreak,   // the break's calculated value; a field without one keeps the form text
};

// Writes one form line: the page number in its place, the fields' values over the text, cut to
// qwidth - 1 characters, with a newline.
void write_line(const FormLine& form_line, Fill fill, const BreakValue* values, char func) {
    char line[kFormLineMax + 1];
    std::size_t length = std::strlen(form_line.text);
    std::memcpy(line, form_line.text, length + 1);
    if (form_line.page_place != kNoPagePlace) {
        char number[32];
        const int n =
            std::snprintf(number, sizeof number, "%-4d ", static_cast<int>(device_state.page));
        const std::size_t pos = static_cast<std::size_t>(form_line.page_place);
        const std::size_t used = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (used == kPagePlaceLength) {
            std::memcpy(line + pos, number, used);
        } else {
            // A page number of five digits or more pushes the rest of the line right.
            std::string joined(line, pos);
            joined.append(number, used);
            joined.append(line + pos + kPagePlaceLength);
            if (joined.size() > static_cast<std::size_t>(kFormLineMax)) joined.resize(kFormLineMax);
            std::memcpy(line, joined.c_str(), joined.size() + 1);
            length = joined.size();
        }
    }
    if (fill != Fill::kNone) {
        char text[kLineSize];
        for (const FormField* f = form_line.fields; f != nullptr; f = f->next) {
            SelectColumn& col = qcatalog.qcol_list[f->column];
            const std::size_t pos = static_cast<std::size_t>(f->position);
            const QueryValue* listed =
                fill == Fill::kDetail ? nullptr : listed_value(values, f->column);
            if (fill == Fill::kBreak && listed == nullptr) continue;
            if (fill == Fill::kDetail && rf().repeated != nullptr &&
                f->column < rf().repeated_count && rf().repeated[f->column]) {
                const std::size_t w = col.format.width > 0 ? col.format.width : 0;
                std::memset(text, ' ', w < sizeof text ? w : sizeof text - 1);
                if (text_width_state.utf8)
                    put_columns(line, &length, text_columns(form_line.text, pos), text,
                                w < sizeof text ? w : sizeof text - 1);
                else
                    put_text(line, &length, pos, text, w < sizeof text ? w : sizeof text - 1);
                continue;
            }
            // Rows and headers use the column's own format, so that the first value shown decides
            // a format left open (as for rows without a form); a break formats with a copy.
            DisplayFormat copy = col.format;
            DisplayFormat* format = fill == Fill::kBreak ? &copy : &col.format;
            if (fill == Fill::kBreak && func == kCalcCount) {
                // A count is a whole number whatever the column holds.
                copy.type = kFmtLong;
                copy.justification = kJustRight;
            }
            const QueryValue* shown = &col.value;
            if (listed != nullptr)
                shown = listed;
            else if (fill == Fill::kHeader && rf().rows_ended && rf().last_row != nullptr &&
                     f->column < rf().repeated_count)
                shown = &rf().last_row[f->column];
            QueryValue value = *shown;
            const std::size_t n = qfmtval(text, sizeof text, format, &value);
            if (text_width_state.utf8)
                put_columns(line, &length, text_columns(form_line.text, pos), text, n);
            else
                put_text(line, &length, pos, text, n);
        }
    }
    if (text_width_state.utf8) {
        if (output_state.qwidth > 0)
            length = text_cut(line, length, output_state.qwidth - 1, nullptr);
    } else if (output_state.qwidth > 0 &&
               length > static_cast<std::size_t>(output_state.qwidth - 1)) {
        length = static_cast<std::size_t>(output_state.qwidth - 1);
    }
    if (std::FILE* out = output_state.qinto; out != nullptr) {
        if (length > 0) std::fwrite(line, 1, length, out);
        std::fputc('\n', out);
    }
    ++device_state.line;
}

void write_lines(int32_t first, int32_t count, Fill fill, const BreakValue* values, char func) {
    for (int32_t i = 0; i < count; ++i) write_line(rf().lines[first + i], fill, values, func);
}

void write_blank_lines(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (output_state.qinto != nullptr) std::fputc('\n', output_state.qinto);
        ++device_state.line;
    }
}

// Before count lines of details or a break section: the footer of a full page and a new header.
// values: where the new header takes its values. 0 to stop.
int page_for(int32_t count, const BreakValue* values) {
    const int32_t length = output_state.qlength;
    if (length == 0) {
        // No pages: the header once, before the first lines.
        if (device_state.page == 0) return qformhdr(values);
        return 1;
    }
    const int32_t prompt = on_terminal() ? 1 : 0;
    if (device_state.page != 0 && device_state.line + count + rf().ftrlines + prompt < length)
        return 1;
    if (!rf().footer_written) qformftr();
    return qformhdr(values);
}

// Marks the distinct columns whose value repeats the one printed last, and remembers the others.
void mark_repeated() {
    ReportFormState& s = rf();
    const int32_t count =
        qquery.qcol_count < s.repeated_count ? qquery.qcol_count : s.repeated_count;
    for (int32_t i = 0; i < count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        s.repeated[i] = 0;
        if (col.last_printed == nullptr) continue;
        if (valcmp(&col.value, col.last_printed) == 0) {
            s.repeated[i] = 1;
        } else {
            (void)valcpy(col.last_printed, &col.value);
        }
    }
}

void finish_form() {
    if (!rf().qusing) return;
    if (device_state.page != 0 && !rf().footer_written) qformftr();
    qformfree();
}

}  // namespace

int qforminit(const char* name, const char* extension) {
    qformfree();
    if (output_state.qdev == kDevNone) return q_status = kErrOutputNull;
    // A DIF file holds a header, tuples of values and a trailer, a CSV file a heading record and
    // one record per row: the free lines of a form would make either unreadable.
    if (output_state.qdev == kDevDif || output_state.qdev == kDevCsv)
        return q_status = kErrOutputSpec;
    if (name == nullptr || name[0] == '\0') return q_status = kErrFormNotFound;
    std::string path = form_path(name, extension);
    std::FILE* in = open_text_file_or_lower(path);
    if (in == nullptr) return q_status = kErrFormNotFound;

    ReportFormState& s = rf();
    s.lines = static_cast<FormLine*>(q_calloc(qrepsize, sizeof(FormLine)));
    const int32_t columns = qquery.qcol_count;
    s.repeated = static_cast<char*>(q_calloc(columns > 0 ? columns : 1, 1));
    s.repeated_count = columns;
    s.narrow = static_cast<int32_t*>(q_calloc(columns > 0 ? columns : 1, sizeof(int32_t)));
    s.last_row = static_cast<QueryValue*>(q_calloc(columns > 0 ? columns : 1, sizeof(QueryValue)));
    if (s.lines == nullptr || s.repeated == nullptr || s.narrow == nullptr ||
        s.last_row == nullptr) {
        std::fclose(in);
        qformfree();
        return q_status = kErrNoMemory;
    }
    char date[32];
    date_text(date, sizeof date);
    int st = 0;
    while (st == 0 && s.line_count < qrepsize) {
        FormLine& line = s.lines[s.line_count];
        if (!read_line(in, line.text)) break;
        ++s.line_count;
        line.fields = nullptr;
        line.page_place = kNoPagePlace;
        exptabs(line.text);
        if (is_section_mark(line.text)) continue;
        replace_date(line.text, date);
        line.page_place = take_page_place(line.text);
        st = scan_fields(&line);
    }
    std::fclose(in);
    if (st == 0) st = split_sections();
    if (st != 0) {
        qformfree();
        return q_status = st;
    }
    const int32_t length = output_state.qlength;
    if (length != 0) {
        const int32_t body = s.detlines > s.sumlines ? s.detlines : s.sumlines;
        const int32_t need = s.hdrlines + body + s.ftrlines + (on_terminal() ? 1 : 0);
        if (need > length) {
            qformfree();
            return q_status = kErrFormTooLarge;
        }
    }
    device_state.page = 0;
    device_state.line = length;
    s.footer_written = true;
    s.qusing = 1;
    device_state.finish_report_form = finish_form;
    return q_status = 0;
}

void qformwidths() {
    ReportFormState& s = rf();
    if (!s.qusing || s.narrow == nullptr) return;
    const int32_t count =
        qquery.qcol_count < s.repeated_count ? qquery.qcol_count : s.repeated_count;
    for (int32_t i = 0; i < count; ++i) {
        DisplayFormat& format = qcatalog.qcol_list[i].format;
        if (s.narrow[i] > 0 && format.width > s.narrow[i] + 1) format.width = s.narrow[i];
    }
}

void qformrowsend() {
    rf().rows_ended = true;
}

int qformhdr(const BreakValue* values) {
    if (eject_page() == 0) return 0;
    if (session_state.qbreak) {
        if (output_state.qinto != nullptr) std::fputc('\n', output_state.qinto);
        return 0;
    }
    device_state.line = 0;
    rf().footer_written = false;
    write_lines(rf().formhdr, rf().hdrlines, Fill::kHeader, values, 0);
    return 1;
}

int qformdet() {
    ReportFormState& s = rf();
    if (!s.qusing) return 1;
    if (page_for(s.detlines, nullptr) == 0) return 0;
    mark_repeated();
    write_lines(s.formdet, s.detlines, Fill::kDetail, nullptr, 0);
    const int32_t count =
        qquery.qcol_count < s.repeated_count ? qquery.qcol_count : s.repeated_count;
    for (int32_t i = 0; i < count; ++i) (void)valcpy(&s.last_row[i], &qcatalog.qcol_list[i].value);
    return qoutcheck();  // a file or printer that takes no more ends the report
}

int qformsum() {
    ReportFormState& s = rf();
    const BreakCalc* brk = output_texts.qcurbrk;
    if (!s.qusing || brk == nullptr || s.frstbrk == nullptr || qquery.qcol_calcs == nullptr)
        return 1;
    const FormSection* section = s.frstbrk;
    for (int32_t level = 0; section != nullptr && level < brk->break_no; ++level)
        section = section->next;
    if (section == nullptr || brk->break_no < 0) return 1;
    if (page_for(section->count, brk->calcs) == 0) return 0;
    write_lines(section->first, section->count, Fill::kBreak, brk->calcs, brk->func);
    const int32_t length = output_state.qlength;
    if (length == 0) {
        write_blank_lines(brk->skip);
        return 1;
    }
    const int32_t prompt = on_terminal() ? 1 : 0;
    if (brk->pages == 0 && device_state.line + brk->skip + s.ftrlines + prompt < length) {
        write_blank_lines(brk->skip);
        return 1;
    }
    qformftr();
    for (int32_t i = 1; i < brk->pages; ++i) {
        // Each further page is left empty.
        device_state.line = 0;
        if (eject_page() == 0) return 0;
    }
    return 1;
}

void qformftr() {
    ReportFormState& s = rf();
    if (!s.qusing) return;
    const int32_t limit = output_state.qlength != 0 ? page_limit() : 0;
    if (output_state.qlength != 0) {
        while (device_state.line + s.ftrlines < limit) write_blank_lines(1);
    }
    write_lines(s.formftr, s.ftrlines, Fill::kNone, nullptr, 0);
    s.footer_written = true;
}

void qformfree() {
    ReportFormState& s = rf();
    if (s.lines != nullptr) {
        for (int32_t i = 0; i < s.line_count; ++i) {
            FormField* f = s.lines[i].fields;
            while (f != nullptr) {
                FormField* next = f->next;
                q_free(f);
                f = next;
            }
        }
        q_free(s.lines);
    }
    FormSection* section = s.frstbrk;
    while (section != nullptr) {
        FormSection* next = section->next;
        q_free(section);
        section = next;
    }
    if (s.repeated != nullptr) q_free(s.repeated);
    if (s.narrow != nullptr) q_free(s.narrow);
    if (s.last_row != nullptr) {
        for (int32_t i = 0; i < s.repeated_count; ++i) (void)qvstrfree(&s.last_row[i]);
        q_free(s.last_row);
    }
    if (device_state.finish_report_form == finish_form) device_state.finish_report_form = nullptr;
    s = ReportFormState{};
}
