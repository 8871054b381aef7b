// The CSV form of one record type, shared by load and dump: the field columns (field_values.h)
// followed by one column per set the type is a member of, holding the owner's unique key value.
// A set column is named after the set; when a field column has that name it is "set:NAME"
// ("set:NAME" is accepted for every set column). Sets owned by the system record have no column:
// every record of their member types belongs to the system record.
#pragma once

#include <string>
#include <vector>

#include "orvandel/dictionary.h"
#include "orvandel/field_values.h"

namespace orvandel_tool {

struct SetColumn {
    std::string name;    // header text
    int set = 0;         // set index
    int member = 0;      // member-table index of this record type in the set
    int owner = 0;       // owner record type
    int owner_key = -1;  // field of the owner that names it
    Column key;          // text form of that key
};

struct RecordCsvLayout {
    int record = 0;
    std::vector<Column> fields;
    std::vector<SetColumn> sets;
    std::vector<int> system_members;  // member-table indexes of sets owned by the system record
};

// Builds the layout. False with `error` when a set's owner type has no unique key to be named by.
[[nodiscard]] bool record_csv_layout(const Dictionary& dict, int rec, RecordCsvLayout& layout,
                                     std::string& error);

// The record types in an order where every owner comes before its members (types that own each
// other keep their table order). The system record is left out.
std::vector<int> load_order(const Dictionary& dict, const std::vector<int>& records);

}  // namespace orvandel_tool
