// Ordering of field values by type and country-table collation.
#include "engine/store/key_compare.h"

#include <cmath>
#include <cstring>

#include "engine/io/bytes.h"

namespace {

// Number of elements of a field: the product of its non-zero dimensions, 1 if none.
int element_count(const FieldEntry& fd) {
    // The limit is tested after each factor, so the product stays below 32767 * 32768 and fits a
    // 32-bit long. Dimensions {3, 0, 4} give 12.
    long n = 1;
    for (int16_t d : fd.dims) {
        if (d > 0) n *= d;
        if (n > 32767) return 32767;  // cannot exceed a 16-bit length anyway
    }
    return static_cast<int>(n);
}

template <typename T>
int three_way(T a, T b) {
    // Compares instead of subtracting, since a difference of two 32-bit or 64-bit values could
    // overflow and flip the sign.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Floating point with a total order: NaN after every number, all NaNs equal.
template <typename T>
int float_cmp(T a, T b) {
    // NaN compares false with everything, so a plain three_way would call it equal to each number
    // and break the ordering that a sorted tree needs.
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return three_way(a, b);
}

float load_float(const unsigned char* p) {
    // The stored form is little-endian and may be unaligned, so the bits are assembled as an
    // integer first and then copied into the float.
    uint32_t bits = get_le32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double load_double(const unsigned char* p) {
    uint64_t bits = get_le64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void store_float(unsigned char* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le32(p, bits);
}

void store_double(unsigned char* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le64(p, bits);
}

// Compares `count` integer elements of `size` bytes each.
int int_elements(const unsigned char* a, const unsigned char* b, int count, int size,
                 bool is_unsigned) {
    // The first differing element decides, so arrays order like words in a dictionary: {1, 9}
    // sorts before {2, 0}. Sizes other than 2 and 4 are read as 8 bytes.
    for (int e = 0; e < count; ++e, a += size, b += size) {
        int r = 0;
        switch (size) {
            case 2:
                r = is_unsigned ? three_way(get_le16(a), get_le16(b))
                                : three_way(get_le16s(a), get_le16s(b));
                break;
            case 4:
                r = is_unsigned ? three_way(get_le32(a), get_le32(b))
                                : three_way(get_le32s(a), get_le32s(b));
                break;
            default:
                r = is_unsigned ? three_way(get_le64(a), get_le64(b))
                                : three_way(get_le64s(a), get_le64s(b));
                break;
        }
        if (r != 0) return r;
    }
    return 0;
}

// Byte size of one element of an integer field: i is 32-bit; l is 32 or 64-bit by its length.
int integer_size(const FieldEntry& fd, int count) {
    switch (fd.type) {
        case 's':
            return 2;
        case 'i':
            return 4;
        default: {
            // The length of one element settles the width: an 'l' field of 16 bytes with 2
            // elements has 8 each and is read as 64-bit, one of 8 bytes with 2 elements as 32-bit.
            int each = count > 0 ? fd.length / count : fd.length;
            return each >= 8 ? 8 : 4;
        }
    }
}

// Number of elements of `size` bytes that fit in the field (never more than its length holds).
int fitting(const FieldEntry& fd, int count, int size) {
    // Keeps the element loops inside the field when dimensions and length disagree: 5 elements of
    // 4 bytes in a field of 12 bytes give 3.
    int limit = fd.length > 0 ? fd.length / size : 0;
    return count < limit ? count : limit;
}

int compare_at(int field, const unsigned char* a, const unsigned char* b, int depth);

int compare_group(int field, const FieldEntry& fd, const unsigned char* a, const unsigned char* b,
                  int depth) {
    const DbGlobal& g = db_global;
    int count = element_count(fd);
    int element = count > 0 ? fd.length / count : fd.length;
    // All members of one element are compared before the next element. Members are the fields that
    // directly follow the group in the field table and carry STRUCTFLD; the first field without it
    // ends the group.
    for (int e = 0; e < count; ++e) {
        for (int m = field + 1; m < g.size_fd && (g.field_table[m].flags & STRUCTFLD) != 0; ++m) {
            const FieldEntry& md = g.field_table[m];
            // Member offsets share the base of the group's own offset, so that is subtracted
            // first. For a group at offset 10 with 2 elements of 6 bytes, a member at offset 14
            // lies at 4 and at 10.
            long off = static_cast<long>(md.offset) - fd.offset + static_cast<long>(e) * element;
            if (off < 0 || md.length < 0 || off + md.length > fd.length) continue;  // not inside
            int r = compare_at(m, a + off, b + off, depth + 1);
            if (r != 0) return r;
        }
    }
    return 0;
}

int compare_compound(int field, const FieldEntry& fd, const unsigned char* a,
                     const unsigned char* b, int depth) {
    const DbGlobal& g = db_global;
    // For a 'k' field, offset is not a position in a record but the index of its first key table
    // entry. Its components follow without a gap, and the first entry belonging to another key
    // ends the loop. ke.offset is the component's place inside the key value.
    for (int k = fd.offset; k >= 0 && k < g.size_kt && g.key_table[k].key == field; ++k) {
        const KeyEntry& ke = g.key_table[k];
        if (ke.field < 0 || ke.field >= g.size_fd) continue;
        const FieldEntry& cd = g.field_table[ke.field];
        if (ke.offset < 0 || cd.length < 0 || ke.offset + cd.length > fd.length) continue;
        int r = compare_at(ke.field, a + ke.offset, b + ke.offset, depth + 1);
        if (r != 0) return r;
    }
    return 0;
}

// Compares two stored values by the field's type; groups and compound keys come back here for
// their parts. An invalid field, an unknown type or nesting beyond kMaxFieldNesting yields 0,
// which callers cannot tell from equal values. The depth limit also ends the recursion if the
// tables refer back to themselves.
int compare_at(int field, const unsigned char* a, const unsigned char* b, int depth) {
    const DbGlobal& g = db_global;
    if (field < 0 || field >= g.size_fd || g.field_table == nullptr || depth > kMaxFieldNesting)
        return 0;
    const FieldEntry& fd = g.field_table[field];
    if (fd.length <= 0) return 0;
    int count = element_count(fd);
    switch (fd.type) {
        case 'c':
            // With two or more dimensions every byte counts, including those after a NUL. A
            // one-dimensional field is a string and ends at its first NUL, or at its length if
            // there is none. A field without dimensions is one character, compared as unsigned.
            if (fd.dims[1] > 0) return std::memcmp(a, b, static_cast<size_t>(fd.length));
            if (fd.dims[0] <= 0) return static_cast<int>(a[0]) - static_cast<int>(b[0]);
            if (g.ctbl_active && g.country_table != nullptr)
                return ctb_strncmp(g.country_table, a, b, static_cast<size_t>(fd.length));
            return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                                static_cast<size_t>(fd.length));
        case 's':
        case 'i':
        case 'l': {
            int size = integer_size(fd, count);
            return int_elements(a, b, fitting(fd, count, size), size,
                                (fd.flags & UNSIGNEDFLD) != 0);
        }
        case 'f': {
            int n = fitting(fd, count, 4);
            for (int e = 0; e < n; ++e) {
                int r = float_cmp(load_float(a + 4 * e), load_float(b + 4 * e));
                if (r != 0) return r;
            }
            return 0;
        }
        case 'F': {
            int n = fitting(fd, count, 8);
            for (int e = 0; e < n; ++e) {
                int r = float_cmp(load_double(a + 8 * e), load_double(b + 8 * e));
                if (r != 0) return r;
            }
            return 0;
        }
        case 'd': {
            int n = fitting(fd, count, 8);
            for (int e = 0; e < n; ++e) {
                int r = addr_cmp_le(a + 8 * e, b + 8 * e);
                if (r != 0) return r;
            }
            return 0;
        }
        case 'g':
            return compare_group(field, fd, a, b, depth);
        case 'k':
            return compare_compound(field, fd, a, b, depth);
        default:
            return 0;
    }
}

// ---- extremes ----

void int_extreme(unsigned char* out, int size, bool is_unsigned, bool maximum) {
    // The value is built in 64 bits and its low bytes are written little-endian. The signed 2-byte
    // minimum -32768 is sign-extended to ...8000 in hex and stored as 00 80.
    uint64_t v;
    if (is_unsigned) {
        v = maximum ? ~uint64_t{0} : 0;
    } else if (size == 2) {
        v = static_cast<uint64_t>(static_cast<int64_t>(maximum ? INT16_MAX : INT16_MIN));
    } else if (size == 4) {
        v = static_cast<uint64_t>(static_cast<int64_t>(maximum ? INT32_MAX : INT32_MIN));
    } else {
        v = static_cast<uint64_t>(maximum ? INT64_MAX : INT64_MIN);
    }
    for (int i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes the lowest or highest value the code uses for the field into out, at most room bytes.
// False means that the field or one of its parts has no such value; out may then be partly filled.
bool extreme_at(int field, bool maximum, unsigned char* out, int room, int depth) {
    const DbGlobal& g = db_global;
    if (field < 0 || field >= g.size_fd || g.field_table == nullptr || depth > kMaxFieldNesting)
        return false;
    const FieldEntry& fd = g.field_table[field];
    if (fd.length <= 0 || fd.length > room) return false;
    // Clearing first supplies the minimum for characters and addresses, whose cases below write
    // nothing for it, and zeroes bytes that no element or member covers.
    std::memset(out, 0, static_cast<size_t>(fd.length));
    int count = element_count(fd);
    // This is a power of two, so it converts to float without rounding.
    constexpr double kTwo63 = 9223372036854775808.0;
    switch (fd.type) {
        case 'c':
            if (maximum) {
                std::memset(out, 127, static_cast<size_t>(fd.length));
                // A string of one dimension keeps its terminator; a single character stays 127.
                if (fd.dims[1] <= 0 && fd.dims[0] > 0) out[fd.length - 1] = 0;
            }
            return true;
        case 's':
        case 'i':
        case 'l': {
            int size = integer_size(fd, count);
            int n = fitting(fd, count, size);
            for (int e = 0; e < n; ++e)
                int_extreme(out + e * size, size, (fd.flags & UNSIGNEDFLD) != 0, maximum);
            return true;
        }
        case 'f': {
            int n = fitting(fd, count, 4);
            for (int e = 0; e < n; ++e)
                store_float(out + 4 * e, static_cast<float>(maximum ? kTwo63 : -kTwo63));
            return true;
        }
        case 'F': {
            int n = fitting(fd, count, 8);
            for (int e = 0; e < n; ++e) store_double(out + 8 * e, maximum ? kTwo63 : -kTwo63);
            return true;
        }
        case 'd':
            if (maximum) std::memset(out, 0xFF, static_cast<size_t>(fd.length));
            return true;
        case 'g': {
            bool ok = true;
            int element = count > 0 ? fd.length / count : fd.length;
            for (int e = 0; e < count; ++e) {
                for (int m = field + 1; m < g.size_fd && (g.field_table[m].flags & STRUCTFLD) != 0;
                     ++m) {
                    const FieldEntry& md = g.field_table[m];
                    long off =
                        static_cast<long>(md.offset) - fd.offset + static_cast<long>(e) * element;
                    if (off < 0 || off + md.length > fd.length) continue;
                    // The recursive call stands before && ok, so the remaining members are still
                    // filled in after one has failed. Swapping the operands would skip them. The
                    // room passed on shrinks by the member's offset, which keeps nested writes
                    // within the group.
                    ok = extreme_at(m, maximum, out + off, fd.length - static_cast<int>(off),
                                    depth + 1) &&
                         ok;
                }
            }
            return ok;
        }
        case 'k': {
            bool ok = true;
            for (int k = fd.offset; k >= 0 && k < g.size_kt && g.key_table[k].key == field; ++k) {
                const KeyEntry& ke = g.key_table[k];
                if (ke.offset < 0 || ke.offset >= fd.length) continue;
                bool descending = ke.sort == 'd';
                // A component marked 'd' gets the opposite extreme: the maximum of a key with an
                // ascending and a descending part holds the highest value of the first and the
                // lowest of the second. A component longer than the bytes left in the key makes
                // the result false instead of being skipped.
                ok = extreme_at(ke.field, maximum != descending, out + ke.offset,
                                fd.length - ke.offset, depth + 1) &&
                     ok;
            }
            return ok;
        }
        default:
            return false;
    }
}

}  // namespace

// Both values must be in stored form and hold the field's full length, except that a
// one-dimensional string is read only up to its end.
int fldcmp(int field, const void* a, const void* b) {
    return compare_at(field, static_cast<const unsigned char*>(a),
                      static_cast<const unsigned char*>(b), 0);
}

int fldcmp(const FieldEntry* field, const void* a, const void* b) {
    const DbGlobal& g = db_global;
    // The index is worked out from the pointer's position, so it has to point into the loaded
    // field table. A copy of an entry held elsewhere compares as equal, with 0.
    if (field == nullptr || g.field_table == nullptr || field < g.field_table ||
        field >= g.field_table + g.size_fd)
        return 0;
    return fldcmp(static_cast<int>(field - g.field_table), a, b);
}

int SHORTcmp(const void* a, const void* b) {
    // Reads host byte order through memcpy, so the pointers need no alignment.
    int16_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return three_way(x, y);
}

int ADDRcmp(const void* a, const void* b) {
    DB_ADDR x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // File number in the top byte, slot below it: both unsigned, so the whole word orders them.
    return three_way(x, y);
}

int addr_cmp_le(const unsigned char* a, const unsigned char* b) {
    // The counterpart of ADDRcmp for addresses in their stored little-endian form; it gives the
    // same order whatever the host's byte order.
    return three_way(get_le64(a), get_le64(b));
}

int ctb_strncmp(const CountryEntry* table, const unsigned char* a, const unsigned char* b,
                size_t n) {
    // Each string has its own index because one character may match two of the other string. The
    // first difference found decides, and n limits the bytes read from either side.
    size_t i = 0, j = 0;
    auto primary = [&](unsigned char c) -> int {
        // A zero sort_as1 means the character sorts as its own code. The result is thus nonzero
        // for any character but NUL, which leaves 0 free to stand for the end of a string below.
        unsigned char p = table[c].sort_as1;
        return p != 0 ? p : c;
    };
    while (i < n && j < n && a[i] != 0 && b[j] != 0) {
        const CountryEntry* ea = &table[a[i]];
        const CountryEntry* eb = &table[b[j]];
        int pa = primary(a[i]), pb = primary(b[j]);
        if (pa != pb) return pa - pb;
        int sa = ea->sort_as2, sb = eb->sort_as2;
        if (sa != 0 && sb != 0) {
            if (sa != sb) return sa - sb;
        } else {
            // Suppose a character has sort_as1 and sort_as2 both 's' and meets "ss". The first 's'
            // matches as primary, j moves on, and the second 's' matches sa. The increments at the
            // end of the loop then step over one character in a and two in b.
            if (sa != 0) {
                // a's character stands for two: its second collation character meets b's next one.
                ++j;
                int next = (j < n && b[j] != 0) ? primary(b[j]) : 0;
                if (sa != next) return sa - next;
                // sa is nonzero here, so being equal to next proves that b[j] exists and is not
                // the terminator.
                eb = &table[b[j]];
            } else if (sb != 0) {
                ++i;
                int next = (i < n && a[i] != 0) ? primary(a[i]) : 0;
                if (next != sb) return next - sb;
                ea = &table[a[i]];
            }
            // Characters with the same primary weight are told apart here at once, before anything
            // later in the strings is looked at.
            if (ea->sub_sort != eb->sub_sort) return static_cast<int>(ea->sub_sort) - eb->sub_sort;
        }
        ++i;
        ++j;
    }
    // The loop ended with no difference, so the string that ran out first sorts first: "ab"
    // against "abc" gives -1.
    bool a_end = i >= n || a[i] == 0;
    bool b_end = j >= n || b[j] == 0;
    if (a_end && b_end) return 0;
    return a_end ? -1 : 1;
}

bool fld_extreme(int field, bool maximum, unsigned char* out) {
    const DbGlobal& g = db_global;
    if (field < 0 || field >= g.size_fd || g.field_table == nullptr) return false;
    // The room given is the field's own length, so out must offer at least that many bytes.
    return extreme_at(field, maximum, out, g.field_table[field].length, 0);
}
