// The tool's dictionary model over the engine's one codec of the file image
// (engine/dictionary.h): write_dictionary and read_dictionary convert between the two.
#include "orvandel/dictionary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/dictionary.h"
#include "orvandel/text.h"

namespace orvandel_tool {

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
    DictionaryImage image;
    image.page_size = d.page_size;
    for (const FileDef& f : d.files) {
        FileEntry e{};
        // The caller guarantees the name fits; copy at most kFileNameSize - 1 bytes regardless.
        std::memcpy(e.name, f.name.data(), std::min(f.name.size(), size_t{kFileNameSize - 1}));
        e.desc = -1;
        e.status = FILE_CLOSED;
        e.type = f.type;
        e.slots = f.slots_per_page;
        e.slot_size = f.slot_size;
        e.page_size = f.page_size;
        e.flags = f.flags;
        image.files.push_back(e);
    }
    for (const RecordDef& r : d.records)
        image.records.push_back(
            RecordEntry{r.file, r.length, r.data_offset, r.first_field, r.field_count, r.flags});
    for (const FieldDef& f : d.fields) {
        FieldEntry e{};
        e.key = f.key_kind;
        e.type = f.type;
        e.length = f.length;
        std::memcpy(e.dims, f.dims, sizeof e.dims);
        e.keyfile = f.key_file;
        e.keyno = f.key_number;
        e.offset = f.offset;
        e.record = f.record;
        e.flags = static_cast<uint16_t>(f.flags);
        image.fields.push_back(e);
    }
    for (const SetDef& s : d.sets)
        image.sets.push_back(
            SetEntry{s.order, s.owner, s.owner_offset, s.first_member, s.member_count, s.flags});
    for (const MemberDef& m : d.members)
        image.members.push_back(MemberEntry{m.record, m.member_offset, m.first_sort, m.sort_count});
    for (const SortDef& s : d.sorts) image.sorts.push_back(SortEntry{s.field, s.set});
    for (const KeyPartDef& k : d.key_parts)
        image.keys.push_back(KeyEntry{k.key_field, k.component, k.offset, k.direction});
    image.record_names = d.record_names;
    image.field_names = d.field_names;
    image.set_names = d.set_names;
    return dbd_encode(image);
}

bool read_dictionary(const std::vector<uint8_t>& bytes, Dictionary& d, std::string& error) {
    d = Dictionary{};
    DictionaryImage image;
    std::string why;
    if (!dbd_decode(bytes.data(), bytes.size(), &image, &why)) {
        error = "dictionary is inconsistent: " + why;
        return false;
    }
    d.page_size = image.page_size;
    for (const FileEntry& e : image.files) {
        FileDef f;
        f.name = e.name;
        f.type = e.type == KEY_FILE ? 'k' : 'd';
        f.slots_per_page = e.slots;
        f.slot_size = e.slot_size;
        f.page_size = e.page_size;
        f.flags = e.flags;
        d.files.push_back(f);
    }
    for (const RecordEntry& r : image.records)
        d.records.push_back(RecordDef{r.file, r.length, r.data, r.first_field, r.fields, r.flags});
    for (const FieldEntry& e : image.fields) {
        // Field types this tool can show and read; the engine's checks cover every geometry.
        if (e.type == '\0' || std::strchr("csilfFdgk", e.type) == nullptr) {
            error = "dictionary is inconsistent: field " + std::to_string(d.fields.size()) +
                    " has an unknown type";
            return false;
        }
        FieldDef f;
        f.key_kind = e.key;
        f.type = e.type;
        f.length = e.length;
        std::memcpy(f.dims, e.dims, sizeof f.dims);
        f.key_file = e.keyfile;
        f.key_number = e.keyno;
        f.offset = e.offset;
        f.record = e.record;
        f.flags = static_cast<int16_t>(e.flags);
        d.fields.push_back(f);
    }
    for (const SetEntry& s : image.sets)
        d.sets.push_back(SetDef{s.order, s.owner, s.owner_ptr, s.members, s.member_count, s.flags});
    for (const MemberEntry& m : image.members)
        d.members.push_back(MemberDef{m.record, m.member_ptr, m.sort_fields, m.sort_count});
    for (const SortEntry& s : image.sorts) d.sorts.push_back(SortDef{s.field, s.set});
    for (const KeyEntry& k : image.keys)
        d.key_parts.push_back(KeyPartDef{k.key, k.field, k.offset, k.sort});
    d.record_names = std::move(image.record_names);
    d.field_names = std::move(image.field_names);
    d.set_names = std::move(image.set_names);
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
