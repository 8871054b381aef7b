// The tool's dictionary model over the engine's one codec of the file image
// (engine/dictionary.h): write_dictionary and read_dictionary convert between the two.
#include "orvandel/dictionary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/store/dictionary.h"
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
// side is const (writing), towards the tool otherwise (reading); arrays element by element.
template <typename Tool, typename Engine>
void copy_member(Tool& tool, Engine& engine) {
    if constexpr (std::is_array_v<Engine>) {
        static_assert(std::extent_v<Tool> == std::extent_v<Engine>);
        for (size_t i = 0; i < std::extent_v<Engine>; ++i) copy_member(tool[i], engine[i]);
    } else if constexpr (std::is_const_v<Tool>) {
        engine = static_cast<Engine>(tool);
    } else {
        tool = static_cast<Tool>(engine);
    }
}

// The one mapping between the two models: for every table, each member of the tool's entry beside
// the member of the engine's entry that holds it.
template <typename Tool, typename ToolMember, typename Engine, typename EngineMember>
constexpr auto member(ToolMember Tool::*tool, EngineMember Engine::*engine) {
    return std::pair{tool, engine};
}

constexpr std::tuple kFileMembers{member(&FileDef::slots_per_page, &FileEntry::slots),
                                  member(&FileDef::slot_size, &FileEntry::slot_size),
                                  member(&FileDef::page_size, &FileEntry::page_size),
                                  member(&FileDef::flags, &FileEntry::flags)};
constexpr std::tuple kRecordMembers{member(&RecordDef::file, &RecordEntry::file),
                                    member(&RecordDef::length, &RecordEntry::length),
                                    member(&RecordDef::data_offset, &RecordEntry::data),
                                    member(&RecordDef::first_field, &RecordEntry::first_field),
                                    member(&RecordDef::field_count, &RecordEntry::fields),
                                    member(&RecordDef::flags, &RecordEntry::flags)};
constexpr std::tuple kFieldMembers{member(&FieldDef::key_kind, &FieldEntry::key),
                                   member(&FieldDef::type, &FieldEntry::type),
                                   member(&FieldDef::length, &FieldEntry::length),
                                   member(&FieldDef::dims, &FieldEntry::dims),
                                   member(&FieldDef::key_file, &FieldEntry::keyfile),
                                   member(&FieldDef::key_number, &FieldEntry::keyno),
                                   member(&FieldDef::offset, &FieldEntry::offset),
                                   member(&FieldDef::record, &FieldEntry::record),
                                   member(&FieldDef::flags, &FieldEntry::flags)};
constexpr std::tuple kSetMembers{member(&SetDef::order, &SetEntry::order),
                                 member(&SetDef::owner, &SetEntry::owner),
                                 member(&SetDef::owner_offset, &SetEntry::owner_ptr),
                                 member(&SetDef::first_member, &SetEntry::members),
                                 member(&SetDef::member_count, &SetEntry::member_count),
                                 member(&SetDef::flags, &SetEntry::flags)};
constexpr std::tuple kMemberMembers{member(&MemberDef::record, &MemberEntry::record),
                                    member(&MemberDef::member_offset, &MemberEntry::member_ptr),
                                    member(&MemberDef::first_sort, &MemberEntry::sort_fields),
                                    member(&MemberDef::sort_count, &MemberEntry::sort_count)};
constexpr std::tuple kKeyPartMembers{member(&KeyPartDef::key_field, &KeyEntry::key),
                                     member(&KeyPartDef::component, &KeyEntry::field),
                                     member(&KeyPartDef::offset, &KeyEntry::offset),
                                     member(&KeyPartDef::direction, &KeyEntry::sort)};

// Sizes the destination table after the source and copies every entry's members as the table of
// members lists them.
template <typename ToolTable, typename EngineTable, typename Members>
void bind_table(ToolTable& tool, EngineTable& engine, const Members& members) {
    if constexpr (std::is_const_v<ToolTable>)
        engine.resize(tool.size());
    else
        tool.resize(engine.size());
    for (size_t i = 0; i < tool.size(); ++i) {
        std::apply(
            [&](const auto&... m) { (copy_member(tool[i].*m.first, engine[i].*m.second), ...); },
            members);
    }
}

// What a file entry holds beyond its numbers: the name and the type, and, written, a closed file.
template <typename Tool>
void bind_file_name(Tool& t, FileEntry& e) {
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
}

// The whole dictionary, table by table, in the direction the constness of d gives.
template <typename ToolDictionary>
void bind_dictionary(ToolDictionary& d, DictionaryImage& image) {
    copy_member(d.page_size, image.page_size);
    bind_table(d.files, image.files, kFileMembers);
    for (size_t i = 0; i < d.files.size(); ++i) bind_file_name(d.files[i], image.files[i]);
    bind_table(d.records, image.records, kRecordMembers);
    bind_table(d.fields, image.fields, kFieldMembers);
    bind_table(d.sets, image.sets, kSetMembers);
    bind_table(d.members, image.members, kMemberMembers);
    copy_member(d.sorts, image.sorts);
    bind_table(d.key_parts, image.keys, kKeyPartMembers);
    copy_member(d.record_names, image.record_names);
    copy_member(d.field_names, image.field_names);
    copy_member(d.set_names, image.set_names);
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
