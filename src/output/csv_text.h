// Fields and records of the CSV device (RFC 4180): values separated by commas, every record
// ended by CR LF. A field is put in double quotes when it holds a comma, a double quote, a CR
// or an LF, or begins or ends with a blank (so that a spreadsheet keeps the blanks); a double
// quote inside a quoted field is doubled. Nothing else is changed: a reader gets back exactly
// the text that was written.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kCsvRecordEnd[] = "\r\n";

// Appends text to record as one field, quoted when it needs to be. The caller writes the
// commas between fields.
void csv_append_field(std::string& record, std::string_view text);
