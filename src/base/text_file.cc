// Opening the text files the query side reads.
#include "base/text_file.h"

#include <sys/stat.h>

#include <cctype>

#include "engine/io/file_io.h"

std::FILE* open_text_file(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) return nullptr;
    struct stat info;
    // On POSIX systems fopen can succeed on a directory in read mode, so the open stream is
    // checked; if fio_fstat fails, the stream is still returned.
    if (fio_fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

std::FILE* open_text_file_or_lower(const std::string& path) {
    std::FILE* stream = open_text_file(path);
    if (stream != nullptr) return stream;
    const std::size_t slash = path.rfind('/');
    std::string lower = path;
    // Forms/SALES.TXT becomes Forms/sales.txt; the unsigned char cast keeps tolower defined for
    // bytes above 127.
    for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < lower.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    // An unchanged name would only repeat the failed open.
    if (lower == path) return nullptr;
    return open_text_file(lower);
}
