// The rows of a CSV file read and turned into record images by a thread of their own, handed to
// the loader in batches, in the file's order.
//
// The engine is used by one thread only (the loader's); the feed's thread touches nothing but
// the file, the reader and the rows it fills. A row whose field cannot be parsed, or that has
// not as many fields as the header, is handed over all the same, with what is wrong with it,
// so that the loader reports the first bad row where a row-by-row load would; a CSV syntax error
// ends the rows, and next() reports it after the last good row.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/csv.h"
#include "orvandel/field_values.h"

namespace orvandel_tool {

struct FedRow {
    std::vector<CsvField> cells;
    int line = 0;                // where the row starts
    std::vector<uint8_t> image;  // the record image (when the feed makes images)
    std::vector<char> given;     // per field of the record type: a non-empty cell gave it
    int bad_cell = -1;           // the first cell whose value did not parse, or -1
    std::string error;           // what was wrong with it
};

// What the feed does with each row: the cells are parsed into an image of `image_size` bytes,
// cell i (when cell_column[i] >= 0) into columns[cell_column[i]] at its offset - data_offset.
struct FeedLayout {
    bool make_images = false;
    size_t image_size = 0;
    int data_offset = 0;
    int first_field = 0;
    int field_count = 0;
    const std::vector<Column>* columns = nullptr;
    std::vector<int> cell_column;  // per header cell: index into columns, or -1
};

class RowFeed {
  public:
    // Starts reading with `reader` (positioned after the header), which the feed uses alone
    // from now on until it is destroyed.
    RowFeed(std::FILE* file, CsvReader& reader, FeedLayout layout);
    ~RowFeed();
    RowFeed(const RowFeed&) = delete;
    RowFeed& operator=(const RowFeed&) = delete;

    // The next row: 1 with *row (valid until the next call), 0 at the end, -1 on a CSV syntax
    // error (error(), error_line(), error_column()).
    int next(const FedRow** row);
    const std::string& error() const { return error_; }
    int error_line() const { return error_line_; }
    int error_column() const { return error_column_; }
    // Bytes of the file read up to the rows handed out last (for progress reports).
    long offset() const { return offset_; }

  private:
    struct Batch {
        std::vector<FedRow> rows;
        size_t count = 0;
        int status = 1;  // 1 more may follow, 0 the end, -1 a syntax error after the rows
        std::string error;
        int error_line = 0, error_column = 0;
        long offset = 0;
    };
    void produce();
    void produce_rows();
    void fill(FedRow& row) const;

    static constexpr size_t kBatchRows = 512;
    static constexpr size_t kBatches = 4;

    std::FILE* file_;
    CsvReader& reader_;
    FeedLayout layout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> full_, free_;
    bool stop_ = false;
    std::unique_ptr<Batch> current_;
    size_t at_ = 0;
    bool ended_ = false;
    std::string error_;
    int error_line_ = 0, error_column_ = 0;
    long offset_ = 0;
    std::thread thread_;
};

}  // namespace orvandel_tool
