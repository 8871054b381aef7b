// The rows of a CSV file and how often each text stands in one of its columns, counted on
// several threads at once, each over a stretch of the file that begins after a line break.
//
// This holds only for a file whose records are plain: a record that is one line (no quote
// anywhere, no CR but one right before its LF), has exactly as many fields as the header and is
// shorter than kCsvMaxRecordBytes. For anything else the tally gives up and the caller counts
// with the reader (csv.h), which knows every rule and where a record goes wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace orvandel_tool {

struct ColumnTally {
    int64_t rows = 0;                                // records after the header
    std::unordered_map<std::string, int64_t> texts;  // text of the column -> records
};

// Tallies column `column` (0-based) of the records of file `fd` (read with pread; its offset is
// left alone), the first line being the header, each record holding `cells` fields. true with
// the tally; false when some record is not plain, the column holds more than max_texts texts,
// or the file cannot be read.
bool tally_column(int fd, size_t cells, size_t column, size_t max_texts, ColumnTally* tally);

}  // namespace orvandel_tool
