// Opening the text files the query side reads.
#include "base/text_file.h"

#include <sys/stat.h>

#include "engine/io/file_io.h"

std::FILE* open_text_file(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) return nullptr;
    struct stat info;
    if (fio_fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}
