// RFC 4180 reader and writer; see csv.h.
#include "orvandel/csv.h"

namespace orvandel_tool {

int CsvReader::peek() {
    if (pos_ == len_) {
        if (eof_) return EOF;
        len_ = std::fread(buf_, 1, sizeof buf_, file_);
        pos_ = 0;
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
    // Control bytes (a file of NULs, say) show as '?' in the message.
    if (excerpt_.size() < 40 && c != '\n' && c != '\r')
        excerpt_.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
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
        while (p < end && *p != ',' && *p != '\n' && *p != '\r' && *p != '"') ++p;
        const std::size_t n = static_cast<std::size_t>(p - start);
        // Control bytes (a file of NULs, say) show as '?' in the message.
        for (std::size_t k = 0; k < n && excerpt_.size() < 40; ++k) {
            const auto c = static_cast<unsigned char>(start[k]);
            excerpt_.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
        }
        text.append(start, n);
        pos_ += n;
        column_ += static_cast<int>(n);
        record_bytes_ += n;
        if (p < end) return;
    }
}

int CsvReader::next(std::vector<CsvField>& fields) {
    std::size_t count = 0;
    if (peek() == EOF) {
        fields.clear();
        if (std::ferror(file_)) return fail("read error", line_, column_);
        return 0;
    }
    record_line_ = line_;
    record_bytes_ = 0;
    excerpt_.clear();
    auto too_long = [&]() {
        fields.resize(count);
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
        if (std::ferror(file_)) return fail("read error", line_, column_);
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
