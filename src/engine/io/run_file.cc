// The temporary file of sorted runs (run_file.h).
#include "engine/io/run_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "engine/io/file_io.h"

// Gathers sorted runs in memory and writes them to a file whose name is already gone. create comes
// first; append collects bytes and calls flush once 256 KiB are held, and the caller's own last
// flush must precede read, which sees only what reached the file. written_ is both the count of
// flushed bytes and the offset of the next write.
bool RunFile::create(const std::string& folder, const char* stem) {
    close();
    std::string path = (folder.empty() ? std::string(".") : folder) + "/" + stem + ".XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    (void)::unlink(name.data());  // gone with its descriptor, whatever happens
    fd_ = fd;
    written_ = 0;
    buffer_.clear();
    return true;
}

bool RunFile::append(const unsigned char* data, size_t n) {
    try {
        if (buffer_.capacity() == 0) buffer_.reserve(kBufferBytes + n);
        buffer_.insert(buffer_.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return buffer_.size() < kBufferBytes || flush();
}

bool RunFile::flush() {
    if (buffer_.empty()) return true;
    const ssize_t n =
        fio_pwrite_full(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(written_));
    // A short write leaves written_ and the buffer as they were, so a repeated flush writes the
    // same bytes at the same offset.
    if (n != static_cast<ssize_t>(buffer_.size())) {
        if (n >= 0) errno = ENOSPC;
        return false;
    }
    written_ += n;
    buffer_.clear();
    return true;
}

bool RunFile::read(int64_t offset, unsigned char* data, size_t n) const {
    const ssize_t got = fio_pread_full(fd_, data, n, static_cast<off_t>(offset));
    if (got == static_cast<ssize_t>(n)) return true;
    if (got >= 0) errno = 0;
    return false;
}

void RunFile::close() {
    if (fd_ >= 0) (void)fio_close(fd_);
    fd_ = -1;
    written_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
}
