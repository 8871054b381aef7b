// Read-only mapped view of a database's files; see db_image.h.
#include "orvandel/db_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/io/bytes.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        this->~MappedFile();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

bool MappedFile::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error = "cannot map " + path + ": " + std::strerror(errno);
            ::close(fd);
            size_ = 0;
            return false;
        }
        ::madvise(p, size_, MADV_WILLNEED);
        data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
    return true;
}

bool DatabaseImage::open(const std::string& db_name, std::string& error) {
    name = db_name;
    if (!load_dictionary_file(dictionary_path(db_name), dict, error)) return false;
    if (!settle_database(db_name, dict, error)) return false;
    files.clear();
    paths.clear();
    for (const FileDef& f : dict.files) {
        paths.push_back(database_file_path(db_name, f));
        MappedFile m;
        if (!m.open(paths.back(), error)) return false;
        files.push_back(std::move(m));
    }
    return true;
}

int64_t DatabaseImage::chain_head(int file) const {
    const uint8_t* p = files[file].at(kPageZeroChain, 8);
    return p ? get_le64s(p) : 0;
}

int64_t DatabaseImage::next_number(int file) const {
    const uint8_t* p = files[file].at(kPageZeroNext, 8);
    return p ? get_le64s(p) : 0;
}

const uint8_t* DatabaseImage::slot(int file, int64_t slot) const {
    if (file < 0 || file >= static_cast<int>(files.size())) return nullptr;
    const FileDef& f = dict.files[file];
    if (slot < 1 || f.slots_per_page <= 0 || f.type == 'k') return nullptr;
    uint64_t page = static_cast<uint64_t>(slot - 1) / static_cast<uint64_t>(f.slots_per_page) + 1;
    uint64_t within = static_cast<uint64_t>(slot - 1) % static_cast<uint64_t>(f.slots_per_page);
    if (page > (UINT64_MAX / 2) / static_cast<uint64_t>(f.page_size)) return nullptr;
    uint64_t offset = page * static_cast<uint64_t>(f.page_size) + kDataPageHeader +
                      within * static_cast<uint64_t>(f.slot_size);
    return files[file].at(offset, static_cast<uint64_t>(f.slot_size));
}

const uint8_t* DatabaseImage::node(int file, int64_t node) const {
    if (file < 0 || file >= static_cast<int>(files.size()) || node < 1) return nullptr;
    const FileDef& f = dict.files[file];
    if (static_cast<uint64_t>(node) > (UINT64_MAX / 2) / static_cast<uint64_t>(f.page_size))
        return nullptr;
    return files[file].at(static_cast<uint64_t>(node) * static_cast<uint64_t>(f.page_size),
                          static_cast<uint64_t>(f.page_size));
}

const uint8_t* DatabaseImage::record(uint64_t dba) const {
    int file = address_file(dba);
    if (file >= static_cast<int>(files.size()) || dict.files[file].type == 'k') return nullptr;
    int64_t s = address_slot(dba);
    if (s < 1 || s >= next_number(file)) return nullptr;
    return slot(file, s);
}

std::string address_text(uint64_t dba) {
    return std::to_string(address_file(dba)) + ":" + std::to_string(address_slot(dba));
}

}  // namespace orvandel_tool
