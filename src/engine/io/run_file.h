// A temporary file of sorted runs, for sorts that outgrow their memory (the bulk key build, the
// sort of a select): made in a given folder under a unique name and unlinked at once, so that it
// goes with its descriptor whatever happens; appended to through a buffer, read back at offsets.
// Every call goes through the file-I/O seam (file_io.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class RunFile {
  public:
    // Bytes gathered before they are written.
    static constexpr size_t kBufferBytes = size_t{256} << 10;

    RunFile() = default;
    ~RunFile() { close(); }
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;
    // Moving hands the file over (a state reset by assignment closes the old one).
    RunFile(RunFile&& other) noexcept { take(other); }
    RunFile& operator=(RunFile&& other) noexcept {
        if (this != &other) {
            close();
            take(other);
        }
        return *this;
    }

    // Creates the file as FOLDER/STEM.XXXXXX (folder "" is the current one) and unlinks it.
    // false with errno set.
    [[nodiscard]] bool create(const std::string& folder, const char* stem);
    bool is_open() const { return fd_ >= 0; }
    // Appends n bytes; the buffer is written once it holds kBufferBytes or more. false with
    // errno set (ENOSPC when the device took less than asked).
    [[nodiscard]] bool append(const unsigned char* data, size_t n);
    // Writes what the buffer holds. false with errno set.
    [[nodiscard]] bool flush();
    // Bytes appended so far, written or still in the buffer.
    int64_t size() const { return written_ + static_cast<int64_t>(buffer_.size()); }
    // Reads exactly n bytes at offset (of what is written). false with errno set (0 when the file
    // ends early).
    [[nodiscard]] bool read(int64_t offset, unsigned char* data, size_t n) const;
    // Closes the file; it is gone.
    void close();

  private:
    void take(RunFile& other) noexcept {
        fd_ = other.fd_;
        written_ = other.written_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
        other.written_ = 0;
        other.buffer_.clear();
    }

    int fd_ = -1;
    int64_t written_ = 0;
    std::vector<unsigned char> buffer_;
};
