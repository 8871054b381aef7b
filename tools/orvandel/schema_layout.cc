// Layout of a parsed schema into dictionary tables; see schema_layout.h.
#include "orvandel/schema_layout.h"

#include <algorithm>
#include <map>
#include <set>

#include "orvandel/text.h"

namespace orvandel_tool {

namespace {

// Turns a parsed schema into the tables of a dictionary, which refer to each other by index.
// Layout::run() takes its steps in a fixed order because each builds on the tables before it:
// records with their fields and keys, then sets, which lengthen the records by pointers, then the
// assignment to files, and last the slots per page, which need the final lengths. From records()
// on, a step runs only while no error has been found. Many table values are 16 bits wide, hence
// the tests against kInt16Max before values are narrowed.
constexpr long long kInt16Max = 32767;

// Words of the query language; a name spelt like one of them cannot be written in a query.
const char* const kQueryKeywords[] = {
    "ALL", "AND", "ARE", "AS", "ASC", "ASCENDING", "ASCII", "BETWEEN", "BREAK", "BY", "CALCULATE",
    "CENTER", "CHAR", "COLUMN", "CONTAINS", "CREATE", "CURRENCY", "DATE", "DB_ADDR", "DECIMAL",
    "DEFINE", "DESC", "DESCENDING", "DESCRIBE", "DIF", "DISPLAY", "DISTINCT", "DOUBLE", "ECHO",
    "END", "EQ", "FIELD", "FILE", "FIXED", "FLOAT", "FOREIGN", "FROM", "GE", "GROUP", "GT",
    "HAVING", "HELP", "IF", "IN", "INSTANCE", "INT", "INTO", "IS", "KEY", "LE", "LEFT", "LENGTH",
    "LIKE", "LINK", "LOCKCOUNT", "LONG", "LT", "MACRO", "MEMBER", "MONEY", "NE", "NOT", "NULL",
    "NUMERIC", "OCCURRENCE", "OF", "OFF", "ON", "OR", "ORDER", "OUTPUT", "OWNER", "PAGE", "PATH",
    "PRINTER", "PROMPT", "RELATION", "REPORT", "RIGHT", "RUN", "SELECT", "SEPARATOR", "SET",
    "SHORT", "SHOW", "SKIP", "SORTED", "SUBSTR", "SYSDATE", "TERMINAL", "THROUGH", "THRU", "TIME",
    "TITLE", "TO", "TODAY", "TRANSLATE", "UNIQUE", "USING", "VALUES", "VIEW", "WHERE", "WIDTH",
    "XOR",
    // function names
    "AVG", "COUNT", "DAY", "LOWER", "MAX", "MIN", "MONTH", "STRLEN", "SUM", "TRIM", "UPPER",
    "WEEKDAY", "YEAR"};

// Bytes of one array element. Group and Compound fall to the default 0 because add_field() does
// not ask for them: a struct's length comes from its members, a compound key's from its parts. A
// Long takes 4 bytes here, whatever the size of long on the machine that runs the tool.
int element_size(BaseType t) {
    switch (t) {
        case BaseType::Char:
            return 1;
        case BaseType::Short:
            return 2;
        case BaseType::Int:
            return 4;
        case BaseType::Long:
            return 4;
        case BaseType::Float:
            return 4;
        case BaseType::Double:
            return 8;
        case BaseType::DbAddr:
            return 8;
        default:
            return 0;
    }
}

// Case matters in these codes: 'f' is Float and 'F' is Double. records() and sets() test for 'k'
// to recognise a compound key, so that letter must stay in step with them. The return after the
// switch is reached only by a value outside the listed cases.
char type_code(BaseType t) {
    switch (t) {
        case BaseType::Char:
            return 'c';
        case BaseType::Short:
            return 's';
        case BaseType::Int:
            return 'i';
        case BaseType::Long:
            return 'l';
        case BaseType::Float:
            return 'f';
        case BaseType::Double:
            return 'F';
        case BaseType::DbAddr:
            return 'd';
        case BaseType::Group:
            return 'g';
        case BaseType::Compound:
            return 'k';
    }
    return 'c';
}

// An empty list gives 1, so a plain field counts as one element. add_field() refuses dimensions
// above 32767 before it calls this, so three of them give at most about 3.5e13, which still fits a
// long long when multiplied by 8 bytes.
long long product(const std::vector<int>& dims) {
    long long n = 1;
    for (int d : dims) n *= d;  // each dimension is at most 1e9 and there are at most three
    return n;
}

// Adds the lowest bit: 37 becomes 38, and 38 stays 38.
int round_even(int n) {
    return n + (n & 1);
}

// Good for one run: run() resets the output but not errors_ or the lookup vectors. It keeps
// references to the AST, the output and the diagnostics, so all three must outlive it.
// record_spell_ and record_pos_ run parallel to dict_.records, field_spell_ and field_pos_ to
// dict_.fields, and set_pos_ to dict_.sets; an entry added to one without the other would make
// messages name the wrong item.
class Layout {
  public:
    Layout(const SchemaAst& ast, CompiledSchema& out, std::vector<Diagnostic>& diags)
        : ast_(ast), out_(out), dict_(out.dict), diags_(diags) {}

    bool run() {
        // Assigns into the existing object, so dict_, a reference to its dict member, stays valid.
        out_ = CompiledSchema{};
        database();
        // Runs even when database() has found an error, so that one compile reports the errors of
        // both.
        names();
        if (errors_ == 0) records();
        if (errors_ == 0) sets();
        if (errors_ == 0) files();
        if (errors_ == 0) geometry();
        // The steps report in their own order, so the messages are put back into the order of the
        // source text. Only those from first_diag_ on are sorted; what the caller already had in
        // the list stays in front. The stable sort keeps messages for the same position in the
        // order they were found.
        std::stable_sort(diags_.begin() + first_diag_, diags_.end(),
                         [](const Diagnostic& a, const Diagnostic& b) {
                             return a.pos.line != b.pos.line ? a.pos.line < b.pos.line
                                                             : a.pos.column < b.pos.column;
                         });
        return errors_ == 0;
    }

  private:
    void error(const SourcePos& pos, const std::string& msg) {
        diags_.push_back({pos, msg, false});
        ++errors_;
    }
    // Leaves errors_ alone, so a schema that draws only warnings still compiles.
    void warning(const SourcePos& pos, const std::string& msg) {
        diags_.push_back({pos, msg, true});
    }

    // False means the name is too long, and the callers then skip the item. A word of the query
    // language draws a warning only, and the name is kept. The name is put in upper case for that
    // test because the keyword table is in upper case and compared exactly.
    bool check_name(const Named& n, const char* what) {
        if (n.name.size() > static_cast<size_t>(kMaxNameLength)) {
            error(n.pos, std::string(what) + " name '" + n.name + "' is longer than 32 characters");
            return false;
        }
        if (is_query_keyword(to_upper(n.name)))
            warning(n.pos, std::string(what) + " name '" + n.name +
                               "' is a word of the query language and cannot be used in queries");
        return true;
    }

    void database() {
        const Named& db = ast_.database;
        out_.database = db.name;
        if (db.name.size() > static_cast<size_t>(kMaxDatabaseNameLength))
            error(db.pos, "database name '" + db.name + "' is longer than 11 characters");
        int ps = ast_.page_size == 0 ? kDefaultPageSize : ast_.page_size;
        // A power of two has a single bit set, so ps & (ps - 1) is 0 for it: 1024 & 1023 is 0,
        // while 1536 & 1535 is 1024 and the size is refused. A page size of 0 means that the
        // schema gave none; the default then applies without being tested.
        if (ast_.page_size != 0 && (ps < kMinPageSize || ps > kMaxPageSize || (ps & (ps - 1)) != 0))
            error(ast_.page_pos, "page size " + std::to_string(ps) +
                                     " is not a power of two from " + std::to_string(kMinPageSize) +
                                     " to " + std::to_string(kMaxPageSize));
        // An oversized value has been reported just above; it is capped here before it is narrowed
        // to 16 bits.
        dict_.page_size = static_cast<int16_t>(std::min(ps, kMaxPageSize));
    }

    // Record and set names share one name space: each becomes a view of the query language.
    void names() {
        // Keys are in upper case, so Customer and CUSTOMER collide, and one map serves both kinds,
        // so a set cannot take the name of a record. A refused name is not entered, so a later
        // message still points to the line of the first use.
        std::map<std::string, SourcePos> seen;
        auto add = [&](const Named& n, const char* what) {
            if (!check_name(n, what)) return;
            std::string key = to_upper(n.name);
            // records() enters the system record under this name in record_by_name_; a declared
            // record with the same name would replace that entry.
            if (key == "SYSTEM") {
                error(n.pos,
                      std::string(what) + " name 'system' is reserved for the system record");
                return;
            }
            auto it = seen.find(key);
            if (it != seen.end()) {
                error(n.pos, "name '" + n.name + "' is already used (line " +
                                 std::to_string(it->second.line) + ")");
                return;
            }
            seen[key] = n.pos;
        };
        for (const RecordAst& r : ast_.records) add(r.name, "record");
        for (const SetAst& s : ast_.sets) add(s.name, "set");
    }

    // The system record gets a table entry only when the schema mentions it, as the owner of a set
    // or in the record list of a data file. Key files are passed over, since the system record has
    // no fields and therefore no keys.
    bool needs_system() const {
        for (const SetAst& s : ast_.sets)
            if (equal_ignoring_case(s.owner.name, "system")) return true;
        for (const FileAst& f : ast_.files)
            if (!f.key_file)
                for (const Named& r : f.records)
                    if (equal_ignoring_case(r.name, "system")) return true;
        return false;
    }

    // Gives -1 for an unknown name. records() fills the map, so the answer means something only
    // after it has run. The system record, when there is one, is found as well; a caller that
    // cannot accept it must test for fields == -1.
    int record_index(const std::string& name) const {
        auto it = record_by_name_.find(to_upper(name));
        return it == record_by_name_.end() ? -1 : it->second;
    }

    // The four vectors share the field index, so every field has to enter through here to keep
    // names and positions in step with the table.
    void push_field(const FieldEntry& d, const Named& name) {
        dict_.fields.push_back(d);
        dict_.field_names.push_back(to_upper(name.name));
        field_spell_.push_back(name.name);
        field_pos_.push_back(name.pos);
    }

    // Adds one field entry (and, for a struct, its members); returns false on an error.
    void add_field(const FieldAst& f, int rec, int& offset, bool member,
                   std::set<std::string>& seen) {
        if (!check_name(f.name, "field")) return;
        std::string key = to_upper(f.name.name);
        // The set covers the whole record, including the members of its structs: a member cannot
        // repeat the name of a field outside its struct either.
        if (!seen.insert(key).second) {
            error(f.name.pos,
                  "field '" + f.name.name + "' is already defined in record " + record_spell_[rec]);
            return;
        }
        FieldEntry d{};
        d.type = type_code(f.type);
        d.record = static_cast<int16_t>(rec);
        d.key = f.key ? (f.unique ? 'u' : 'd') : 'n';
        if (f.is_unsigned) d.flags |= kFieldUnsigned;
        if (member) d.flags |= kFieldGroupMember;
        if (f.optional)
            d.flags = static_cast<uint16_t>(d.flags | (f.optional_number << kOptionalKeyShift));
        // Clamped so that the cast cannot wrap; a dimension that needed the clamp is refused by
        // the loop that follows.
        for (size_t i = 0; i < f.dims.size(); ++i)
            d.dims[i] = static_cast<int16_t>(std::min<long long>(f.dims[i], kInt16Max));
        for (int dim : f.dims)
            if (dim > kInt16Max) {
                error(f.name.pos, "dimension " + std::to_string(dim) + " of field '" + f.name.name +
                                      "' is too large");
                return;
            }
        if (f.type == BaseType::Compound) {
            // A compound key takes no room in the record: the function returns without moving the
            // caller's offset. records() later fills in offset, which for this type is the index
            // of the first key part and not a byte position, and length, the sum of the lengths of
            // the parts.
            d.offset = 0;  // set when the key parts are laid out
            d.length = 0;
            push_field(d, f.name);
            return;
        }
        long long length;
        if (f.type == BaseType::Group) {
            if (f.members.empty()) {
                error(f.name.pos, "struct '" + f.name.name + "' has no members");
                return;
            }
            // An index and not a reference, because pushing the members can reallocate
            // dict_.fields. The struct's entry goes in first, and its offset and length are
            // patched once the members are laid out.
            size_t group_at = dict_.fields.size();
            push_field(d, f.name);
            int member_offset = offset;
            for (const FieldAst& m : f.members) {
                add_field(m, rec, member_offset, true, seen);
                if (errors_ != 0) return;
            }
            // Members are laid out once, for the first element, and an array repeats the whole
            // element. With members of 4 and 6 bytes in a struct at offset 20, they get offsets 20
            // and 24, the element is 10 bytes long, and a dimension of 3 makes the struct 30
            // bytes.
            long long element = member_offset - offset;
            length = element * product(f.dims);
            if (length > kInt16Max) {
                error(f.name.pos, "field '" + f.name.name + "' is " + std::to_string(length) +
                                      " bytes long, more than a page");
                return;
            }
            dict_.fields[group_at].offset = static_cast<int16_t>(offset);
            dict_.fields[group_at].length = static_cast<int16_t>(length);
        } else {
            // Computed in long long and tested before it is narrowed: a Char field with dimensions
            // 200 and 200 is 40000 bytes long and is refused instead of wrapping in 16 bits.
            length = element_size(f.type) * product(f.dims);
            if (length > kInt16Max || offset + length > kInt16Max) {
                error(f.name.pos, "field '" + f.name.name + "' is " + std::to_string(length) +
                                      " bytes long, more than a page");
                return;
            }
            d.offset = static_cast<int16_t>(offset);
            d.length = static_cast<int16_t>(length);
            push_field(d, f.name);
        }
        // Matters for structs, of which only the length has been tested so far; other fields have
        // passed the same test above.
        if (offset + length > kInt16Max) {
            error(f.name.pos, "record " + record_spell_[rec] + " is longer than a page");
            return;
        }
        // This is the caller's variable: the running end of the record for a top-level field,
        // member_offset for a member of a struct. Fields follow each other directly, with no
        // padding for alignment.
        offset += static_cast<int>(length);
    }

    void records() {
        if (needs_system()) {
            RecordEntry sys{};
            // The value -1 marks the system record; sets() and files() test for it to tell this
            // entry from a declared record. The entry is pushed ahead of the declared records
            // because it is registered with index 0. The schema has no declaration of it to point
            // to, so messages about it use the position of the database name.
            sys.fields = -1;
            sys.first_field = 0;
            sys.length = kRecordHeaderSize;
            sys.data = kRecordHeaderSize;
            dict_.records.push_back(sys);
            dict_.record_names.push_back("SYSTEM");
            record_spell_.push_back("system");
            record_by_name_["SYSTEM"] = 0;
            record_pos_.push_back(ast_.database.pos);
        }
        for (const RecordAst& r : ast_.records) {
            int rec = static_cast<int>(dict_.records.size());
            record_by_name_[to_upper(r.name.name)] = rec;
            dict_.record_names.push_back(to_upper(r.name.name));
            record_spell_.push_back(r.name.name);
            record_pos_.push_back(r.name.pos);
            RecordEntry rd{};
            rd.flags = r.timestamped ? kRecordTimestamped : 0;
            rd.first_field = static_cast<int16_t>(dict_.fields.size());

            // Optional key numbers: explicit ones first, then the free numbers in declaration
            // order.
            std::vector<int> numbers(r.fields.size(), 0);
            // Collects the stated numbers of the whole record before any is assigned, so that a
            // free number cannot clash with one stated on a later field. An optional_number of 0
            // means that none was stated.
            std::set<int> used;
            for (size_t i = 0; i < r.fields.size(); ++i) {
                const FieldAst& f = r.fields[i];
                if (!f.optional || f.optional_number == 0) continue;
                if (f.optional_number > kMaxOptionalKey) {
                    error(f.optional_pos, "optional key number " +
                                              std::to_string(f.optional_number) + " is above 63");
                } else if (!used.insert(f.optional_number).second) {
                    error(f.optional_pos, "optional key number " +
                                              std::to_string(f.optional_number) +
                                              " is already used in record " + r.name.name);
                }
                numbers[i] = f.optional_number;
            }
            // With three optional keys of which only the second states a number, 1, the result is
            // 2, 1 and 3: next steps over the used 1, gives 2 to the first, and moves on to 3 for
            // the last.
            int next = 1;
            for (size_t i = 0; i < r.fields.size(); ++i) {
                if (!r.fields[i].optional || numbers[i] != 0) continue;
                while (used.count(next)) ++next;
                if (next > kMaxOptionalKey) {
                    error(r.fields[i].optional_pos,
                          "record " + r.name.name + " has more than 63 optional keys");
                    break;
                }
                numbers[i] = next;
                used.insert(next);
            }
            // The room depends on the highest number, not on how many keys there are: one bit for
            // each number up to it, rounded up to whole bytes. A single key with number 9 takes (9
            // + 7) / 8 = 2 bytes, and a record without optional keys takes 7 / 8 = 0.
            int highest = used.empty() ? 0 : *used.rbegin();
            int offset =
                kRecordHeaderSize + (r.timestamped ? kTimestampSize : 0) + (highest + 7) / 8;
            rd.data = static_cast<int16_t>(offset);

            std::set<std::string> seen;
            for (size_t i = 0; i < r.fields.size(); ++i) {
                // A copy, because the AST is const and the number assigned above has to reach
                // add_field(), which shifts it into the field's flags.
                FieldAst f = r.fields[i];
                f.optional_number = numbers[i];
                add_field(f, rec, offset, false, seen);
                if (errors_ != 0) return;
            }
            // Counts table entries, so the members of structs are included and the result can
            // exceed r.fields.size().
            rd.fields = static_cast<int16_t>(dict_.fields.size() - rd.first_field);
            rd.length = static_cast<int16_t>(offset);
            // The entry must be in the table before the compound keys are worked out, since the
            // loop below sets a flag through dict_.records[rec].
            dict_.records.push_back(rd);

            // Compound keys: key parts in field order; parts name top-level data fields of this
            // record.
            size_t ast_index = 0;
            // Walks two lists at different paces: a struct member has an entry in dict_.fields but
            // none in r.fields, so ast_index moves only for top-level fields. For a struct with
            // two members followed by a compound key, the key is the record's fourth table entry
            // but the second element of r.fields.
            for (int fi = rd.first_field; fi < rd.first_field + rd.fields; ++fi) {
                if (is_group_member(dict_.fields[fi])) continue;
                const FieldAst& f = r.fields[ast_index++];
                if (dict_.fields[fi].type != 'k') continue;
                dict_.records[rec].flags |= kRecordHasCompoundKey;
                FieldEntry& key = dict_.fields[fi];
                // The parts of one key are pushed without a break, so the index of the first is
                // enough to find them. No field is added in this loop, so the reference key stays
                // valid.
                key.offset = static_cast<int16_t>(dict_.key_parts.size());
                int key_length = 0;
                std::set<int> parts_seen;
                for (const KeyPartAst& p : f.parts) {
                    int comp = dict_.find_field(rec, p.field.name);
                    // The second test catches a key that names itself as a part.
                    if (comp < 0 || comp == fi) {
                        error(p.field.pos, "compound key '" + f.name.name + "': record " +
                                               r.name.name + " has no field '" + p.field.name +
                                               "'");
                        continue;
                    }
                    const FieldEntry& c = dict_.fields[comp];
                    if (c.type == 'k') {
                        error(p.field.pos, "compound key '" + f.name.name +
                                               "' cannot contain compound key '" + p.field.name +
                                               "'");
                        continue;
                    }
                    if (is_group_member(c)) {
                        error(p.field.pos, "compound key '" + f.name.name + "' cannot contain '" +
                                               p.field.name + "', a member of a struct");
                        continue;
                    }
                    if (!parts_seen.insert(comp).second) {
                        error(p.field.pos, "compound key '" + f.name.name + "' names '" +
                                               p.field.name + "' twice");
                        continue;
                    }
                    KeyEntry kp{};
                    kp.key = static_cast<int16_t>(fi);
                    kp.field = static_cast<int16_t>(comp);
                    // The position inside the key value, not inside the record: parts of 4, 2 and
                    // 8 bytes get 0, 4 and 6, and the key becomes 14 bytes long.
                    kp.offset = static_cast<int16_t>(key_length);
                    kp.sort = p.descending ? 'd' : 'a';
                    dict_.key_parts.push_back(kp);
                    key_length += c.length;
                    // Tested after each part, so the offset of the next one is known to fit 16
                    // bits.
                    if (key_length > kInt16Max) {
                        error(f.name.pos,
                              "compound key '" + f.name.name + "' is longer than a page");
                        return;
                    }
                }
                key.length = static_cast<int16_t>(key_length);
            }
        }
        // Key numbers count key fields in field-table order.
        int key_number = 0;
        // The count runs through the whole schema and does not restart with each record: in a
        // table of plain, key, key, plain, key the keys get 0, 1 and 2.
        for (FieldEntry& f : dict_.fields)
            if (is_key(f)) f.keyno = static_cast<int16_t>(key_number++);
        if (dict_.fields.size() > static_cast<size_t>(kInt16Max))
            error(ast_.database.pos, "the schema has more than 32767 fields");
    }

    // Appends bytes at the present end of the record: at a length of 40, growing by 12 gives
    // offset 40 and a new length of 52. On overflow, the length and offset_out stay as they were.
    // rec must be a valid index, as it is not tested here.
    void grow_record(int rec, int bytes, const SourcePos& pos, int16_t& offset_out) {
        RecordEntry& r = dict_.records[rec];
        if (r.length + bytes > kInt16Max) {
            error(pos, "record " + record_spell_[rec] + " is longer than a page");
            return;
        }
        offset_out = r.length;
        r.length = static_cast<int16_t>(r.length + bytes);
    }

    void sets() {
        std::vector<int> owners(ast_.sets.size(), -1);
        std::map<int, std::string> placed_by;  // member record -> the set it is placed by
        for (size_t si = 0; si < ast_.sets.size(); ++si) {
            const SetAst& s = ast_.sets[si];
            SetEntry sd{};
            sd.flags = s.timestamped ? kSetTimestamped : 0;
            if (s.placed) sd.flags |= kSetPlacedNearOwner;
            sd.order = s.order == 0 ? 'l' : s.order;
            if (!s.has_owner) {
                error(s.name.pos, "set " + s.name.name + " has no owner");
            } else {
                sd.owner = static_cast<int16_t>(record_index(s.owner.name));
                if (sd.owner < 0)
                    error(s.owner.pos,
                          "set " + s.name.name + ": unknown owner record '" + s.owner.name + "'");
            }
            if (s.members.empty()) error(s.name.pos, "set " + s.name.name + " has no members");
            // Start of this set's run in the member table. The count is taken as a difference at
            // the end, because refused members are skipped and leave no entry.
            sd.members = static_cast<int16_t>(dict_.members.size());
            bool sorted = sd.order == 'a' || sd.order == 'd';
            std::set<int> member_seen;
            for (const MemberAst& m : s.members) {
                int rec = record_index(m.record.name);
                // The system record can own a set but cannot be a member of one, so it is reported
                // like an unknown name.
                if (rec < 0 || dict_.records[rec].fields == -1) {
                    error(m.record.pos,
                          "set " + s.name.name + ": unknown member record '" + m.record.name + "'");
                    continue;
                }
                if (!member_seen.insert(rec).second) {
                    error(m.record.pos, "set " + s.name.name + ": record " + m.record.name +
                                            " is already a member");
                    continue;
                }
                // A record can be placed near one owner only, so placed_by keeps the first set
                // that claims it; when a second set tries, emplace() fails and the message names
                // the first. An unknown owner was reported above and is skipped here, since its
                // index of -1 must not reach dict_.records.
                if (s.placed && sd.owner >= 0) {
                    if (dict_.records[sd.owner].fields == -1) {
                        error(s.placement_pos, "set " + s.name.name +
                                                   ": placement near owner needs an owner "
                                                   "record type, not the system record");
                    } else if (rec == sd.owner) {
                        error(m.record.pos, "set " + s.name.name + ": record " + m.record.name +
                                                " cannot be placed near an owner of its own type");
                    } else if (!placed_by.emplace(rec, s.name.name).second) {
                        error(s.placement_pos, "set " + s.name.name + ": record " + m.record.name +
                                                   " is already placed near the owner of set " +
                                                   placed_by[rec]);
                    }
                }
                MemberEntry md{};
                md.record = static_cast<int16_t>(rec);
                md.sort_fields = static_cast<int16_t>(dict_.sorts.size());
                if (sorted && !m.has_by)
                    error(m.record.pos, "set " + s.name.name + " is sorted: member " +
                                            m.record.name + " needs 'by' sort fields");
                if (!sorted && m.has_by)
                    error(m.record.pos,
                          "set " + s.name.name + " is not sorted: member " + m.record.name +
                              " cannot have sort fields (order ascending or descending)");
                std::set<int> sort_seen;
                for (const Named& sf : m.sort_fields) {
                    int f = dict_.find_field(rec, sf.name);
                    if (f < 0) {
                        error(sf.pos, "set " + s.name.name + ": record " + m.record.name +
                                          " has no field '" + sf.name + "'");
                        continue;
                    }
                    if (dict_.fields[f].type == 'k') {
                        error(sf.pos, "set " + s.name.name + ": compound key '" + sf.name +
                                          "' cannot be a sort field");
                        continue;
                    }
                    if (!sort_seen.insert(f).second) {
                        error(sf.pos, "set " + s.name.name + ": sort field '" + sf.name +
                                          "' is named twice");
                        continue;
                    }
                    // Entries go in the order of the 'by' list and without a break for one member,
                    // so the start in sort_fields and the count taken below describe the whole
                    // list.
                    dict_.sorts.push_back(
                        SortEntry{static_cast<int16_t>(f), static_cast<int16_t>(si)});
                }
                md.sort_count = static_cast<int16_t>(dict_.sorts.size() - md.sort_fields);
                dict_.members.push_back(md);
            }
            sd.member_count = static_cast<int16_t>(dict_.members.size() - sd.members);
            dict_.sets.push_back(sd);
            dict_.set_names.push_back(to_upper(s.name.name));
            set_pos_.push_back(s.name.pos);
        }
        // Pointers are laid out only when every owner and member has been resolved to a record.
        if (errors_ != 0) return;
        // Pointers: per record, set pointers of the owned sets, then member pointers, in set order.
        for (size_t rec = 0; rec < dict_.records.size(); ++rec) {
            // A record gets the pointers for the sets it owns first, then those for the sets it
            // belongs to. One that owns sets 0 and 2 and is a member of set 1 gets them in the
            // order 0, 2, 1. A record that is both owner and member of the same set gets one of
            // each kind.
            for (size_t si = 0; si < dict_.sets.size(); ++si) {
                SetEntry& s = dict_.sets[si];
                if (s.owner != static_cast<int>(rec)) continue;
                int size = kSetPointerSize + ((s.flags & kSetTimestamped) ? kSetTimestampSize : 0);
                grow_record(static_cast<int>(rec), size, set_pos_[si], s.owner_ptr);
            }
            for (size_t si = 0; si < dict_.sets.size(); ++si) {
                const SetEntry& s = dict_.sets[si];
                for (int m = s.members; m < s.members + s.member_count; ++m)
                    if (dict_.members[m].record == static_cast<int>(rec))
                        grow_record(static_cast<int>(rec), kMemberPointerSize, set_pos_[si],
                                    dict_.members[m].member_ptr);
            }
        }
    }

    void files() {
        std::map<std::string, SourcePos> names;
        // Holds the file index for each record, with -1 for one not placed yet. The index serves
        // both ast_.files and dict_.files, because each declared file pushes exactly one entry
        // below, even when it has errors.
        std::vector<int> record_file(dict_.records.size(), -1);
        std::vector<SourcePos> record_file_pos(dict_.records.size());
        int first_data = -1;
        for (size_t fi = 0; fi < ast_.files.size(); ++fi) {
            const FileAst& f = ast_.files[fi];
            FileDef fd;
            fd.name = f.name.name;
            fd.type = f.key_file ? 'k' : 'd';
            fd.page_size = dict_.page_size;
            fd.flags = f.is_static ? kFileStatic : 0;
            if (f.name.name.empty()) error(f.name.pos, "a file name cannot be empty");
            if (f.name.name.size() > static_cast<size_t>(kFileNameSize - 1))
                error(f.name.pos, "file name is longer than 1025 characters");
            // File names are compared as written, unlike record and set names, which ignore case.
            // The position is replaced on each declaration, so a third one is reported with the
            // line of the second.
            auto it = names.find(f.name.name);
            if (it != names.end())
                error(f.name.pos, "file \"" + f.name.name + "\" is already declared (line " +
                                      std::to_string(it->second.line) + ")");
            names[f.name.name] = f.name.pos;
            if (!f.key_file && first_data < 0) first_data = static_cast<int>(fi);
            if (f.records.empty())
                error(f.name.pos, std::string(f.key_file ? "key" : "data") + " file \"" +
                                      f.name.name + "\" holds nothing");
            for (size_t i = 0; i < f.records.size(); ++i) {
                const Named& rn = f.records[i];
                int rec = record_index(rn.name);
                if (rec < 0) {
                    error(rn.pos, "file \"" + f.name.name + "\": unknown record '" + rn.name + "'");
                    continue;
                }
                if (!f.key_file) {
                    if (record_file[rec] >= 0) {
                        error(rn.pos, "record " + rn.name + " is already placed in file \"" +
                                          ast_.files[record_file[rec]].name.name + "\"");
                        continue;
                    }
                    record_file[rec] = static_cast<int>(fi);
                    record_file_pos[rec] = rn.pos;
                    continue;
                }
                // In a key file the two lists run in parallel: fields[i] is the key field of the
                // record named by records[i].
                const Named& fn = f.fields[i];
                int field = dict_.find_field(rec, fn.name);
                if (field < 0) {
                    error(fn.pos, "file \"" + f.name.name + "\": record " + rn.name +
                                      " has no field '" + fn.name + "'");
                    continue;
                }
                FieldEntry& fdef = dict_.fields[field];
                if (!is_key(fdef)) {
                    error(fn.pos, "file \"" + f.name.name + "\": field " + rn.name + "." + fn.name +
                                      " is not a key");
                    continue;
                }
                // A key belongs to one key file. The set also serves the last loop of this
                // function, which reports the keys that no file has claimed.
                if (key_placed_.count(field)) {
                    error(fn.pos,
                          "key " + rn.name + "." + fn.name + " is already placed in a key file");
                    continue;
                }
                key_placed_.insert(field);
                fdef.keyfile = static_cast<int16_t>(fi);
            }
            dict_.files.push_back(fd);
        }
        if (first_data < 0) {
            error(ast_.database.pos, "the schema declares no data file");
            return;
        }
        for (size_t rec = 0; rec < dict_.records.size(); ++rec) {
            // Only the system record may be left out of the data files; any other record without
            // one is an error.
            if (record_file[rec] < 0) {
                if (dict_.records[rec].fields == -1) {
                    record_file[rec] =
                        first_data;  // the system record goes with the first data file
                } else {
                    error(record_pos_[rec],
                          "record " + record_spell_[rec] + " is not placed in any data file");
                    continue;
                }
            }
            dict_.records[rec].file = static_cast<int16_t>(record_file[rec]);
        }
        for (size_t fi = 0; fi < dict_.fields.size(); ++fi)
            if (is_key(dict_.fields[fi]) && !key_placed_.count(static_cast<int>(fi))) {
                const FieldEntry& f = dict_.fields[fi];
                error(field_pos_[fi], "key " + record_spell_[f.record] + "." + field_spell_[fi] +
                                          " is not placed in any key file");
            }
        if (dict_.files.size() > 255)
            error(ast_.database.pos, "the schema declares more than 255 files");
    }

    // Finds slot size and slots per page for each file from its longest record or key. It must
    // come after sets(), which lengthens the records by their pointers, and after files(), which
    // says what each file holds. Slots in a file are all of one size, so a single long record
    // makes those of the shorter ones in the same file larger as well.
    void geometry() {
        int page = dict_.page_size;
        for (size_t fi = 0; fi < dict_.files.size(); ++fi) {
            FileDef& f = dict_.files[fi];
            int longest = 0;
            int longest_owner = -1;
            if (f.type == 'd') {
                for (size_t rec = 0; rec < dict_.records.size(); ++rec)
                    if (dict_.records[rec].file == static_cast<int>(fi) &&
                        dict_.records[rec].length > longest) {
                        longest = dict_.records[rec].length;
                        longest_owner = static_cast<int>(rec);
                    }
                f.slot_size = static_cast<int16_t>(round_even(longest));
                // Whole slots that fit behind the page header; the remainder of the division is
                // unused space. A slot size that is not positive counts as no room, which leads to
                // the error below and also avoids a division by zero.
                int spp = f.slot_size > 0 ? (page - kDataPageHeader) / f.slot_size : 0;
                if (spp < 1) {
                    error(
                        longest_owner >= 0 ? record_pos_[longest_owner] : ast_.files[fi].name.pos,
                        "record " +
                            (longest_owner >= 0 ? record_spell_[longest_owner] : std::string("?")) +
                            " (" + std::to_string(longest) + " bytes) does not fit a page of " +
                            std::to_string(page) + " bytes");
                }
                f.slots_per_page = static_cast<int16_t>(spp);
            } else {
                for (size_t fd = 0; fd < dict_.fields.size(); ++fd)
                    if (is_key(dict_.fields[fd]) &&
                        dict_.fields[fd].keyfile == static_cast<int>(fi) &&
                        dict_.fields[fd].length > longest) {
                        longest = dict_.fields[fd].length;
                        longest_owner = static_cast<int>(fd);
                    }
                // The overhead is added after rounding: a longest key of 5 bytes gives 6 plus
                // kKeySlotOverhead.
                int slot = round_even(longest) + kKeySlotOverhead;
                int spp = (page - kKeyNodeOverhead) / slot;
                // A key of 32767 bytes rounds up to 32768 before the overhead, more than 16 bits
                // hold, so the stored size is capped. The number of slots comes from the uncapped
                // value.
                f.slot_size = static_cast<int16_t>(std::min<int>(slot, kInt16Max));
                if (spp < kMinKeySlotsPerPage) {
                    const FieldEntry& k = dict_.fields[longest_owner];
                    error(field_pos_[longest_owner],
                          "key " + record_spell_[k.record] + "." + field_spell_[longest_owner] +
                              " (" + std::to_string(longest) +
                              " bytes) is too long for a page of " + std::to_string(page) +
                              " bytes: a key node must hold " +
                              std::to_string(kMinKeySlotsPerPage) + " keys");
                }
                f.slots_per_page = static_cast<int16_t>(spp);
            }
        }
    }

    const SchemaAst& ast_;
    CompiledSchema& out_;
    Dictionary& dict_;
    std::vector<Diagnostic>& diags_;
    // Initialised from diags_, which works because diags_ is declared before it and members are
    // initialised in that order. It marks where this layout's own messages begin.
    size_t first_diag_ = diags_.size();
    int errors_ = 0;
    std::map<std::string, int> record_by_name_;
    std::vector<SourcePos> record_pos_;
    std::vector<std::string> record_spell_;  // names as written, for messages
    std::vector<std::string> field_spell_;
    std::vector<SourcePos> field_pos_;
    std::vector<SourcePos> set_pos_;
    // Indices into dict_.fields of the keys that a key file has claimed.
    std::set<int> key_placed_;
};

}  // namespace

// Compares exactly with a table in upper case, so the caller has to convert the word first:
// "select" as written is not found.
bool is_query_keyword(const std::string& word) {
    for (const char* k : kQueryKeywords)
        if (word == k) return true;
    return false;
}

// Empties out before the work starts, so on false it holds a partial result and not what the
// caller had in it.
bool layout_schema(const SchemaAst& ast, CompiledSchema& out, std::vector<Diagnostic>& diags) {
    Layout l(ast, out, diags);
    return l.run();
}

// When parsing fails, the layout is not tried and out is left untouched. Messages of both stages
// go to the same list; those of the parser stay in front, as the layout sorts only its own.
bool compile_schema_text(const std::string& text, CompiledSchema& out,
                         std::vector<Diagnostic>& diags) {
    SchemaAst ast;
    if (!parse_schema(text, ast, diags)) return false;
    return layout_schema(ast, out, diags);
}

}  // namespace orvandel_tool
