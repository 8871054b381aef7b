// The tool's dictionary model over the engine's one codec of the file image
// (engine/dictionary.h): write_dictionary and read_dictionary convert between the two.
#include "orvandel/dictionary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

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

namespace {

// Copies one member between the tool's entry and the engine's: towards the engine when the tool's
// side is const (writing), towards the tool otherwise (reading). One binding below serves both.
struct Copy {
    template <typename Tool, typename Engine>
    void operator()(Tool& tool, Engine& engine) const {
        if constexpr (std::is_const_v<Tool>)
            engine = static_cast<Engine>(tool);
        else
            tool = static_cast<Tool>(engine);
    }
};

template <typename Tool, typename Engine>
void bind_file(Tool& t, Engine& e) {
    if constexpr (std::is_const_v<Tool>) {
        // The caller guarantees the name fits; copy at most kFileNameSize - 1 bytes regardless.
        std::memcpy(e.name, t.name.data(), std::min(t.name.size(), size_t{kFileNameSize - 1}));
        e.desc = -1;
        e.status = FILE_CLOSED;
        e.type = t.type;
    } else {
        t.name = e.name;
        t.type = e.type == KEY_FILE ? 'k' : 'd';
    }
    const Copy copy;
    copy(t.slots_per_page, e.slots);
    copy(t.slot_size, e.slot_size);
    copy(t.page_size, e.page_size);
    copy(t.flags, e.flags);
}

template <typename Tool, typename Engine>
void bind_record(Tool& t, Engine& e) {
    const Copy copy;
    copy(t.file, e.file);
    copy(t.length, e.length);
    copy(t.data_offset, e.data);
    copy(t.first_field, e.first_field);
    copy(t.field_count, e.fields);
    copy(t.flags, e.flags);
}

template <typename Tool, typename Engine>
void bind_field(Tool& t, Engine& e) {
    const Copy copy;
    copy(t.key_kind, e.key);
    copy(t.type, e.type);
    copy(t.length, e.length);
    for (int i = 0; i < kMaxDimensions; ++i) copy(t.dims[i], e.dims[i]);
    copy(t.key_file, e.keyfile);
    copy(t.key_number, e.keyno);
    copy(t.offset, e.offset);
    copy(t.record, e.record);
    copy(t.flags, e.flags);
}

template <typename Tool, typename Engine>
void bind_set(Tool& t, Engine& e) {
    const Copy copy;
    copy(t.order, e.order);
    copy(t.owner, e.owner);
    copy(t.owner_offset, e.owner_ptr);
    copy(t.first_member, e.members);
    copy(t.member_count, e.member_count);
    copy(t.flags, e.flags);
}

template <typename Tool, typename Engine>
void bind_member(Tool& t, Engine& e) {
    const Copy copy;
    copy(t.record, e.record);
    copy(t.member_offset, e.member_ptr);
    copy(t.first_sort, e.sort_fields);
    copy(t.sort_count, e.sort_count);
}

template <typename Tool, typename Engine>
void bind_sort(Tool& t, Engine& e) {
    Copy{}(t.field, e.field);
    Copy{}(t.set, e.set);
}

template <typename Tool, typename Engine>
void bind_key(Tool& t, Engine& e) {
    const Copy copy;
    copy(t.key_field, e.key);
    copy(t.component, e.field);
    copy(t.offset, e.offset);
    copy(t.direction, e.sort);
}

// Sizes the destination table after the source and binds every pair of entries.
template <typename ToolTable, typename EngineTable, typename Bind>
void bind_table(ToolTable& tool, EngineTable& engine, Bind bind) {
    if constexpr (std::is_const_v<ToolTable>)
        engine.resize(tool.size());
    else
        tool.resize(engine.size());
    for (size_t i = 0; i < tool.size(); ++i) bind(tool[i], engine[i]);
}

// The whole dictionary, table by table, in the direction the constness of d gives.
template <typename ToolDictionary>
void bind_dictionary(ToolDictionary& d, DictionaryImage& image) {
    Copy{}(d.page_size, image.page_size);
    bind_table(d.files, image.files, [](auto& t, auto& e) { bind_file(t, e); });
    bind_table(d.records, image.records, [](auto& t, auto& e) { bind_record(t, e); });
    bind_table(d.fields, image.fields, [](auto& t, auto& e) { bind_field(t, e); });
    bind_table(d.sets, image.sets, [](auto& t, auto& e) { bind_set(t, e); });
    bind_table(d.members, image.members, [](auto& t, auto& e) { bind_member(t, e); });
    bind_table(d.sorts, image.sorts, [](auto& t, auto& e) { bind_sort(t, e); });
    bind_table(d.key_parts, image.keys, [](auto& t, auto& e) { bind_key(t, e); });
    bind_table(d.record_names, image.record_names, Copy{});
    bind_table(d.field_names, image.field_names, Copy{});
    bind_table(d.set_names, image.set_names, Copy{});
}

}  // namespace

std::vector<uint8_t> write_dictionary(const Dictionary& d) {
    DictionaryImage image;
    bind_dictionary(d, image);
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
    for (size_t i = 0; i < image.fields.size(); ++i) {
        // Field types this tool can show and read; the engine's checks cover every geometry.
        const char type = image.fields[i].type;
        if (type == '\0' || std::strchr("csilfFdgk", type) == nullptr) {
            error =
                "dictionary is inconsistent: field " + std::to_string(i) + " has an unknown type";
            return false;
        }
    }
    bind_dictionary(d, image);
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
