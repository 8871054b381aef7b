// RFC 4180 comma-separated values: a streaming reader that remembers the line and column where
// every field starts, and a writer that quotes exactly the fields that need it.
//
// Reader rules: fields are separated by ','; records end with CRLF or LF (a CR alone is data);
// a field that starts with '"' is quoted, may hold commas, line breaks and doubled quotes, and
// must be followed by ',' or the end of the record; a '"' inside an unquoted field is an error.
// A final line break at the end of the file is optional. An empty line is a record with one
// empty field.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orvandel_tool {

struct CsvField {
    std::string text;
    int line = 0;    // where the field starts (1-based)
    int column = 0;  // byte column where the field starts (1-based)
};

// The longest record the reader takes, line breaks of quoted fields included: far longer than
// the text form of any record, short enough that a file without line breaks (or /dev/zero)
// ends in an error rather than in all of memory.
inline constexpr std::size_t kCsvMaxRecordBytes = 1 << 20;

// At most `limit` bytes of text for an error message, "..." marking what was left out.
std::string csv_excerpt(std::string_view text, std::size_t limit = 40);

class CsvReader {
  public:
    // Reads from `file` (not owned).
    explicit CsvReader(std::FILE* file) : file_(file) {}

    // Reads the next record. Returns 1 with the fields, 0 at the end of the input, -1 on a syntax
    // error or a record longer than kCsvMaxRecordBytes (error() says what, with an excerpt of
    // the record; error_line()/error_column() where). The CsvFields already in `fields` are
    // reused for the new record's (their strings keep their storage).
    int next(std::vector<CsvField>& fields);

    const std::string& error() const { return error_; }
    int error_line() const { return error_line_; }
    int error_column() const { return error_column_; }
    // Line on which the record last returned started.
    int record_line() const { return record_line_; }

  private:
    int get();
    int peek();
    void take_plain(std::string& text);
    bool take_simple(std::vector<CsvField>& fields);
    int fail(const std::string& message, int line, int column);
    void absorb(size_t from, size_t to);
    // A short read ends the input (eof_); only then can the stream hold an error.
    bool read_failed() const { return eof_ && std::ferror(file_) != 0; }

    static constexpr size_t kExcerptBytes = 40;

    std::FILE* file_;
    char buf_[1 << 16];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    int line_ = 1;
    int column_ = 1;
    int record_line_ = 0;
    std::size_t record_bytes_ = 0;  // bytes of the record being read
    std::string excerpt_;           // its first bytes, for the error of a record too long,
    size_t excerpt_from_ = 0;       // taken lazily: buf_[excerpt_from_, pos_) is not in it yet
    std::string error_;
    int error_line_ = 0;
    int error_column_ = 0;
};

// Appends `text` to `out` as one CSV field, quoted when it holds ',', '"', CR or LF, or starts or
// ends with a space.
void csv_append_field(std::string& out, std::string_view text);

}  // namespace orvandel_tool
