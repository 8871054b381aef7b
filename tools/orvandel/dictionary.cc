// The tool's dictionary over the engine's one codec of the file image (engine/dictionary.h): the
// tables are the engine's entries, only the file table is converted (see FileDef).
#include "orvandel/dictionary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "engine/store/dictionary.h"
#include "orvandel/text.h"

namespace orvandel_tool {

// Looks names up in a dictionary held in memory and converts that dictionary to and from the bytes
// of its file. Loading runs from load_dictionary_file through read_dictionary to dbd_decode;
// writing runs from write_dictionary to dbd_encode. Both conversions pass through a
// DictionaryImage, where the file table is translated entry by entry and the other tables are
// copied or moved whole.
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
    const RecordEntry& r = records[rec];
    // Walks the record's run of the field table and returns an index into that table, not a
    // position within the record: with first_field 5, a match at i = 2 gives 7. A system record,
    // whose field count is -1, has an empty run and gives -1.
    for (int i = 0; i < r.fields; ++i) {
        int f = r.first_field + i;
        // The range check keeps a first_field that points outside field_names from reading past
        // the vector.
        if (f >= 0 && f < static_cast<int>(field_names.size()) &&
            equal_ignoring_case(field_names[f], name))
            return f;
    }
    return -1;
}

std::vector<uint8_t> write_dictionary(const Dictionary& d) {
    DictionaryImage image;
    image.page_size = d.page_size;
    image.files.resize(d.files.size());
    for (size_t i = 0; i < d.files.size(); ++i) {
        const FileDef& t = d.files[i];
        FileEntry& e = image.files[i];
        // The caller guarantees the name fits; copy at most kFileNameSize - 1 bytes regardless.
        std::memcpy(e.name, t.name.data(), std::min(t.name.size(), size_t{kFileNameSize - 1}));
        e.desc = -1;
        e.status = FILE_CLOSED;
        e.type = t.type;
        e.slots = t.slots_per_page;
        e.slot_size = t.slot_size;
        e.page_size = t.page_size;
        e.flags = t.flags;
    }
    image.records = d.records;
    image.fields = d.fields;
    image.sets = d.sets;
    image.members = d.members;
    image.sorts = d.sorts;
    image.keys = d.key_parts;
    image.record_names = d.record_names;
    image.field_names = d.field_names;
    image.set_names = d.set_names;
    return dbd_encode(image);
}

bool read_dictionary(const std::vector<uint8_t>& bytes, Dictionary& d, std::string& error) {
    // Clearing the target first means a failed read leaves an empty dictionary, not the tables of
    // an earlier load; d is filled only after both checks below have passed.
    d = Dictionary{};
    DictionaryImage image;
    std::string why;
    if (!dbd_decode(bytes.data(), bytes.size(), &image, &why)) {
        error = "dictionary is inconsistent: " + why;
        return false;
    }
    for (size_t i = 0; i < image.fields.size(); ++i) {
        // Field types this tool can show and read; the engine's checks cover every geometry.
        const char type = image.fields[i].type;
        // strchr also matches the terminating NUL of its string, so a zero type byte would pass as
        // known without the separate test.
        if (type == '\0' || std::strchr("csilfFdgk", type) == nullptr) {
            error =
                "dictionary is inconsistent: field " + std::to_string(i) + " has an unknown type";
            return false;
        }
    }
    d.page_size = image.page_size;
    d.files.resize(image.files.size());
    for (size_t i = 0; i < image.files.size(); ++i) {
        const FileEntry& e = image.files[i];
        FileDef& t = d.files[i];
        t.name = e.name;
        // Any type other than KEY_FILE becomes 'd' here, while write_dictionary stores the letter
        // unchanged.
        t.type = e.type == KEY_FILE ? 'k' : 'd';
        t.slots_per_page = e.slots;
        t.slot_size = e.slot_size;
        t.page_size = e.page_size;
        t.flags = e.flags;
    }
    d.records = std::move(image.records);
    d.fields = std::move(image.fields);
    d.sets = std::move(image.sets);
    d.members = std::move(image.members);
    d.sorts = std::move(image.sorts);
    d.key_parts = std::move(image.keys);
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
    // Reaching the end of the file does not set badbit, so only a real read error stops here; an
    // empty file goes on to dbd_decode as zero bytes.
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
