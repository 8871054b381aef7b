// Little-endian integer access over byte buffers.
//
// Every integer the engine keeps in a file (dictionary, page 0, slots, key nodes, TAF, overflow
// file, journal) is little-endian. All reads and writes of such integers go through these
// helpers; a buffer is never cast to a struct. The helpers are alignment-free and compile to a
// single load or store on little-endian machines.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t get_le64(const unsigned char* p) {
    return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}

inline int16_t get_le16s(const unsigned char* p) {
    return static_cast<int16_t>(get_le16(p));
}
inline int32_t get_le32s(const unsigned char* p) {
    return static_cast<int32_t>(get_le32(p));
}
inline int64_t get_le64s(const unsigned char* p) {
    return static_cast<int64_t>(get_le64(p));
}

inline void put_le16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void put_le64(unsigned char* p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
