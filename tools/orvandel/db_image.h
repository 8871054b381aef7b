// A read-only view of a database's files, mapped into memory, for the commands that read stored
// bytes directly (check and dump): page 0 of each file, record slots, key nodes. Every accessor
// checks its bounds against the mapped size, so damaged files are reported, never overrun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvandel/dictionary.h"

namespace orvandel_tool {

inline constexpr char kFileVersionText[] = "Orvandel Version 3.20";
inline constexpr int kPageZeroChain = 0;
inline constexpr int kPageZeroNext = 8;
inline constexpr int kPageZeroTimestamp = 16;
inline constexpr int kPageZeroVersion = 28;
inline constexpr int kKeyCountOffset = 4;
inline constexpr int kKeySlotsOffset = 6;

class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    [[nodiscard]] bool open(const std::string& path, std::string& error);
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    // Pointer to `len` bytes at `offset`, or null when they do not lie inside the file.
    const uint8_t* at(uint64_t offset, uint64_t len) const {
        return offset <= size_ && len <= size_ - offset ? data_ + offset : nullptr;
    }

  private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

struct DatabaseImage {
    std::string name;  // as given on the command line (directory included)
    Dictionary dict;
    std::vector<std::string> paths;  // per file
    std::vector<MappedFile> files;

    // Loads the dictionary and maps every file. False with `error` when one is missing or
    // unreadable.
    [[nodiscard]] bool open(const std::string& db_name, std::string& error);

    int64_t chain_head(int file) const;
    int64_t next_number(int file) const;  // next never-used slot or node
    // Slot `slot` (from 1) of data file `file`, or null when it lies outside the file.
    const uint8_t* slot(int file, int64_t slot) const;
    // Node (page) `node` of key file `file`, or null.
    const uint8_t* node(int file, int64_t node) const;
    // Record of a database address (file part relative to the database), or null.
    const uint8_t* record(uint64_t dba) const;
};

inline uint64_t make_address(int file, int64_t slot) {
    return (static_cast<uint64_t>(file) << 56) | static_cast<uint64_t>(slot);
}
inline int address_file(uint64_t dba) {
    return static_cast<int>(dba >> 56);
}
inline int64_t address_slot(uint64_t dba) {
    return static_cast<int64_t>(dba & ((uint64_t{1} << 56) - 1));
}
std::string address_text(uint64_t dba);  // "FILE:SLOT"

}  // namespace orvandel_tool
