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

int CsvReader::next(std::vector<CsvField>& fields) {
    fields.clear();
    if (peek() == EOF) {
        if (std::ferror(file_)) return fail("read error", line_, column_);
        return 0;
    }
    record_line_ = line_;
    record_bytes_ = 0;
    excerpt_.clear();
    auto too_long = [&]() {
        return fail("record longer than " + std::to_string(kCsvMaxRecordBytes) + " bytes: \"" +
                        excerpt_ + "...\"",
                    record_line_, 1);
    };
    for (;;) {
        CsvField f;
        f.line = line_;
        f.column = column_;
        int c = peek();
        if (c == '"') {
            get();
            for (;;) {
                c = get();
                if (c == EOF) return fail("quoted field is not closed", f.line, f.column);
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
            if (c != ',' && c != '\n' && c != '\r' && c != EOF)
                return fail("text after the closing quote of a field", line_, column_);
            if (c == '\r') {
                int at_line = line_, at_col = column_;
                get();
                if (peek() != '\n' && peek() != EOF)
                    return fail("text after the closing quote of a field", at_line, at_col);
            }
        } else {
            for (;;) {
                c = peek();
                if (c == ',' || c == '\n' || c == EOF) break;
                if (c == '\r') {
                    get();
                    if (peek() == '\n' || peek() == EOF) break;  // CRLF ends the record
                    f.text.push_back('\r');                      // a CR alone is data
                    continue;
                }
                if (c == '"')
                    return fail("quote inside an unquoted field (quote the whole field)", line_,
                                column_);
                if (record_bytes_ >= kCsvMaxRecordBytes) return too_long();
                f.text.push_back(static_cast<char>(get()));
            }
        }
        fields.push_back(std::move(f));
        c = peek();
        if (c == ',') {
            get();
            if (record_bytes_ > kCsvMaxRecordBytes) return too_long();
            continue;
        }
        if (c == '\n') get();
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
