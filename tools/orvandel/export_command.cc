// `orvandel export NAME --postgres DIR`: writes what it takes to move a database into
// PostgreSQL, straight from the stored bytes:
//
//   schema.sql   one table per record type: a column per stored field element (the CSV columns
//                of dump), the record's database address as column db_addr, a primary key from
//                the first unique key (else from db_addr), indexes for the other keys, and one
//                foreign-key column per set membership holding the owner's key (or address),
//                with its REFERENCES constraint, an index and a comment naming the set;
//   TYPE.csv     the records of each type in COPY's CSV form (header line; an unquoted empty
//                cell is NULL, texts are always quoted);
//   load.sql     the \copy commands in dependency order (owners first) in one transaction;
//   README       how to load it and how each set maps onto a foreign key and back.
//
// Names come from a dictionary that may have been written by anyone: every identifier is written
// double-quoted, every literal as an escape string, file names are made of letters, digits and
// underscores only, and no name is written into an SQL comment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "orvandel/commands.h"
#include "orvandel/csv_layout.h"
#include "orvandel/db_image.h"
#include "orvandel/field_values.h"
#include "orvandel/text.h"
#include "orvandel/tool_files.h"

namespace orvandel_tool {

namespace {

// Turns a database image into PostgreSQL scripts and CSV files in one directory. plan_tables first
// settles every table, column and foreign-key name; write_records, schema_sql, load_sql and readme
// then work from that one plan, which is why their names and column order agree. The record counts
// from write_records go on to the README. All output passes through one ExportFiles object, which
// keeps temporary names until run_export commits after the last file.
constexpr const char* kUsage = "orvandel export NAME --postgres DIR";

// ---- quoting ---------------------------------------------------------------------------------

// "name" with embedded double quotes doubled.
std::string sql_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// E'text': an escape string, whatever standard_conforming_strings says; backslashes and single
// quotes are escaped.
std::string sql_literal(const std::string& text) {
    // Both special characters are escaped by doubling: it's becomes E'it''s', and a single
    // backslash becomes two.
    std::string out = "E'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Text for the README and messages: control characters shown as '?'.
std::string printable(const std::string& name) {
    std::string out;
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names, would
    // compare as negative and turn into '?'.
    for (char c : name) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return out;
}

// A file name of letters, digits and underscores, lower case.
std::string file_stem(const std::string& name) {
    std::string out;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The character tests are defined only for unsigned char values, hence the cast.
        // "Order-Item" becomes "order_item"; two different names can end up with the same stem,
        // which plan_tables resolves through unique_name.
        out.push_back(std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_');
    }
    return out.empty() ? "record" : out;
}

// A name not yet in `taken` (compared without case, as PostgreSQL folds unquoted names and as a
// reader would): `base`, else base_2, base_3, ...
std::string unique_name(const std::string& base, std::set<std::string>& taken) {
    std::string name = base;
    // With "item" and "item_2" taken, base "item" yields "item_3". The set holds lower-case forms
    // while the result keeps the case of base. Each caller passes the set of one name space, and
    // the order of calls decides who keeps the plain name.
    for (int n = 2; taken.count(to_lower(name)) != 0; ++n) name = base + "_" + std::to_string(n);
    taken.insert(to_lower(name));
    return name;
}

// ---- dates -----------------------------------------------------------------------------------

// Fields the database's start-up statements (NAME.qif beside the dictionary) display as dates:
// statements FIELD name ... DISPLAY AS [LEFT|RIGHT|CENTER] DATE. Names are upper-cased; a
// qualified name (record.field) keeps its qualifier.
std::set<std::string> date_fields(const std::string& db_name) {
    // A start-up file that is missing or cannot be read is no error: the result is empty and the
    // fields are exported as plain numbers.
    std::set<std::string> out;
    std::string text, error;
    if (!read_whole_file(database_directory(db_name) + database_base_name(db_name) + ".qif", text,
                         error))
        return out;
    // Statements end at ';' outside quotes; quoted texts are left out of the words.
    std::vector<std::vector<std::string>> statements(1);
    std::string word;
    char quote = 0;
    // Adds the collected word, if there is one, to the statement being built. It runs at every
    // separator and opening quote, so repeated blanks add no empty words.
    auto end_word = [&] {
        if (!word.empty()) statements.back().push_back(to_upper(word));
        word.clear();
    };
    for (char c : text) {
        // Inside quotes only the same quote character ends the text, so a ';' or an apostrophe
        // within double quotes does not split the statement.
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'') {
            end_word();
            quote = c;
        } else if (std::isalnum(u) || c == '_' || c == '.') {
            word.push_back(c);
        } else {
            end_word();
            if (c == ';') statements.emplace_back();
        }
    }
    // The last word may end with the file and no separator after it, so it is added here.
    end_word();
    for (const auto& s : statements) {
        if (s.size() < 4 || (s[0] != "FIELD" && s[0] != "COLUMN")) continue;
        // Here i is the position of AS. For FIELD shipped DISPLAY AS RIGHT DATE the words are
        // numbered 0 to 5: i = 3 finds AS, j = 4 is RIGHT and is stepped over, and j = 5 is DATE,
        // so SHIPPED is recorded. A statement without DATE in that place adds nothing.
        for (size_t i = 2; i + 1 < s.size(); ++i) {
            if (s[i - 1] != "DISPLAY" || s[i] != "AS") continue;
            size_t j = i + 1;
            if (j < s.size() && (s[j] == "LEFT" || s[j] == "RIGHT" || s[j] == "CENTER")) ++j;
            if (j < s.size() && s[j] == "DATE") out.insert(s[1]);
        }
    }
    return out;
}

// Only a single integer can be a date; arrays and other types keep their ordinary column. An
// unqualified name such as SHIPPED applies to that field in every record type, while
// ORDERS.SHIPPED applies to the one type. Both sides are upper case, as date_fields stores them.
bool is_date_column(const std::set<std::string>& dates, const Dictionary& d, int rec,
                    const Column& c) {
    if (c.type != 's' && c.type != 'i' && c.type != 'l') return false;
    if (elements(d.fields[c.field]) != 1) return false;
    const std::string field = to_upper(d.field_names[c.field]);
    return dates.count(field) != 0 || dates.count(to_upper(d.record_names[rec]) + "." + field) != 0;
}

// yyyymmdd -> "yyyy-mm-dd"; false when the number names no day. A two-digit year is one of the
// 1900s, as the query tool shows it.
bool packed_date_text(int64_t v, std::string& out) {
    if (v <= 0) return false;
    // 19991231 splits into 1999, 12 and 31. 991231 gives year 99 and so 1999, and 101 gives year
    // 0, month 1 and day 1, so 1900-01-01.
    int64_t y = v / 10000;
    const int64_t m = v / 100 % 100, day = v % 100;
    if (y <= 99) y += 1900;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays; swapping the tests would read outside the
    // table. The year limit also keeps the text at four digits and the cast to int below in range.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || day < 1 || day > kDays[m - 1]) return false;
    // February 29 is accepted for 2000, which divides by 400, and refused for 1900, which divides
    // by 100 only.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2 && day == 29 && !leap) return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                  static_cast<int>(day));
    // Appends to the caller's text, and only once every check has passed, so append_cell can pass
    // its CSV line directly and a refused date leaves it unchanged.
    out += buf;
    return true;
}

int64_t integer_value(const Column& c, const uint8_t* in) {
    // The stored length picks the reader, and lengths other than 2 and 4 are read as 8 bytes. An
    // unsigned 8-byte value above the signed range comes out negative, which packed_date_text
    // refuses.
    if (c.length == 2) return c.is_unsigned ? int64_t{get_le16(in)} : int64_t{get_le16s(in)};
    if (c.length == 4) return c.is_unsigned ? int64_t{get_le32(in)} : int64_t{get_le32s(in)};
    return get_le64s(in);
}

// ---- the table plan ----------------------------------------------------------------------------

enum class Kind { kText, kInteger, kFloat, kDate, kAddress };

// One column of the target table. The name can differ from source.name, because plan_tables may
// add a number to keep it unique; error messages use source.name, the stored one.
struct ExportColumn {
    std::string name;  // column name in PostgreSQL
    std::string sql_type;
    Kind kind = Kind::kText;
    Column source;  // the stored element
};

// One membership of the table's record type in a set, stored as a column. The set, member and
// owner indexes are filled when the table is planned; sql_type, by_key and owner_key follow in the
// second pass of plan_tables, once the owner's primary key is known.
struct ForeignKey {
    std::string column;
    std::string sql_type;
    int set = 0;
    int member = 0;  // member-table index
    int owner = 0;   // owner record type
    bool by_key = false;
    Column owner_key;  // the owner's key element, when by_key
};

// The plan of one record type. The primary member names an entry of columns when primary_is_key is
// set; otherwise it equals address_column and primary_field stays -1, which matches no field when
// schema_sql looks for the remaining keys.
struct Table {
    int rec = 0;
    std::string name;  // table name
    std::string file;  // CSV file name
    std::vector<ExportColumn> columns;
    std::string address_column;  // the record's own database address
    std::vector<ForeignKey> keys;
    std::string primary;  // column of the primary key
    bool primary_is_key = false;
    int primary_field = -1;
};

std::string integer_type(const Column& c) {
    // PostgreSQL has no unsigned integer types, so an unsigned value counts as one byte longer and
    // moves up a size: 2 bytes count as 3 and become integer, 4 count as 5 and become bigint, 8
    // count as 9 and become numeric(20), enough for the 20 digits of the largest value. A signed
    // 8-byte value stays bigint.
    const int bytes = c.length + (c.is_unsigned ? 1 : 0);
    if (bytes <= 2) return "smallint";
    if (bytes <= 4) return "integer";
    if (bytes <= 8) return "bigint";
    return "numeric(20)";
}

ExportColumn plan_column(const Column& c, bool date) {
    ExportColumn out;
    out.source = c;
    out.name = c.name;
    switch (c.type) {
        case 'c':
            out.kind = Kind::kText;
            // A text of stored length 21 becomes varchar(20). Length 1 stays at 1, because
            // PostgreSQL accepts no varchar(0).
            out.sql_type = c.text
                               ? "varchar(" + std::to_string(c.length > 1 ? c.length - 1 : 1) + ")"
                               : "varchar(1)";
            break;
        case 'f':
            out.kind = Kind::kFloat;
            out.sql_type = "real";
            break;
        case 'F':
            out.kind = Kind::kFloat;
            out.sql_type = "double precision";
            break;
        case 'd':
            out.kind = Kind::kAddress;
            out.sql_type = "bigint";
            break;
        default:
            // The date flag matters only in this branch; is_date_column sets it for integer types
            // alone, so the cases above need not look at it.
            out.kind = date ? Kind::kDate : Kind::kInteger;
            out.sql_type = date ? "date" : integer_type(c);
            break;
    }
    return out;
}

bool plan_tables(const Dictionary& d, const std::set<std::string>& dates, std::vector<Table>& out,
                 std::string& error) {
    // Works in two passes. The first gives each record type its names, columns and primary key in
    // load order; the second completes the foreign keys. On false, out may hold part of the plan
    // and must not be used.
    std::vector<int> all;
    for (size_t r = 0; r < d.records.size(); ++r) all.push_back(static_cast<int>(r));
    std::set<std::string> table_names, file_names;
    std::map<int, size_t> by_rec;
    for (int rec : load_order(d, all)) {
        if (d.record_names[rec].find('\0') != std::string::npos) {
            error = "a record type name holds a NUL character";
            return false;
        }
        Table t;
        t.rec = rec;
        // Table and file names are kept in separate sets because file_stem merges names that
        // differ as identifiers: types "a-b" and "a_b" keep those table names, but the second file
        // becomes a_b_2.csv.
        t.name = unique_name(to_lower(d.record_names[rec]), table_names);
        t.file = unique_name(file_stem(d.record_names[rec]), file_names) + ".csv";
        std::set<std::string> column_names;
        for (const Column& c : record_columns(d, rec)) {
            if (c.name.find('\0') != std::string::npos) {
                error = "field name holds a NUL character";
                return false;
            }
            // Whether the column is a date is decided from the stored field, before unique_name
            // can change the column's name.
            ExportColumn col = plan_column(c, is_date_column(dates, d, rec, c));
            col.name = unique_name(col.name, column_names);
            t.columns.push_back(col);
        }
        // Names are claimed in a fixed order: fields, then the address, then sets. A field already
        // called db_addr keeps its name and the address column becomes db_addr_2, which is why
        // later code reads address_column and does not assume the text.
        t.address_column = unique_name("db_addr", column_names);
        for (int s = 0; s < static_cast<int>(d.sets.size()); ++s) {
            const SetEntry& set = d.sets[s];
            // Sets of the system record get no column; the README explains that every record of
            // their member types belongs to them.
            if (set.owner == d.system_record()) continue;
            // A set's members are a consecutive run of the member table. Each entry for this
            // record type gives a foreign key of its own, so a type that is a member of three sets
            // gets three columns.
            for (int m = set.members; m < set.members + set.member_count; ++m) {
                if (d.members[m].record != rec) continue;
                ForeignKey fk;
                fk.set = s;
                fk.member = m;
                fk.owner = set.owner;
                if (d.set_names[s].find('\0') != std::string::npos) {
                    error = "a set name holds a NUL character";
                    return false;
                }
                fk.column = unique_name(to_lower(d.set_names[s]), column_names);
                t.keys.push_back(fk);
            }
        }
        // Primary key: the first unique key that is a plain field and not optional.
        const int key = owner_name_key(d, rec);
        // A primary key column cannot be NULL, and a record may lack an optional key, so such a
        // key is passed over and the address serves instead.
        if (key >= 0 && optional_number(d.fields[key]) == 0) {
            for (const ExportColumn& c : t.columns)
                if (c.source.field == key) {
                    t.primary = c.name;
                    t.primary_is_key = true;
                    t.primary_field = key;
                }
        }
        // Covers both a type without a usable unique key and a key field for which no column was
        // planned.
        if (t.primary.empty()) t.primary = t.address_column;
        // An index is kept, not a pointer, because out may move its elements as it grows.
        by_rec[rec] = out.size();
        out.push_back(std::move(t));
    }
    // Foreign keys name the owner's primary key: its key column, or its address.
    for (Table& t : out)
        for (ForeignKey& fk : t.keys) {
            // The owner may stand later in the list, or be this same table, so its primary key can
            // be looked up only after the first pass has ended.
            const Table& owner = out[by_rec.at(fk.owner)];
            fk.by_key = owner.primary_is_key;
            if (fk.by_key) {
                for (const ExportColumn& c : owner.columns)
                    if (c.name == owner.primary) {
                        // The foreign-key column takes the type of the column it refers to, and
                        // owner_key tells write_records where to find the value inside the owner's
                        // record.
                        fk.sql_type = c.sql_type;
                        fk.owner_key = c.source;
                    }
            } else {
                fk.sql_type = "bigint";
            }
        }
    return true;
}

const Table& table_of(const std::vector<Table>& tables, int rec) {
    // A linear search by record type, used for the owner of a foreign key. With no match the first
    // table is returned, so the list must not be empty.
    for (const Table& t : tables)
        if (t.rec == rec) return t;
    return tables.front();
}

// ---- writing -----------------------------------------------------------------------------------

// The files of one export: each is written beside its final name (NAME.tmp) and synced; only
// when every one is complete are they renamed into place, so a failed export leaves DIR as it
// was (apart from files it removes again).
class ExportFiles {
  public:
    ExportFiles() = default;
    ExportFiles(const ExportFiles&) = delete;
    ExportFiles& operator=(const ExportFiles&) = delete;
    ~ExportFiles() {
        // Runs on every way out of run_export. Files that were finished but not renamed lose their
        // .tmp, and so does the one being written when an error struck. After a complete commit
        // both members are empty and nothing is removed.
        if (f_ != nullptr) std::fclose(f_);
        for (const std::string& p : done_) std::remove((p + ".tmp").c_str());
        if (!current_.empty()) std::remove((current_ + ".tmp").c_str());
    }
    bool open(const std::string& path, std::string& error) {
        // One file is open at a time. The path is recorded so that the destructor can remove a
        // half-written file, and cleared again when fopen fails, because then there is no file of
        // ours to remove.
        current_ = path;
        f_ = std::fopen((path + ".tmp").c_str(), "w");
        if (f_ == nullptr) {
            error = "cannot create " + path + ".tmp: " + std::strerror(errno);
            current_.clear();
        }
        return f_ != nullptr;
    }
    bool write(const std::string& s, std::string& error) {
        if (std::fwrite(s.data(), 1, s.size(), f_) == s.size()) return true;
        error = "cannot write " + current_ + ".tmp: " + std::strerror(errno);
        return false;
    }
    bool close(std::string& error) {
        // The order counts: fflush hands the buffered bytes to the system, and fsync then forces
        // them to disk. Syncing first would miss whatever was still in the buffer.
        const bool ok = std::fflush(f_) == 0 && ::fsync(fileno(f_)) == 0;
        // Closes even after a failed flush or sync, and f_ is cleared so that the destructor does
        // not close the stream again. On an error current_ stays set, which lets the destructor
        // remove the .tmp file.
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        if (!ok || !closed) {
            error = "cannot write " + current_ + ".tmp: " + std::strerror(errno);
            return false;
        }
        // Only a file that was flushed, synced and closed without error enters the list that
        // commit renames.
        done_.push_back(current_);
        current_.clear();
        return true;
    }
    bool write_file(const std::string& path, const std::string& text, std::string& error) {
        // Stops at the first failing step; a stream left open by a failed write is closed by the
        // destructor.
        return open(path, error) && write(text, error) && close(error);
    }
    // Renames every file into place.
    bool commit(std::string& error) {
        // Renames in the order the files were finished, so the CSV files come before the scripts
        // and the README. An existing file of the same name is replaced.
        for (const std::string& p : done_)
            if (std::rename((p + ".tmp").c_str(), p.c_str()) != 0) {
                error = "cannot rename " + p + ".tmp: " + std::strerror(errno);
                return false;
            }
        // With the list empty, the destructor has nothing left to remove.
        done_.clear();
        return true;
    }

  private:
    std::FILE* f_ = nullptr;
    std::string current_;
    std::vector<std::string> done_;
};

void append_csv_text(std::string& line, const std::string& value) {
    // The quotes are written even around an empty value: COPY reads "" as an empty text but a bare
    // empty cell as NULL. A quote inside the value is doubled, so a"b becomes "a""b".
    line.push_back('"');
    for (char c : value) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

bool optional_bit_set(const Dictionary& d, int rec, const FieldEntry& f, const uint8_t* slot) {
    // Number 0 means the field is not optional. Otherwise number n is bit n - 1 of a bitmap that
    // counts from the high bit of each byte. In a timestamped record the bitmap starts at 10 + 8 =
    // 18, so number 12 is in byte 19 and is moved down by 4.
    const int n = optional_number(f);
    if (n == 0) return true;
    const int bitmap =
        kRecordHeaderSize + ((d.records[rec].flags & kRecordTimestamped) ? kTimestampSize : 0);
    return (slot[bitmap + (n - 1) / 8] >> (7 - (n - 1) % 8)) & 1;
}

// Appends one cell; false with `error` for a value PostgreSQL's column cannot take.
bool append_cell(const Dictionary& d, const Table& t, const ExportColumn& c, const uint8_t* slot,
                 uint64_t own, std::string& line, std::string& error) {
    // The caller has already written the comma and checked the optional bit. Numbers and dates go
    // directly into the line without quotes; text is formatted on its own first, so that
    // append_csv_text can quote it.
    const uint8_t* in = slot + c.source.offset;
    std::string value;
    switch (c.kind) {
        case Kind::kText:
            format_value(c.source, in, value);
            append_csv_text(line, value);
            return true;
        case Kind::kDate: {
            const int64_t v = integer_value(c.source, in);
            if (v == 0) return true;  // no date: NULL
            // A value that is no date fails the whole export, since a date column could not take
            // the number and writing NULL would lose it silently. The message gives the record's
            // address and the stored number.
            if (!packed_date_text(v, line)) {
                error = d.record_names[t.rec] + " at " + address_text(own) + ": field " +
                        c.source.name + " holds " + std::to_string(v) +
                        ", which is no date of the form yyyymmdd";
                return false;
            }
            return true;
        }
        case Kind::kAddress: {
            const uint64_t a = get_le64(in);
            // Address 0 refers to nothing and leaves the cell empty, so it loads as NULL.
            if (a != 0) line += std::to_string(a);
            return true;
        }
        default:
            format_value(c.source, in, line);
            return true;
    }
}

bool write_records(const DatabaseImage& db, const Table& t, const std::string& path, ExportFiles& f,
                   int64_t* count, std::string& error) {
    const Dictionary& d = db.dict;
    if (!f.open(path, error)) return false;
    std::string line;
    bool first = true;
    // Writes the comma before each cell except the first of a line; first has to be set again
    // whenever a new line begins.
    auto sep = [&] {
        if (!first) line.push_back(',');
        first = false;
    };
    // Cells come in the order of columns, address, foreign keys. load_sql lists its columns in the
    // same order, and the two must change together.
    for (const ExportColumn& c : t.columns) {
        sep();
        append_csv_text(line, c.name);
    }
    sep();
    append_csv_text(line, t.address_column);
    for (const ForeignKey& fk : t.keys) {
        sep();
        append_csv_text(line, fk.column);
    }
    line.push_back('\n');
    if (!f.write(line, error)) return false;
    const int file = d.records[t.rec].file;
    const int64_t next = db.next_number(file);
    *count = 0;
    // Slot numbers begin at 1 and next lies one past the last. A missing slot means the file is
    // shorter than its own count says, and the export stops there.
    for (int64_t s = 1; s < next; ++s) {
        const uint8_t* slot = db.slot(file, s);
        if (slot == nullptr) {
            error = "file " + db.paths[file] + " ends before slot " + std::to_string(s) +
                    " (run orvandel check)";
            return false;
        }
        // The id is compared without bit 0x4000, as in the dump command. Slots whose id is not
        // this record type are skipped and not counted.
        const int16_t id = static_cast<int16_t>(get_le16(slot) & ~0x4000u);
        if (id != t.rec) continue;
        const uint64_t own = make_address(file, s);
        line.clear();
        first = true;
        for (const ExportColumn& c : t.columns) {
            sep();
            // An absent optional field leaves the cell empty after its comma, which COPY reads as
            // NULL.
            if (!optional_bit_set(d, t.rec, d.fields[c.source.field], slot)) continue;
            if (!append_cell(d, t, c, slot, own, line, error)) return false;
        }
        sep();
        // The address is written in decimal, file number * 2^56 + slot as the schema's comment
        // puts it: slot 5 of file 2 is 144115188075855877.
        line += std::to_string(own);
        for (const ForeignKey& fk : t.keys) {
            sep();
            const uint64_t owner = get_le64(slot + d.members[fk.member].member_ptr);
            // A member not connected to the set has owner 0 and gets NULL, which the foreign key
            // allows.
            if (owner == 0) continue;
            // An owner without a usable key is referred to by address, so its record need not be
            // read. Whether that address exists in the owner's table is checked by PostgreSQL when
            // the load commits.
            if (!fk.by_key) {
                line += std::to_string(owner);
                continue;
            }
            const uint8_t* o = db.record(owner);
            // The key's offset holds only for a record of the owner type, so the pointer and the
            // type id are checked before anything is read through it.
            if (o == nullptr || static_cast<int16_t>(get_le16(o) & ~0x4000u) != fk.owner) {
                error = d.record_names[t.rec] + " at " + address_text(own) + ": owner in set " +
                        d.set_names[fk.set] + " is not a record of type " +
                        d.record_names[fk.owner] + " (run orvandel check)";
                return false;
            }
            std::string value;
            format_value(fk.owner_key, o + fk.owner_key.offset, value);
            // Text keys are quoted so that an empty key stays an empty text and does not turn into
            // NULL; other types are written bare.
            if (fk.owner_key.type == 'c')
                append_csv_text(line, value);
            else
                line += value;
        }
        line.push_back('\n');
        if (!f.write(line, error)) return false;
        // Counts the lines written, without the header; the README shows this number as the
        // table's rows.
        ++*count;
    }
    return f.close(error);
}

// Columns of a key field: the field's own column, or a compound key's components.
std::vector<std::string> key_columns(const Dictionary& d, const Table& t, int field) {
    std::vector<int> parts;
    const FieldEntry& f = d.fields[field];
    if (f.type == 'k') {
        // Components are taken in key-table order, which becomes the column order of the index.
        for (const KeyEntry& k : d.key_parts)
            if (k.key == field) parts.push_back(k.field);
    } else {
        parts.push_back(field);
    }
    std::vector<std::string> out;
    for (int p : parts) {
        bool found = false;
        // The search goes on after a match, because an array field has one column per element and
        // all of them belong to the key.
        for (const ExportColumn& c : t.columns)
            if (c.source.field == p) {
                out.push_back(c.name);
                found = true;
            }
        // If one component has no column the whole key is dropped; schema_sql sees the empty list
        // and creates no index, where a shorter one could wrongly demand uniqueness.
        if (!found) return {};
    }
    return out;
}

std::string column_list(const std::vector<std::string>& cols) {
    std::string out;
    for (const std::string& c : cols) {
        if (!out.empty()) out += ", ";
        out += sql_identifier(c);
    }
    return out;
}

std::string schema_sql(const Dictionary& d, const std::vector<Table>& tables,
                       const std::string& db_name) {
    // Builds the script in three passes: all tables, then the indexes for keys, then the foreign
    // keys. A foreign key can refer to a table planned later or to its own, so every table has to
    // exist before the first ALTER TABLE. Everything stands between BEGIN and COMMIT, and
    // ON_ERROR_STOP makes psql stop at the first error.
    std::string s =
        "-- Tables of an Orvandel database, written by orvandel export.\n"
        "-- Load with: psql -f schema.sql -f load.sql (in this folder).\n"
        "\\set ON_ERROR_STOP on\nBEGIN;\n\n";
    // Tables and indexes share one name space.
    std::set<std::string> relations;
    // All table names are entered before any index is named, so an index of an early table cannot
    // take the name of a later table.
    for (const Table& t : tables) relations.insert(to_lower(t.name));
    for (const Table& t : tables) {
        s += "CREATE TABLE " + sql_identifier(t.name) + " (\n";
        for (const ExportColumn& c : t.columns)
            s += "    " + sql_identifier(c.name) + " " + c.sql_type + ",\n";
        s += "    " + sql_identifier(t.address_column) + " bigint NOT NULL";
        // UNIQUE is added only when a key field is the primary key; otherwise the address is the
        // primary key itself and unique already.
        if (t.primary_is_key) s += " UNIQUE";
        s += ",\n";
        // These columns carry no NOT NULL, because a member need not be connected to an owner.
        for (const ForeignKey& fk : t.keys)
            s += "    " + sql_identifier(fk.column) + " " + fk.sql_type + ",\n";
        s += "    PRIMARY KEY (" + sql_identifier(t.primary) + ")\n);\n";
        s += "COMMENT ON TABLE " + sql_identifier(t.name) + " IS " +
             sql_literal("record type " + d.record_names[t.rec] + " of database " + db_name) +
             ";\n";
        s += "COMMENT ON COLUMN " + sql_identifier(t.name) + "." +
             sql_identifier(t.address_column) + " IS " +
             sql_literal("database address of the record: file number * 2^56 + slot") + ";\n\n";
    }
    // Keys other than the primary key.
    for (const Table& t : tables) {
        const RecordEntry& r = d.records[t.rec];
        int n = 0;
        // The system record has a field count of -1, so this loop does not run for it.
        for (int i = 0; i < r.fields; ++i) {
            const int fi = r.first_field + i;
            const FieldEntry& f = d.fields[fi];
            if (!is_key(f) || fi == t.primary_field) continue;
            const std::vector<std::string> cols = key_columns(d, t, fi);
            if (cols.empty()) continue;
            // A record without its optional key has NULL there, which a unique index allows.
            const bool unique = is_unique(f);
            // The number rises only when an index is really written, so skipped keys leave no
            // gaps: customer_key_1, customer_key_2.
            const std::string index =
                unique_name(t.name + "_key_" + std::to_string(++n), relations);
            s += std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                 sql_identifier(index) + " ON " + sql_identifier(t.name) + " (" +
                 column_list(cols) + ");\n";
            s += "COMMENT ON INDEX " + sql_identifier(index) + " IS " +
                 sql_literal("key " + d.field_names[fi]) + ";\n";
        }
    }
    s += "\n";
    // One foreign key per set membership; deferred to the commit, so that record types that
    // own each other load in one transaction.
    for (const Table& t : tables) {
        int n = 0;
        for (const ForeignKey& fk : t.keys) {
            const Table& owner = table_of(tables, fk.owner);
            // PostgreSQL wants constraint names unique only within one table, so the running
            // number is enough here. The index made from this name shares the name space of tables
            // and goes through unique_name.
            const std::string constraint = t.name + "_set_" + std::to_string(++n);
            s += "ALTER TABLE " + sql_identifier(t.name) + " ADD CONSTRAINT " +
                 sql_identifier(constraint) + " FOREIGN KEY (" + sql_identifier(fk.column) +
                 ") REFERENCES " + sql_identifier(owner.name) + " (" +
                 sql_identifier(owner.primary) + ") DEFERRABLE INITIALLY DEFERRED;\n";
            // PostgreSQL does not index the referring column of a foreign key by itself; this
            // index serves the join from an owner to its members.
            s += "CREATE INDEX " + sql_identifier(unique_name(constraint + "_owner", relations)) +
                 " ON " + sql_identifier(t.name) + " (" + sql_identifier(fk.column) + ");\n";
            s += "COMMENT ON COLUMN " + sql_identifier(t.name) + "." + sql_identifier(fk.column) +
                 " IS " +
                 sql_literal("set " + d.set_names[fk.set] + ": owner " + d.record_names[fk.owner] +
                             " (" + owner.primary + "), member " + d.record_names[t.rec]) +
                 ";\n";
        }
    }
    s += "\nCOMMIT;\n";
    return s;
}

std::string load_sql(const std::vector<Table>& tables) {
    std::string s =
        "-- Loads the CSV files of this folder, owners before members, as one "
        "transaction.\n-- Run from this folder: psql -f load.sql\n"
        "\\set ON_ERROR_STOP on\nBEGIN;\n";
    for (const Table& t : tables) {
        // The list must follow the cell order of write_records. HEADER true makes COPY skip the
        // first line, so this list, not the names in the file, decides which column a cell goes
        // to.
        std::vector<std::string> cols;
        for (const ExportColumn& c : t.columns) cols.push_back(c.name);
        cols.push_back(t.address_column);
        for (const ForeignKey& fk : t.keys) cols.push_back(fk.column);
        // The file name is letters, digits, '_' and ".csv": nothing in it needs quoting.
        s += "\\copy " + sql_identifier(t.name) + " (" + column_list(cols) + ") FROM '" + t.file +
             "' WITH (FORMAT csv, HEADER true, ENCODING 'UTF8')\n";
    }
    s += "COMMIT;\n";
    return s;
}

std::string readme(const Dictionary& d, const std::vector<Table>& tables,
                   const std::string& db_name, const std::map<int, int64_t>& counts) {
    std::string s = "Database " + printable(db_name) +
                    " exported for PostgreSQL by orvandel export.\n\n"
                    "Loading\n-------\n\n"
                    "From this folder, into the database psql connects to:\n\n"
                    "    psql -f schema.sql -f load.sql\n\n"
                    "schema.sql creates the tables, keys and foreign keys; load.sql copies the CSV "
                    "files in\n(client-side \\copy, owners before members) in one transaction, so "
                    "a failure loads\nnothing. Texts are read as UTF-8.\n\n"
                    "Tables\n------\n\n";
    for (const Table& t : tables) {
        // counts must hold an entry for every planned table, because at() throws otherwise;
        // run_export fills one per table before it calls this.
        s += "  " + printable(t.name) + "  (" + t.file + ", " + std::to_string(counts.at(t.rec)) +
             " rows)  primary key " + printable(t.primary) + "\n";
    }
    s += "\nEvery table has the column db_addr (or the name shown there): the record's database\n"
         "address, file number * 2^56 + slot, unique. Database-address fields hold such numbers.\n"
         "Fields the start-up statements display as dates are date columns (stored yyyymmdd; 0 "
         "is NULL).\n\n"
         "Sets\n----\n\n"
         "Each set becomes a foreign-key column in the member's table that holds the owner's\n"
         "primary key; a member not connected to the set holds NULL. Owner to members is a JOIN\n"
         "on that column, member to owner the same JOIN read the other way:\n\n";
    bool any = false;
    for (const Table& t : tables)
        for (const ForeignKey& fk : t.keys) {
            any = true;
            const Table& owner = table_of(tables, fk.owner);
            s += "  set " + printable(d.set_names[fk.set]) + ": owner " + printable(owner.name) +
                 ", member " + printable(t.name) + ", column " + printable(t.name) + "." +
                 printable(fk.column) + " -> " + printable(owner.name) + "." +
                 printable(owner.primary) + "\n";
            // The sample queries use the same quoted names as schema.sql, since an unquoted name
            // would be folded to lower case and might not match.
            s += "    owner -> members:  SELECT ... FROM " + sql_identifier(owner.name) +
                 " o JOIN " + sql_identifier(t.name) + " m ON m." + sql_identifier(fk.column) +
                 " = o." + sql_identifier(owner.primary) + " WHERE o.... ;\n";
            s += "    member -> owner:   SELECT ... FROM " + sql_identifier(t.name) + " m JOIN " +
                 sql_identifier(owner.name) + " o ON o." + sql_identifier(owner.primary) + " = m." +
                 sql_identifier(fk.column) + " WHERE m.... ;\n";
            s += "    (a LEFT JOIN keeps owners without members, as the set's path view does)\n";
        }
    if (!any) s += "  (no sets other than those of the system record)\n";
    s += "\nSets owned by the system record need no column: every record of their member types\n"
         "belongs to them. The order of members within a set is not kept; ask for it with ORDER "
         "BY.\n";
    return s;
}

}  // namespace

int run_export(const Args& args) {
    std::string name, dir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--postgres") {
            if (i + 1 >= args.size()) return usage_error("--postgres needs a directory", kUsage);
            dir = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option " + args[i], kUsage);
        } else if (name.empty()) {
            name = args[i];
        } else {
            return usage_error("too many arguments", kUsage);
        }
    }
    if (name.empty()) return usage_error("no database given", kUsage);
    if (dir.empty()) return usage_error("give the target: --postgres DIR", kUsage);
    DatabaseImage db;
    std::string error;
    if (!db.open(name, error)) return fail(error);
    const Dictionary& d = db.dict;

    std::vector<Table> tables;
    // Planning comes before the directory is made, so names that cannot be exported leave nothing
    // on disk.
    if (!plan_tables(d, date_fields(name), tables, error)) return fail(error);
    // An existing path is accepted for the moment; the stat below tells a directory from a file of
    // that name.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return fail("cannot create " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(dir + " is not a directory");

    // Declared before the first file is written, so each early return from here on runs its
    // destructor and clears the .tmp files.
    ExportFiles files;
    std::map<int, int64_t> counts;
    for (const Table& t : tables) {
        int64_t n = 0;
        if (!write_records(db, t, dir + "/" + t.file, files, &n, error)) return fail(error);
        counts[t.rec] = n;
    }
    // The scripts and the README show the base name only, not the directory the user typed.
    const std::string base = database_base_name(name);
    // The README needs the counts gathered above, and commit comes last in the chain, so one
    // failed write means that no file is renamed.
    if (!files.write_file(dir + "/schema.sql", schema_sql(d, tables, base), error) ||
        !files.write_file(dir + "/load.sql", load_sql(tables), error) ||
        !files.write_file(dir + "/README", readme(d, tables, base, counts), error) ||
        !files.commit(error))
        return fail(error);
    return kExitOk;
}

}  // namespace orvandel_tool
