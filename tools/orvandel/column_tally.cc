// Column tallies of plain CSV files on several threads; see column_tally.h.
#include "orvandel/column_tally.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "orvandel/csv.h"

namespace orvandel_tool {

namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;      // read at a time by one thread
constexpr int64_t kStretchBytes = int64_t{8} << 20;  // least a thread of its own is worth
constexpr size_t kMaxThreads = 4;

// Reads up to n bytes at offset; the bytes read, or -1.
ssize_t read_at(int fd, char* data, size_t n, int64_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, data + got, n - got, offset + static_cast<int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

class Stretch {
  public:
    Stretch(int fd, int64_t size, int64_t data_start, int64_t begin, int64_t end, size_t cells,
            size_t column, size_t max_texts, const std::atomic<bool>& failed)
        : fd_(fd),
          size_(size),
          data_start_(data_start),
          begin_(begin),
          end_(end),
          cells_(cells),
          column_(column),
          max_texts_(max_texts),
          failed_(failed) {}

    // false: a record is not plain, too many texts, or a read failed.
    bool run() {
        buffer_.resize(kBlockBytes + kCsvMaxRecordBytes);
        int64_t at = begin_;  // file offset of buffer_[0]
        size_t have = 0, pos = 0;
        auto fill = [&]() {  // keeps buffer_[pos, have), reads after it; false on a read error
            std::memmove(buffer_.data(), buffer_.data() + pos, have - pos);
            at += static_cast<int64_t>(pos);
            have -= pos;
            pos = 0;
            const int64_t from = at + static_cast<int64_t>(have);
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(buffer_.size() - have), size_ - from));
            if (want == 0) return true;
            ssize_t r = read_at(fd_, buffer_.data() + have, want, from);
            // Nothing where the size said there was more: the file shrank while it was read.
            // Giving up leaves the count to the reader, instead of asking for the bytes forever.
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
            return true;
        };
        // A stretch after the first begins with the record after the first line break at or
        // after begin - 1.
        if (begin_ > data_start_) {
            at = begin_ - 1;
            for (;;) {
                if (!fill()) return false;
                if (have == 0) return true;  // the file ends inside that record
                const char* lf = static_cast<const char*>(std::memchr(buffer_.data(), '\n', have));
                if (lf != nullptr) {
                    pos = static_cast<size_t>(lf - buffer_.data()) + 1;
                    break;
                }
                pos = have;
            }
        }
        for (;;) {
            if (at + static_cast<int64_t>(pos) >= end_ || failed_.load(std::memory_order_relaxed))
                return !failed_.load(std::memory_order_relaxed);
            const char* start = buffer_.data() + pos;
            const char* lf = static_cast<const char*>(std::memchr(start, '\n', have - pos));
            if (lf == nullptr) {
                const bool at_end = at + static_cast<int64_t>(have) >= size_;
                if (!at_end) {
                    if (have - pos >= kCsvMaxRecordBytes) return false;
                    if (!fill()) return false;
                    continue;
                }
                if (pos == have) return true;  // the final line break was the last byte
                if (!record(start, buffer_.data() + have)) return false;
                return true;
            }
            if (static_cast<size_t>(lf - start) >= kCsvMaxRecordBytes) return false;
            if (!record(start, lf)) return false;
            pos = static_cast<size_t>(lf - buffer_.data()) + 1;
        }
    }

    int64_t rows = 0;
    std::unordered_map<std::string, int64_t> texts;

  private:
    // One line, its LF left out.
    bool record(const char* start, const char* end) {
        if (end > start && end[-1] == '\r') --end;
        const auto n = static_cast<size_t>(end - start);
        if (std::memchr(start, '"', n) != nullptr || std::memchr(start, '\r', n) != nullptr)
            return false;
        size_t field = 0;
        const char* p = start;
        const char* text = nullptr;
        const char* text_end = nullptr;
        for (;;) {
            const auto* comma =
                static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            const char* stop = comma != nullptr ? comma : end;
            if (field == column_) {
                text = p;
                text_end = stop;
            }
            ++field;
            if (comma == nullptr) break;
            p = comma + 1;
        }
        if (field != cells_ || text == nullptr) return false;
        key_.assign(text, static_cast<size_t>(text_end - text));
        auto it = texts.find(key_);
        if (it != texts.end()) {
            ++it->second;
        } else {
            if (texts.size() >= max_texts_) return false;
            texts.emplace(key_, 1);
        }
        ++rows;
        return true;
    }

    int fd_;
    int64_t size_, data_start_, begin_, end_;
    size_t cells_, column_, max_texts_;
    const std::atomic<bool>& failed_;
    std::vector<char> buffer_;
    std::string key_;
};

}  // namespace

bool tally_column(int fd, size_t cells, size_t column, size_t max_texts, ColumnTally* tally) {
    struct stat st {};
    if (cells == 0 || column >= cells || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int64_t size = st.st_size;
    // The header: its line break ends it (a quoted header is left to the reader).
    std::vector<char> head(static_cast<size_t>(std::min<int64_t>(size, kCsvMaxRecordBytes)));
    ssize_t got = read_at(fd, head.data(), head.size(), 0);
    if (got < 0 || static_cast<size_t>(got) != head.size()) return false;
    const char* lf = static_cast<const char*>(std::memchr(head.data(), '\n', head.size()));
    if (lf == nullptr) return false;
    if (std::memchr(head.data(), '"', static_cast<size_t>(lf - head.data())) != nullptr)
        return false;
    const int64_t data_start = lf - head.data() + 1;
    std::vector<char>().swap(head);

    const int64_t data = size - data_start;
    const size_t threads = static_cast<size_t>(
        std::clamp<int64_t>(data / kStretchBytes, 1, static_cast<int64_t>(kMaxThreads)));
    std::atomic<bool> failed{false};
    std::vector<std::unique_ptr<Stretch>> stretches;
    for (size_t k = 0; k < threads; ++k) {
        const int64_t begin =
            data_start + data * static_cast<int64_t>(k) / static_cast<int64_t>(threads);
        const int64_t end =
            data_start + data * static_cast<int64_t>(k + 1) / static_cast<int64_t>(threads);
        stretches.push_back(std::make_unique<Stretch>(fd, size, data_start, begin, end, cells,
                                                      column, max_texts, failed));
    }
    auto run = [&failed](Stretch* s) {
        bool ok = false;
        try {
            ok = s->run();
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) failed.store(true, std::memory_order_relaxed);
    };
    std::vector<std::thread> running;
    try {
        for (size_t k = 1; k < threads; ++k) running.emplace_back(run, stretches[k].get());
    } catch (const std::exception&) {
        failed.store(true);  // no thread to be had: the reader counts instead
    }
    if (!failed.load()) run(stretches[0].get());
    for (std::thread& t : running) t.join();
    if (failed.load()) return false;
    tally->rows = 0;
    tally->texts.clear();
    for (auto& s : stretches) {
        tally->rows += s->rows;
        for (auto& [text, n] : s->texts) tally->texts[text] += n;
        if (tally->texts.size() > max_texts) return false;
    }
    return true;
}

}  // namespace orvandel_tool
