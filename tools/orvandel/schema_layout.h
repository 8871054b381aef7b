// Layout of a parsed schema into dictionary tables: record types in declaration order (the system
// record first when some set is owned by it), fields with their offsets, key numbers, compound-key
// parts, set and member pointers, slot sizes and slots per page of every file.
//
// Record slot layout this step produces (offsets from the slot start):
//
//   0   2   record id                      |
//   2   8   own database address           |  header
//  10   8   creation + update timestamps   (timestamped record types only)
//   .   n   optional-key bitmap            (ceil(highest optional key number / 8) bytes)
//   .       fields in declaration order, packed (data offset = first field)
//   .       set pointers of the sets the type owns, in set order (24 bytes, 28 if timestamped)
//   .       member pointers of the sets the type belongs to, in set order (24 bytes)
//
// A compound key occupies no bytes of the record; its field entry points at its key parts.
// Data file slot size = longest record of the file rounded up to even; slots per page =
// (page size - 4) / slot size. Key file slot size = longest key rounded up to even + 18; slots per
// page = (page size - 14) / slot size, at least 3.
#pragma once

#include <string>
#include <vector>

#include "orvandel/dictionary.h"
#include "orvandel/schema_parser.h"

namespace orvandel_tool {

inline constexpr int kDefaultPageSize = 1024;
inline constexpr int kMinPageSize = 128;
inline constexpr int kMaxPageSize = 16384;

struct CompiledSchema {
    std::string database;  // name as written; the dictionary file is database + ".dbd"
    Dictionary dict;
};

// Lays out `ast`. Returns false when any error was found; every error and warning is appended to
// `diags` in source order.
[[nodiscard]] bool layout_schema(const SchemaAst& ast, CompiledSchema& out,
                                 std::vector<Diagnostic>& diags);

// Parses and lays out schema text.
[[nodiscard]] bool compile_schema_text(const std::string& text, CompiledSchema& out,
                                       std::vector<Diagnostic>& diags);

// True when `word` is a keyword of the query language (such a name cannot be used in queries).
bool is_query_keyword(const std::string& word);

}  // namespace orvandel_tool
