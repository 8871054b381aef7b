// Writing and reading the dictionary file image; see dictionary.h for the layout.
#include "orvandel/dictionary.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/bytes.h"
#include "engine/dictionary.h"
#include "orvandel/text.h"

namespace orvandel_tool {

namespace {

void put16(std::vector<uint8_t>& out, size_t at, int v) {
    put_le16(out.data() + at, static_cast<uint16_t>(static_cast<int16_t>(v)));
}

}  // namespace

int Dictionary::find_record(const std::string& name) const {
    for (size_t i = 0; i < record_names.size(); ++i)
        if (equal_ignoring_case(record_names[i], name)) return static_cast<int>(i);
    return -1;
}

int Dictionary::find_set(const std::string& name) const {
    for (size_t i = 0; i < set_names.size(); ++i)
        if (equal_ignoring_case(set_names[i], name)) return static_cast<int>(i);
    return -1;
}

int Dictionary::find_field(int rec, const std::string& name) const {
    if (rec < 0 || rec >= static_cast<int>(records.size())) return -1;
    const RecordDef& r = records[rec];
    for (int i = 0; i < r.field_count; ++i) {
        int f = r.first_field + i;
        if (f >= 0 && f < static_cast<int>(field_names.size()) &&
            equal_ignoring_case(field_names[f], name))
            return f;
    }
    return -1;
}

std::vector<uint8_t> write_dictionary(const Dictionary& d) {
    size_t size = kDictionaryHeaderSize + d.files.size() * kFileEntrySize +
                  d.records.size() * kRecordEntrySize + d.fields.size() * kFieldEntrySize +
                  d.sets.size() * kSetEntrySize + d.members.size() * kMemberEntrySize +
                  d.sorts.size() * kSortEntrySize + d.key_parts.size() * kKeyEntrySize;
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), kDictionaryVersion, sizeof kDictionaryVersion);  // includes the NUL
    put16(out, 6, d.page_size);
    put16(out, 8, static_cast<int>(d.files.size()));
    put16(out, 10, static_cast<int>(d.records.size()));
    put16(out, 12, static_cast<int>(d.fields.size()));
    put16(out, 14, static_cast<int>(d.sets.size()));
    put16(out, 16, static_cast<int>(d.members.size()));
    put16(out, 18, static_cast<int>(d.sorts.size()));
    put16(out, 20, static_cast<int>(d.key_parts.size()));
    size_t at = kDictionaryHeaderSize;
    for (const FileDef& f : d.files) {
        // The caller guarantees the name fits; copy at most kFileNameSize - 1 bytes regardless.
        size_t n = std::min(f.name.size(), static_cast<size_t>(kFileNameSize - 1));
        std::memcpy(out.data() + at, f.name.data(), n);
        put16(out, at + 1026, -1);  // descriptor: closed
        out[at + 1028] = 'c';       // status: closed
        out[at + 1029] = static_cast<uint8_t>(f.type);
        put16(out, at + 1030, f.slots_per_page);
        put16(out, at + 1032, f.slot_size);
        put16(out, at + 1034, f.page_size);
        put16(out, at + 1036, f.flags);
        at += kFileEntrySize;
    }
    for (const RecordDef& r : d.records) {
        put16(out, at, r.file);
        put16(out, at + 2, r.length);
        put16(out, at + 4, r.data_offset);
        put16(out, at + 6, r.first_field);
        put16(out, at + 8, r.field_count);
        put16(out, at + 10, r.flags);
        at += kRecordEntrySize;
    }
    for (const FieldDef& f : d.fields) {
        out[at] = static_cast<uint8_t>(f.key_kind);
        out[at + 1] = static_cast<uint8_t>(f.type);
        put16(out, at + 2, f.length);
        put16(out, at + 4, f.dims[0]);
        put16(out, at + 6, f.dims[1]);
        put16(out, at + 8, f.dims[2]);
        put16(out, at + 10, f.key_file);
        put16(out, at + 12, f.key_number);
        put16(out, at + 14, f.offset);
        put16(out, at + 16, f.record);
        put16(out, at + 18, f.flags);
        at += kFieldEntrySize;
    }
    for (const SetDef& s : d.sets) {
        put16(out, at, s.order);
        put16(out, at + 2, s.owner);
        put16(out, at + 4, s.owner_offset);
        put16(out, at + 6, s.first_member);
        put16(out, at + 8, s.member_count);
        put16(out, at + 10, s.flags);
        at += kSetEntrySize;
    }
    for (const MemberDef& m : d.members) {
        put16(out, at, m.record);
        put16(out, at + 2, m.member_offset);
        put16(out, at + 4, m.first_sort);
        put16(out, at + 6, m.sort_count);
        at += kMemberEntrySize;
    }
    for (const SortDef& s : d.sorts) {
        put16(out, at, s.field);
        put16(out, at + 2, s.set);
        at += kSortEntrySize;
    }
    for (const KeyPartDef& k : d.key_parts) {
        put16(out, at, k.key_field);
        put16(out, at + 2, k.component);
        put16(out, at + 4, k.offset);
        put16(out, at + 6, k.direction);
        at += kKeyEntrySize;
    }
    auto put_names = [&out](const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            out.insert(out.end(), n.begin(), n.end());
            out.push_back('\n');
        }
    };
    put_names(d.record_names);
    put_names(d.field_names);
    put_names(d.set_names);
    return out;
}

bool read_dictionary(const std::vector<uint8_t>& bytes, Dictionary& d, std::string& error) {
    d = Dictionary{};
    if (bytes.size() < kDictionaryHeaderSize) {
        error = "dictionary is shorter than its header";
        return false;
    }
    if (std::memcmp(bytes.data(), kDictionaryVersion, sizeof kDictionaryVersion) != 0) {
        error = "not a dictionary of version V3.00";
        return false;
    }
    const uint8_t* p = bytes.data();
    d.page_size = get_le16s(p + 6);
    int counts[7];
    for (int i = 0; i < 7; ++i) {
        counts[i] = get_le16s(p + 8 + 2 * i);
        if (counts[i] < 0) {
            error = "dictionary holds a negative table count";
            return false;
        }
    }
    size_t need = kDictionaryHeaderSize + size_t(counts[0]) * kFileEntrySize +
                  size_t(counts[1]) * kRecordEntrySize + size_t(counts[2]) * kFieldEntrySize +
                  size_t(counts[3]) * kSetEntrySize + size_t(counts[4]) * kMemberEntrySize +
                  size_t(counts[5]) * kSortEntrySize + size_t(counts[6]) * kKeyEntrySize;
    if (bytes.size() < need) {
        error = "dictionary is shorter than its tables";
        return false;
    }
    size_t at = kDictionaryHeaderSize;
    for (int i = 0; i < counts[0]; ++i, at += kFileEntrySize) {
        FileDef f;
        const uint8_t* e = p + at;
        size_t n = strnlen(reinterpret_cast<const char*>(e), kFileNameSize);
        if (n == kFileNameSize) {
            error = "file name " + std::to_string(i) + " is not terminated";
            return false;
        }
        f.name.assign(reinterpret_cast<const char*>(e), n);
        f.type = static_cast<char>(e[1029]) == 'k' ? 'k' : 'd';
        f.slots_per_page = get_le16s(e + 1030);
        f.slot_size = get_le16s(e + 1032);
        f.page_size = get_le16s(e + 1034);
        f.flags = get_le16s(e + 1036);
        d.files.push_back(f);
    }
    for (int i = 0; i < counts[1]; ++i, at += kRecordEntrySize) {
        const uint8_t* e = p + at;
        RecordDef r;
        r.file = get_le16s(e);
        r.length = get_le16s(e + 2);
        r.data_offset = get_le16s(e + 4);
        r.first_field = get_le16s(e + 6);
        r.field_count = get_le16s(e + 8);
        r.flags = get_le16s(e + 10);
        d.records.push_back(r);
    }
    for (int i = 0; i < counts[2]; ++i, at += kFieldEntrySize) {
        const uint8_t* e = p + at;
        FieldDef f;
        f.key_kind = static_cast<char>(e[0]);
        f.type = static_cast<char>(e[1]);
        f.length = get_le16s(e + 2);
        f.dims[0] = get_le16s(e + 4);
        f.dims[1] = get_le16s(e + 6);
        f.dims[2] = get_le16s(e + 8);
        f.key_file = get_le16s(e + 10);
        f.key_number = get_le16s(e + 12);
        f.offset = get_le16s(e + 14);
        f.record = get_le16s(e + 16);
        f.flags = get_le16s(e + 18);
        d.fields.push_back(f);
    }
    for (int i = 0; i < counts[3]; ++i, at += kSetEntrySize) {
        const uint8_t* e = p + at;
        SetDef s;
        s.order = get_le16s(e);
        s.owner = get_le16s(e + 2);
        s.owner_offset = get_le16s(e + 4);
        s.first_member = get_le16s(e + 6);
        s.member_count = get_le16s(e + 8);
        s.flags = get_le16s(e + 10);
        d.sets.push_back(s);
    }
    for (int i = 0; i < counts[4]; ++i, at += kMemberEntrySize) {
        const uint8_t* e = p + at;
        MemberDef m;
        m.record = get_le16s(e);
        m.member_offset = get_le16s(e + 2);
        m.first_sort = get_le16s(e + 4);
        m.sort_count = get_le16s(e + 6);
        d.members.push_back(m);
    }
    for (int i = 0; i < counts[5]; ++i, at += kSortEntrySize) {
        const uint8_t* e = p + at;
        d.sorts.push_back(SortDef{get_le16s(e), get_le16s(e + 2)});
    }
    for (int i = 0; i < counts[6]; ++i, at += kKeyEntrySize) {
        const uint8_t* e = p + at;
        d.key_parts.push_back(
            KeyPartDef{get_le16s(e), get_le16s(e + 2), get_le16s(e + 4), get_le16s(e + 6)});
    }
    // Names: one per line, carriage returns ignored.
    std::vector<std::string> names;
    std::string cur;
    for (size_t i = at; i < bytes.size(); ++i) {
        char c = static_cast<char>(bytes[i]);
        if (c == '\r') continue;
        if (c == '\n') {
            names.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(c);
    }
    if (!cur.empty()) names.push_back(cur);
    size_t want = size_t(counts[1]) + size_t(counts[2]) + size_t(counts[3]);
    if (names.size() < want) {
        error = "dictionary names section holds " + std::to_string(names.size()) + " names, " +
                std::to_string(want) + " expected";
        return false;
    }
    for (const std::string& n : names)
        if (n.size() > static_cast<size_t>(kMaxNameLength)) {
            error = "dictionary name '" + n.substr(0, 40) + "...' is longer than 32 characters";
            return false;
        }
    size_t k = 0;
    for (int i = 0; i < counts[1]; ++i) d.record_names.push_back(names[k++]);
    for (int i = 0; i < counts[2]; ++i) d.field_names.push_back(names[k++]);
    for (int i = 0; i < counts[3]; ++i) d.set_names.push_back(names[k++]);

    // Cross-references must stay inside the tables, so that later walks never index out of range.
    auto bad = [&error](const std::string& what) {
        error = "dictionary is inconsistent: " + what;
        return false;
    };
    for (int i = 0; i < counts[0]; ++i) {
        const FileDef& f = d.files[i];
        int overhead = f.type == 'k' ? kKeyNodeOverhead : kDataPageHeader;
        if (f.page_size < 64 || f.slot_size <= 0 || f.slots_per_page <= 0 ||
            long{f.slots_per_page} * f.slot_size + overhead > f.page_size)
            return bad("file " + std::to_string(i) + " has no usable page geometry");
    }
    int nf = counts[0], nr = counts[1], nd = counts[2], ns = counts[3], nm = counts[4],
        nso = counts[5], nk = counts[6];
    for (int i = 0; i < nr; ++i) {
        const RecordDef& r = d.records[i];
        if (r.file < 0 || r.file >= nf)
            return bad("record " + std::to_string(i) + " names file " + std::to_string(r.file));
        if (r.field_count < -1 ||
            (r.field_count > 0 && (r.first_field < 0 || r.first_field + r.field_count > nd)))
            return bad("record " + std::to_string(i) + " has fields outside the field table");
        if (r.length < kRecordHeaderSize || r.length > d.files[r.file].slot_size)
            return bad("record " + std::to_string(i) + " does not fit the slots of its file");
    }
    for (int i = 0; i < nd; ++i) {
        const FieldDef& f = d.fields[i];
        if (f.record < 0 || f.record >= nr)
            return bad("field " + std::to_string(i) + " names record " + std::to_string(f.record));
        if (f.is_key() && (f.key_file < 0 || f.key_file >= nf || d.files[f.key_file].type != 'k'))
            return bad("key field " + std::to_string(i) + " names no key file");
        if (f.type == 'k') {
            if (f.offset < 0 || f.offset >= nk)
                return bad("compound key " + std::to_string(i) + " has no key parts");
        } else if (f.length < 0 || f.offset < 0 ||
                   f.offset + f.length > d.records[f.record].length) {
            return bad("field " + std::to_string(i) + " lies outside its record");
        }
    }
    for (int i = 0; i < ns; ++i) {
        const SetDef& s = d.sets[i];
        if (s.owner < 0 || s.owner >= nr)
            return bad("set " + std::to_string(i) + " names owner " + std::to_string(s.owner));
        if (s.member_count < 0 || s.first_member < 0 || s.first_member + s.member_count > nm)
            return bad("set " + std::to_string(i) + " has members outside the member table");
        int size = kSetPointerSize + ((s.flags & kSetTimestamped) ? kSetTimestampSize : 0);
        if (s.owner_offset < kRecordHeaderSize || s.owner_offset + size > d.records[s.owner].length)
            return bad("set " + std::to_string(i) + " pointer lies outside its owner record");
    }
    for (int i = 0; i < nm; ++i) {
        const MemberDef& m = d.members[i];
        if (m.record < 0 || m.record >= nr)
            return bad("member " + std::to_string(i) + " names record " + std::to_string(m.record));
        if (m.member_offset < kRecordHeaderSize ||
            m.member_offset + kMemberPointerSize > d.records[m.record].length)
            return bad("member " + std::to_string(i) + " pointer lies outside its record");
        if (m.sort_count < 0 || m.first_sort < 0 || m.first_sort + m.sort_count > nso)
            return bad("member " + std::to_string(i) + " has sort fields outside the sort table");
    }
    for (int i = 0; i < nso; ++i)
        if (d.sorts[i].field < 0 || d.sorts[i].field >= nd || d.sorts[i].set < 0 ||
            d.sorts[i].set >= ns)
            return bad("sort entry " + std::to_string(i) + " is out of range");
    for (int i = 0; i < nk; ++i)
        if (d.key_parts[i].key_field < 0 || d.key_parts[i].key_field >= nd ||
            d.key_parts[i].component < 0 || d.key_parts[i].component >= nd)
            return bad("key part " + std::to_string(i) + " is out of range");
    // Field types this tool can show and read; the engine's own checks cover every geometry.
    for (int i = 0; i < nd; ++i)
        if (std::strchr("csilfFdgk", d.fields[i].type) == nullptr || d.fields[i].type == '\0')
            return bad("field " + std::to_string(i) + " has an unknown type");
    std::string why;
    if (!dbd_image_check(bytes.data(), bytes.size(), &why)) return bad(why);
    return true;
}

bool load_dictionary_file(const std::string& path, Dictionary& dict, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!read_dictionary(bytes, dict, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace orvandel_tool
