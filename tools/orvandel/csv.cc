// RFC 4180 reader and writer; see csv.h.
#include "orvandel/csv.h"

#include <cstring>

namespace orvandel_tool {

namespace {
// The bytes that end the text of an unquoted field.
struct StopBytes {
    bool stop[256] = {};
    constexpr StopBytes() {
        stop[static_cast<unsigned char>(',')] = true;
        stop[static_cast<unsigned char>('\n')] = true;
        stop[static_cast<unsigned char>('\r')] = true;
        stop[static_cast<unsigned char>('"')] = true;
    }
};
constexpr StopBytes kStops;
}  // namespace

// Adds the bytes buf_[from, to) of the record being read to its excerpt (at most 40 bytes, the
// line breaks left out, control bytes such as a file of NULs shown as '?').
void CsvReader::absorb(size_t from, size_t to) {
    for (size_t k = from; k < to && excerpt_.size() < kExcerptBytes; ++k) {
        const auto c = static_cast<unsigned char>(buf_[k]);
        if (c == '\n' || c == '\r') continue;
        excerpt_.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
}

int CsvReader::peek() {
    if (pos_ == len_) {
        if (eof_) return EOF;
        absorb(excerpt_from_, len_);  // the buffer's bytes of the record go now
        len_ = std::fread(buf_, 1, sizeof buf_, file_);
        pos_ = 0;
        excerpt_from_ = 0;
        if (len_ == 0) {
            eof_ = true;
            return EOF;
        }
    }
    return static_cast<unsigned char>(buf_[pos_]);
}

std::string csv_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

int CsvReader::get() {
    int c = peek();
    if (c == EOF) return EOF;
    ++pos_;
    ++record_bytes_;
    if (c == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    return c;
}

int CsvReader::fail(const std::string& message, int line, int column) {
    error_ = message;
    error_line_ = line;
    error_column_ = column;
    return -1;
}

// Appends the bytes of an unquoted field up to the next ',', CR, LF or '"' (or the end of the
// input, or the record's limit) to text, a buffer's worth at a time; leaves that byte unread.
void CsvReader::take_plain(std::string& text) {
    for (;;) {
        if (peek() == EOF || record_bytes_ >= kCsvMaxRecordBytes) return;
        const char* start = buf_ + pos_;
        const char* end = buf_ + len_;
        const std::size_t room = kCsvMaxRecordBytes - record_bytes_;
        if (static_cast<std::size_t>(end - start) > room) end = start + room;
        const char* p = start;
        while (p < end && !kStops.stop[static_cast<unsigned char>(*p)]) ++p;
        const std::size_t n = static_cast<std::size_t>(p - start);
        text.append(start, n);
        pos_ += n;
        column_ += static_cast<int>(n);
        record_bytes_ += n;
        if (p < end) return;
    }
}

// The usual record: all in the buffer up to its LF (or CRLF), with no quote and no other CR.
// Its fields are cut at the commas without going byte by byte through get(); anything else is
// left to the general path (false, nothing read).
bool CsvReader::take_simple(std::vector<CsvField>& fields) {
    const char* start = buf_ + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    if (lf == nullptr || static_cast<size_t>(lf - start) >= kCsvMaxRecordBytes) return false;
    const char* end = lf > start && lf[-1] == '\r' ? lf - 1 : lf;
    const auto n = static_cast<size_t>(end - start);
    if (std::memchr(start, '"', n) != nullptr || std::memchr(start, '\r', n) != nullptr)
        return false;
    size_t count = 0;
    const char* p = start;
    for (;;) {
        const auto* comma =
            static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char* stop = comma != nullptr ? comma : end;
        if (count == fields.size()) fields.emplace_back();
        CsvField& f = fields[count++];
        f.text.assign(p, static_cast<size_t>(stop - p));
        f.line = line_;
        f.column = column_ + static_cast<int>(p - start);
        if (comma == nullptr) break;
        p = comma + 1;
    }
    fields.resize(count);
    record_bytes_ = static_cast<size_t>(lf - start) + 1;
    pos_ += record_bytes_;
    ++line_;
    column_ = 1;
    return true;
}

int CsvReader::next(std::vector<CsvField>& fields) {
    std::size_t count = 0;
    if (peek() == EOF) {
        fields.clear();
        if (read_failed()) return fail("read error", line_, column_);
        return 0;
    }
    record_line_ = line_;
    record_bytes_ = 0;
    excerpt_.clear();
    excerpt_from_ = pos_;
    if (take_simple(fields)) return 1;
    auto too_long = [&]() {
        fields.resize(count);
        absorb(excerpt_from_, pos_);
        excerpt_from_ = pos_;
        return fail("record longer than " + std::to_string(kCsvMaxRecordBytes) + " bytes: \"" +
                        excerpt_ + "...\"",
                    record_line_, 1);
    };
    // The fields of the last record are reused, so that their text keeps its storage.
    for (;;) {
        if (count == fields.size()) fields.emplace_back();
        CsvField& f = fields[count++];
        f.text.clear();
        f.line = line_;
        f.column = column_;
        int c = peek();
        if (c == '"') {
            get();
            for (;;) {
                c = get();
                if (c == EOF) {
                    fields.resize(count);
                    return fail("quoted field is not closed", f.line, f.column);
                }
                if (record_bytes_ > kCsvMaxRecordBytes) return too_long();
                if (c == '"') {
                    if (peek() == '"') {
                        get();
                        f.text.push_back('"');
                        continue;
                    }
                    break;
                }
                f.text.push_back(static_cast<char>(c));
            }
            c = peek();
            if (c != ',' && c != '\n' && c != '\r' && c != EOF) {
                fields.resize(count);
                return fail("text after the closing quote of a field", line_, column_);
            }
            if (c == '\r') {
                int at_line = line_, at_col = column_;
                get();
                if (peek() != '\n' && peek() != EOF) {
                    fields.resize(count);
                    return fail("text after the closing quote of a field", at_line, at_col);
                }
            }
        } else {
            for (;;) {
                take_plain(f.text);
                c = peek();
                if (c == ',' || c == '\n' || c == EOF) break;
                if (c == '\r') {
                    get();
                    if (peek() == '\n' || peek() == EOF) break;  // CRLF ends the record
                    f.text.push_back('\r');                      // a CR alone is data
                    continue;
                }
                if (c == '"') {
                    fields.resize(count);
                    return fail("quote inside an unquoted field (quote the whole field)", line_,
                                column_);
                }
                // Neither a separator nor a quote: the record reached its limit.
                return too_long();
            }
        }
        c = peek();
        if (c == ',') {
            get();
            if (record_bytes_ > kCsvMaxRecordBytes) return too_long();
            continue;
        }
        if (c == '\n') get();
        fields.resize(count);
        if (read_failed()) return fail("read error", line_, column_);
        return 1;
    }
}

void csv_append_field(std::string& out, std::string_view text) {
    bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    for (char c : text)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    if (!quote) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace orvandel_tool
