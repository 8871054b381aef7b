// Parser of the schema language (docs/schema.md): turns schema text into a syntax tree that keeps
// the line and column of every name, so that the layout step can report errors in place.
#pragma once

#include <string>
#include <vector>

namespace orvandel_tool {

struct SourcePos {
    int line = 0;
    int column = 0;
};

struct Diagnostic {
    SourcePos pos;
    std::string message;
    bool warning = false;
};

struct Named {
    std::string name;
    SourcePos pos;
};

enum class BaseType { Char, Short, Int, Long, Float, Double, DbAddr, Group, Compound };

struct KeyPartAst {
    Named field;
    bool descending = false;
};

struct FieldAst {
    Named name;
    BaseType type = BaseType::Char;
    bool is_unsigned = false;
    std::vector<int> dims;
    bool key = false;
    bool unique = false;
    bool optional = false;
    int optional_number = 0;  // 0 = assign the next free number
    SourcePos optional_pos;
    std::vector<FieldAst> members;  // group members
    std::vector<KeyPartAst> parts;  // compound key parts
};

struct RecordAst {
    Named name;
    bool timestamped = false;
    std::vector<FieldAst> fields;
};

struct MemberAst {
    Named record;
    std::vector<Named> sort_fields;
    bool has_by = false;
};

struct SetAst {
    Named name;
    bool timestamped = false;
    Named owner;  // "system" for the system record
    bool has_owner = false;
    char order = 0;  // 0 = not given
    SourcePos order_pos;
    bool placed = false;  // "placement near owner;": a load stores members grouped by owner
    SourcePos placement_pos;
    std::vector<MemberAst> members;
};

struct FileAst {
    Named name;  // the file name as written (quoted string)
    bool key_file = false;
    bool is_static = false;
    // Data file: record names ("system" for the system record). Key file: record.field pairs.
    std::vector<Named> records;
    std::vector<Named> fields;
};

struct SchemaAst {
    Named database;
    bool has_database = false;
    int page_size = 0;
    SourcePos page_pos;
    std::vector<FileAst> files;
    std::vector<RecordAst> records;
    std::vector<SetAst> sets;
};

// Parses `text`. Returns false after the first syntax error, which is appended to `diags`.
[[nodiscard]] bool parse_schema(const std::string& text, SchemaAst& ast,
                                std::vector<Diagnostic>& diags);

}  // namespace orvandel_tool
