// Columns of a record type and text <-> bytes conversion of field values; see field_values.h.
#include "orvandel/field_values.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/io/bytes.h"
#include "orvandel/csv.h"
#include "orvandel/text.h"

namespace orvandel_tool {

namespace {
// Adds the columns of one field whose first element lies at `base`.
void add_columns(const Dictionary& dict, int fi, int base, std::vector<Column>& out) {
    const FieldEntry& f = dict.fields[fi];
    std::vector<int> dims;
    // A zero ends the dimension list, so a field with no dimensions leaves dims empty and count
    // stays 1 below, which gives one column without subscripts.
    for (int16_t d : f.dims) {
        if (d == 0) break;
        dims.push_back(d);
    }
    // Only a character field with dimensions is text; a lone character goes through the element
    // size below and holds at most one byte. With dimensions 3 and 20, the field yields three text
    // columns of 20 bytes, not 60 single characters.
    bool text = f.type == 'c' && !dims.empty();
    int elem;
    if (text) {
        elem = dims.back();  // the last dimension of a character field is the text
        dims.pop_back();
    } else {
        // f.length covers the whole array, so it is divided by the element count; the test avoids
        // a division by zero.
        elem = elements(f) > 0 ? f.length / elements(f) : 0;
    }
    int count = 1;
    for (int d : dims) count *= d;
    std::vector<int> idx(dims.size(), 0);
    for (int n = 0; n < count; ++n) {
        Column c;
        c.name = to_lower(dict.field_names[fi]);
        for (int x : idx) c.name.append("[").append(std::to_string(x)).append("]");
        c.field = fi;
        c.offset = base + n * elem;
        c.length = elem;
        c.type = f.type;
        c.is_unsigned = is_unsigned(f);
        c.text = text;
        out.push_back(c);
        // Steps the subscripts like an odometer, the last one fastest: for dimensions 2 and 3 the
        // order is [0][0], [0][1], [0][2], [1][0]. This must match the offset base + n * elem, or
        // names would point at the wrong elements.
        for (size_t i = dims.size(); i-- > 0;) {
            if (++idx[i] < dims[i]) break;
            idx[i] = 0;
        }
    }
}

bool trim_number(std::string_view& t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return !t.empty();
}

// Leaves days unset when the month is outside 1 to 12, so callers must test the result first.
// Century years are leap years only when divisible by 400: February has 29 days in 2000 but 28 in
// 1900.
bool days_in_month(int year, int month, int& days) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    days = kDays[month - 1];
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) days = 29;
    return true;
}

}  // namespace

// Accepts exactly YYYY-MM-DD and packs it as a decimal number, so 2024-02-29 becomes 20240229 and
// packed dates sort in calendar order. packed is written only on success.
bool parse_iso_date(std::string_view t, int64_t& packed) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    const int starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < lens[p]; ++i) {
            char c = t[starts[p] + i];
            if (c < '0' || c > '9') return false;
            parts[p] = parts[p] * 10 + (c - '0');
        }
    int days;
    // The month is checked first because days has no value until days_in_month succeeds.
    if (!days_in_month(parts[0], parts[1], days) || parts[2] < 1 || parts[2] > days) return false;
    packed = int64_t{parts[0]} * 10000 + parts[1] * 100 + parts[2];
    return true;
}

// Lists the columns in field order, with each struct replaced by its members. Offsets count from
// the start of the record.
std::vector<Column> record_columns(const Dictionary& dict, int rec) {
    std::vector<Column> out;
    const RecordEntry& r = dict.records[rec];
    for (int i = 0; i < r.fields; ++i) {
        int fi = r.first_field + i;
        const FieldEntry& f = dict.fields[fi];
        // Group members are skipped here because the struct ahead of them adds them in the loop
        // below; otherwise they would appear twice.
        if (f.type == 'k' || is_group_member(f)) continue;
        if (f.type != 'g') {
            add_columns(dict, fi, f.offset, out);
            continue;
        }
        // A struct: its members, once per element of the struct.
        std::vector<int> gdims;
        for (int16_t d : f.dims) {
            if (d == 0) break;
            gdims.push_back(d);
        }
        // The qualified name is needed because the local variable hides the function of the same
        // name.
        int elements = orvandel_tool::elements(f);
        int elem_size = elements > 0 ? f.length / elements : 0;
        std::vector<int> idx(gdims.size(), 0);
        for (int e = 0; e < elements; ++e) {
            // Members directly follow their struct in the field table, so the run ends at the
            // first field that is not a member or at the end of the record.
            for (int m = fi + 1; m < r.first_field + r.fields && is_group_member(dict.fields[m]);
                 ++m) {
                std::vector<Column> member;
                // A member's own offset is its place in the first struct element. For a struct of
                // 24 bytes with two elements, a member at offset 8 gives columns at 8 and 20.
                add_columns(dict, m, dict.fields[m].offset + e * elem_size, member);
                for (Column& c : member) {
                    // Struct subscripts come right after the member's name.
                    std::string name = to_lower(dict.field_names[m]);
                    std::string subs;
                    for (int x : idx) subs.append("[").append(std::to_string(x)).append("]");
                    // add_columns has already put the member's own subscripts after its name, so
                    // they are cut off and added back behind the struct's. Member tag[1] in struct
                    // element 2 becomes tag[2][1].
                    c.name = name + subs + c.name.substr(name.size());
                    out.push_back(c);
                }
            }
            // Advances in step with e, last subscript fastest, so that names and offsets stay
            // paired.
            for (size_t i = gdims.size(); i-- > 0;) {
                if (++idx[i] < gdims[i]) break;
                idx[i] = 0;
            }
        }
    }
    return out;
}

// Returns the first unique single-column field whose optional_number is 0. Failing that, it
// returns the first other unique single-column field, or -1 if there is none.
int owner_name_key(const Dictionary& dict, int rec) {
    const RecordEntry& r = dict.records[rec];
    int optional = -1;
    for (int i = 0; i < r.fields; ++i) {
        int fi = r.first_field + i;
        const FieldEntry& f = dict.fields[fi];
        Column c;
        if (!is_unique(f) || !key_column(dict, fi, c)) continue;
        if (optional_number(f) == 0) return fi;
        if (optional < 0) optional = fi;
    }
    return optional;
}

// Succeeds only when the field maps to exactly one column: a character field of 20 bytes does, an
// integer array of three does not. column is left untouched on failure.
bool key_column(const Dictionary& dict, int field, Column& column) {
    const FieldEntry& f = dict.fields[field];
    if (f.type == 'k' || f.type == 'g') return false;
    std::vector<Column> cols;
    add_columns(dict, field, f.offset, cols);
    if (cols.size() != 1) return false;
    column = cols[0];
    return true;
}

// out must have room for the column's bytes. They are cleared first and written only once the text
// has passed its checks, so a failed call leaves zeros and a message in error.
bool parse_value(const Column& c, std::string_view text, uint8_t* out, std::string& error) {
    std::memset(out, 0, static_cast<size_t>(c.length));
    if (c.type == 'c') {
        // format_value stops at the first NUL, so anything after one would be lost when the value
        // is read back.
        if (text.find('\0') != std::string_view::npos) {
            error = "text holds a NUL character";
            return false;
        }
        // One byte is kept for the closing NUL, so a 20-byte text field takes at most 19 bytes.
        // The cleared buffer supplies that NUL and the padding.
        size_t capacity = c.text ? static_cast<size_t>(c.length - 1) : 1;
        if (text.size() > capacity) {
            error = "text of " + std::to_string(text.size()) + " bytes is too long for field " +
                    c.name + " (at most " + std::to_string(capacity) + ")";
            return false;
        }
        std::memcpy(out, text.data(), text.size());
        return true;
    }
    // Blanks are trimmed for the numeric types only; character values above keep theirs.
    std::string_view t = text;
    if (!trim_number(t)) return true;  // empty: zero
    if (c.type == 'f' || c.type == 'F') {
        double v = 0;
        const char* first = t.data();
        const char* last = t.data() + t.size();
        // std::from_chars does not accept a leading plus sign, so it is stepped over here and in
        // the integer branches.
        if (*first == '+') ++first;
        auto r = std::from_chars(first, last, v);
        // std::from_chars also reads "inf" and "nan" successfully, so the finite test turns them
        // away along with numbers too large for a double.
        if (r.ec == std::errc::result_out_of_range ||
            (r.ec == std::errc() && r.ptr == last && !std::isfinite(v))) {
            error = "number " + csv_excerpt(t) + " is out of range for field " + c.name;
            return false;
        }
        // Requiring the parse to reach the end rejects trailing characters, as in "1.5x".
        if (r.ec != std::errc() || r.ptr != last || first == last) {
            error = std::string("'").append(csv_excerpt(t)).append("' is not a number");
            return false;
        }
        if (c.type == 'f') {
            // Values that round to the largest float are taken; beyond that the float would be
            // infinite.
            float fv = std::fabs(v) > static_cast<double>(FLT_MAX) * (1 + 1e-7)
                           ? INFINITY
                           : static_cast<float>(v);
            // The margin above is a little wider than the rounding limit, so the cast itself can
            // still give infinity; this test catches both cases.
            if (!std::isfinite(fv)) {
                error = "number " + csv_excerpt(t) + " is out of range for float field " + c.name;
                return false;
            }
            uint32_t bits;
            std::memcpy(&bits, &fv, 4);
            put_le32(out, bits);
        } else {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            put_le64(out, bits);
        }
        return true;
    }
    if (c.type == 'd') {
        // The buffer is already zero, which is how the empty address is stored.
        if (t == "0") return true;
        size_t colon = t.find(':');
        unsigned file = 0;
        unsigned long long slot = 0;
        bool ok = colon != std::string_view::npos;
        if (ok) {
            auto r1 = std::from_chars(t.data(), t.data() + colon, file);
            auto r2 = std::from_chars(t.data() + colon + 1, t.data() + t.size(), slot);
            // Both parts must be used up in full. The file has to fit the top 8 bits and the slot
            // the lower 56, and slot 0 is refused.
            ok = r1.ec == std::errc() && r1.ptr == t.data() + colon && r2.ec == std::errc() &&
                 r2.ptr == t.data() + t.size() && colon > 0 && colon + 1 < t.size() &&
                 file <= 255 && slot < (1ULL << 56) && slot > 0;
        }
        if (!ok) {
            error = std::string("'")
                        .append(csv_excerpt(t))
                        .append("' is not a database address (FILE:SLOT, or 0)");
            return false;
        }
        // "3:17" is stored as 0x0300000000000011.
        put_le64(out, (static_cast<uint64_t>(file) << 56) | slot);
        return true;
    }
    // Integers (and dates in int and long fields).
    int64_t lo, hi;
    uint64_t uhi;
    int size = c.length;
    switch (size) {
        case 2:
            lo = INT16_MIN;
            hi = INT16_MAX;
            uhi = UINT16_MAX;
            break;
        case 4:
            lo = INT32_MIN;
            hi = INT32_MAX;
            uhi = UINT32_MAX;
            break;
        default:
            lo = INT64_MIN;
            hi = INT64_MAX;
            uhi = UINT64_MAX;
            break;
    }
    uint64_t bits = 0;
    int64_t date;
    // No whole number has a dash in fifth place, so this test takes no valid number away from the
    // branches below. The largest packed date, 99991231, fits in 32 bits.
    if (t.size() == 10 && t[4] == '-' && c.type != 's') {
        if (!parse_iso_date(t, date)) {
            error = std::string("'")
                        .append(csv_excerpt(t))
                        .append("' is not a valid date (YYYY-MM-DD)");
            return false;
        }
        bits = static_cast<uint64_t>(date);
    } else if (c.is_unsigned) {
        uint64_t v = 0;
        const char* first = t.data();
        if (*first == '+') ++first;
        auto r = std::from_chars(first, t.data() + t.size(), v);
        // Parsing is done in 64 bits and then checked against the field's width: 70000 parses but
        // exceeds 65535 in a two-byte field. A minus sign fails the parse and gets the message
        // below.
        if (r.ec == std::errc::result_out_of_range ||
            (r.ec == std::errc() && r.ptr == t.data() + t.size() && v > uhi)) {
            error = "number " + csv_excerpt(t) + " is out of range for field " + c.name +
                    " (0 to " + std::to_string(uhi) + ")";
            return false;
        }
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || first == t.data() + t.size()) {
            error =
                std::string("'").append(csv_excerpt(t)).append("' is not an unsigned whole number");
            return false;
        }
        bits = v;
    } else {
        int64_t v = 0;
        const char* first = t.data();
        if (*first == '+') ++first;
        auto r = std::from_chars(first, t.data() + t.size(), v);
        // The limits are those of the field's width, so 40000 is refused in a signed two-byte
        // field, whose maximum is 32767.
        if (r.ec == std::errc::result_out_of_range ||
            (r.ec == std::errc() && r.ptr == t.data() + t.size() && (v < lo || v > hi))) {
            error = "number " + csv_excerpt(t) + " is out of range for field " + c.name + " (" +
                    std::to_string(lo) + " to " + std::to_string(hi) + ")";
            return false;
        }
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || first == t.data() + t.size()) {
            error = std::string("'").append(csv_excerpt(t)).append("' is not a whole number");
            return false;
        }
        bits = static_cast<uint64_t>(v);
    }
    // The range check makes this narrowing lossless. Negative values keep their two's complement
    // form: -2 is written to two bytes as 0xFFFE.
    if (size == 2)
        put_le16(out, static_cast<uint16_t>(bits));
    else if (size == 4)
        put_le32(out, static_cast<uint32_t>(bits));
    else
        put_le64(out, bits);
    return true;
}

// Appends to out without clearing it. Dates come out as their packed number, such as 20240229,
// which parse_value also accepts.
void format_value(const Column& c, const uint8_t* in, std::string& out) {
    char buf[64];
    switch (c.type) {
        case 'c': {
            // The length is bounded because stored text may fill the field with no NUL. A single
            // zero character gives empty output.
            size_t n =
                c.text ? strnlen(reinterpret_cast<const char*>(in), static_cast<size_t>(c.length))
                       : (in[0] ? 1 : 0);
            out.append(reinterpret_cast<const char*>(in), n);
            return;
        }
        case 'f': {
            uint32_t bits = get_le32(in);
            float v;
            std::memcpy(&v, &bits, 4);
            // Without a precision, std::to_chars writes the shortest text that reads back to the
            // same value. Keeping v a float matters: 0.1 prints as 0.1, not with the extra digits
            // of its double form.
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
            return;
        }
        case 'F': {
            uint64_t bits = get_le64(in);
            double v;
            std::memcpy(&v, &bits, 8);
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
            return;
        }
        case 'd': {
            uint64_t a = get_le64(in);
            // Written as plain 0 because parse_value would refuse "0:0".
            if (a == 0) {
                out.push_back('0');
                return;
            }
            out += std::to_string(a >> 56) + ":" + std::to_string(a & ((1ULL << 56) - 1));
            return;
        }
    }
    int64_t v;
    if (c.length == 2)
        v = c.is_unsigned ? int64_t{get_le16(in)} : int64_t{get_le16s(in)};
    else if (c.length == 4)
        v = c.is_unsigned ? int64_t{get_le32(in)} : int64_t{get_le32s(in)};
    else {
        // Printed directly, since values above INT64_MAX do not fit in v.
        if (c.is_unsigned) {
            out += std::to_string(get_le64(in));
            return;
        }
        v = get_le64s(in);
    }
    out += std::to_string(v);
}

}  // namespace orvandel_tool
