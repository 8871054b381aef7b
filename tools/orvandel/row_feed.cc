// The CSV rows of a load read and parsed on a thread of their own; see row_feed.h.
#include "orvandel/row_feed.h"

#include <algorithm>
#include <exception>

namespace orvandel_tool {

// Moves CSV rows from a reading thread to the loader through a fixed number of reused batches.
// produce_rows() takes an empty batch from free_, has fill() parse each row into it and queues it
// on full_; next() takes it from there, gives out its rows one by one and puts it back on free_.
// When no batch is free the thread waits, which bounds the memory used. mutex_ guards both queues
// and stop_, and changed_ wakes either side. The thread starts last, when the batches are in
// place.
RowFeed::RowFeed(std::FILE* file, CsvReader& reader, FeedLayout layout)
    : file_(file), reader_(reader), layout_(std::move(layout)) {
    for (size_t i = 0; i < kBatches; ++i) {
        free_.push_back(std::make_unique<Batch>());
        free_.back()->rows.resize(kBatchRows);
    }
    thread_ = std::thread([this] { produce(); });
}

RowFeed::~RowFeed() {
    {
        // Set under the mutex, so the thread cannot miss it between testing its wait condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void RowFeed::fill(FedRow& row) const {
    // Rows are reused with their batch, so the marks of an earlier row are cleared before any
    // return.
    row.bad_cell = -1;
    row.error.clear();
    if (!layout_.make_images) return;
    row.image.assign(layout_.image_size, 0);
    row.given.assign(static_cast<size_t>(layout_.field_count), 0);
    if (row.cells.size() != layout_.cell_column.size()) return;  // the loader reports it
    for (size_t i = 0; i < row.cells.size(); ++i) {
        int ci = layout_.cell_column[i];
        if (ci < 0) continue;
        const Column& c = (*layout_.columns)[static_cast<size_t>(ci)];
        if (!parse_value(c, row.cells[i].text, row.image.data() + (c.offset - layout_.data_offset),
                         row.error)) {
            row.bad_cell = static_cast<int>(i);
            return;
        }
        if (!row.cells[i].text.empty())
            row.given[static_cast<size_t>(c.field - layout_.first_field)] = 1;
    }
}

void RowFeed::produce() {
    try {
        produce_rows();
    } catch (const std::exception& e) {
        // Out of memory, as a rule: the rows end there with the reason.
        auto b = std::make_unique<Batch>();
        // The batch being filled was destroyed with the exception; this one, without rows, carries
        // the status that ends next().
        b->status = -1;
        b->error = std::string("cannot read on: ") + e.what();
        b->error_line = reader_.error_line();
        b->error_column = reader_.error_column();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_.push_back(std::move(b));
        }
        changed_.notify_all();
    }
}

void RowFeed::produce_rows() {
    for (;;) {
        std::unique_ptr<Batch> b;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
            if (stop_) return;
            b = std::move(free_.front());
            free_.pop_front();
        }
        b->count = 0;
        b->status = 1;
        while (b->count < b->rows.size()) {
            FedRow& row = b->rows[b->count];
            int got = reader_.next(row.cells);
            if (got <= 0) {
                b->status = got;
                if (got < 0) {
                    b->error = reader_.error();
                    b->error_line = reader_.error_line();
                    b->error_column = reader_.error_column();
                }
                break;
            }
            row.line = reader_.record_line();
            fill(row);
            ++b->count;
        }
        b->offset = std::ftell(file_);
        // Copied before the move below, which leaves b null.
        int status = b->status;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_.push_back(std::move(b));
        }
        changed_.notify_all();
        if (status <= 0) return;
    }
}

int RowFeed::next(const FedRow** row) {
    for (;;) {
        if (current_ && at_ < current_->count) {
            *row = &current_->rows[at_++];
            return 1;
        }
        if (current_) {
            int status = current_->status;
            // The last batch stays in current_, so a further call returns the same status instead
            // of waiting for a batch that will not come.
            if (status <= 0) {
                if (status < 0) {
                    error_ = current_->error;
                    error_line_ = current_->error_line;
                    error_column_ = current_->error_column;
                }
                ended_ = true;
                return status;
            }
            // This lock ends with the block; still held, it would deadlock with the one taken
            // below.
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(current_));
            changed_.notify_all();
        }
        if (ended_) return 0;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty(); });
        current_ = std::move(full_.front());
        full_.pop_front();
        at_ = 0;
        offset_ = current_->offset;
    }
}

}  // namespace orvandel_tool
