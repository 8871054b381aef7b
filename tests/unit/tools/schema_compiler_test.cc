// The schema compiler: record layout, key numbering, set pointers, file geometry, the dictionary
// image, and the engine reading back what the compiler wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine/io/db_global.h"
#include "orvandel.h"
#include "orvandel/dictionary.h"
#include "orvandel/schema_layout.h"

using namespace orvandel_tool;

namespace {

CompiledSchema compile_ok(const std::string& text) {
    CompiledSchema out;
    std::vector<Diagnostic> diags;
    bool ok = compile_schema_text(text, out, diags);
    std::string messages;
    for (const Diagnostic& d : diags)
        messages += std::to_string(d.pos.line) + ":" + std::to_string(d.pos.column) + ": " +
                    d.message + "\n";
    EXPECT_TRUE(ok) << messages;
    return out;
}

const char* const kCompany = R"(
database co page size 1024;
data file "co.dat" contains dept, emp;
key file "co.key" contains dept.code, emp.no, emp.name, emp.by_grade, emp.mail;
record dept { unique key char code[4]; char title2[10]; }
record emp timestamped {
  unique key long no;
  key char name[20];
  optional(9) key char mail[12];
  char grade;
  struct { short a; int b[2]; } g[3];
  double pay;
  compound key by_grade (grade, pay descending);
}
set depts { owner system; member dept by code; order ascending; }
set staff timestamped { owner dept; member emp; order first; }
)";

int field(const Dictionary& d, const char* rec, const char* name) {
    return d.find_field(d.find_record(rec), name);
}

TEST(SchemaLayout, RecordsFieldsAndPointers) {
    CompiledSchema c = compile_ok(kCompany);
    const Dictionary& d = c.dict;
    ASSERT_EQ(d.records.size(), 3u);
    EXPECT_EQ(d.record_names[0], "SYSTEM");
    EXPECT_EQ(d.records[0].fields, -1);

    struct Expect {
        const char* rec;
        const char* name;
        char type;
        int length, offset, dims0, key_number;
        char key_kind;
        int flags;
    };
    // emp: header 10 + timestamps 8 + two bitmap bytes (optional key 9) = data at 20.
    const Expect table[] = {
        {"dept", "code", 'c', 4, 10, 4, 0, 'u', 0},
        {"dept", "title2", 'c', 10, 14, 10, 0, 'n', 0},
        {"emp", "no", 'l', 4, 20, 0, 1, 'u', 0},
        {"emp", "name", 'c', 20, 24, 20, 2, 'd', 0},
        {"emp", "mail", 'c', 12, 44, 12, 3, 'd', 9 << 10},
        {"emp", "grade", 'c', 1, 56, 0, 0, 'n', 0},
        {"emp", "g", 'g', 30, 57, 3, 0, 'n', 0},
        {"emp", "a", 's', 2, 57, 0, 0, 'n', kFieldGroupMember},
        {"emp", "b", 'i', 8, 59, 2, 0, 'n', kFieldGroupMember},
        {"emp", "pay", 'F', 8, 87, 0, 0, 'n', 0},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(std::string(e.rec) + "." + e.name);
        int f = field(d, e.rec, e.name);
        ASSERT_GE(f, 0);
        const FieldEntry& fd = d.fields[f];
        EXPECT_EQ(fd.type, e.type);
        EXPECT_EQ(fd.length, e.length);
        EXPECT_EQ(fd.offset, e.offset);
        EXPECT_EQ(fd.dims[0], e.dims0);
        EXPECT_EQ(fd.key, e.key_kind);
        EXPECT_EQ(fd.flags, e.flags);
        if (is_key(fd)) {
            EXPECT_EQ(fd.keyno, e.key_number);
        }
    }
    int emp = d.find_record("emp");
    EXPECT_EQ(d.records[emp].data, 20);
    EXPECT_EQ(d.records[emp].flags, kRecordTimestamped | kRecordHasCompoundKey);

    // Compound key: parts in order, the descending one marked, no bytes in the record.
    int k = field(d, "emp", "by_grade");
    ASSERT_GE(k, 0);
    EXPECT_EQ(d.fields[k].type, 'k');
    EXPECT_EQ(d.fields[k].keyno, 4);
    EXPECT_EQ(d.fields[k].length, 9);
    const KeyEntry& p0 = d.key_parts[d.fields[k].offset];
    const KeyEntry& p1 = d.key_parts[d.fields[k].offset + 1];
    EXPECT_EQ(p0.field, field(d, "emp", "grade"));
    EXPECT_EQ(p0.offset, 0);
    EXPECT_EQ(p0.sort, 'a');
    EXPECT_EQ(p1.field, field(d, "emp", "pay"));
    EXPECT_EQ(p1.offset, 1);
    EXPECT_EQ(p1.sort, 'd');

    // Pointers after the fields: owned sets first, then member pointers; a timestamped set's
    // pointer is 28 bytes.
    int dept = d.find_record("dept");
    EXPECT_EQ(d.sets[1].owner, dept);
    EXPECT_EQ(d.sets[1].owner_ptr, 24);  // after code and title2
    EXPECT_EQ(d.members[d.sets[0].members].member_ptr, 24 + 28);
    EXPECT_EQ(d.records[dept].length, 24 + 28 + 24);
    EXPECT_EQ(d.members[d.sets[1].members].member_ptr, 95);
    EXPECT_EQ(d.records[emp].length, 95 + 24);
    EXPECT_EQ(d.sets[0].order, 'a');
    EXPECT_EQ(d.sorts[d.members[d.sets[0].members].sort_fields].field, field(d, "dept", "code"));

    // Geometry: the longest record rounded to even; key slots 18 + the longest key, even.
    EXPECT_EQ(d.files[0].slot_size, 120);
    EXPECT_EQ(d.files[0].slots_per_page, (1024 - 4) / 120);
    EXPECT_EQ(d.files[1].slot_size, 20 + 18);
    EXPECT_EQ(d.files[1].slots_per_page, (1024 - 14) / 38);
    EXPECT_EQ(d.records[0].file, 0);  // the system record goes where the file names it
}

TEST(SchemaLayout, DictionaryImageRoundTrips) {
    CompiledSchema c = compile_ok(kCompany);
    std::vector<uint8_t> bytes = write_dictionary(c.dict);
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 6),
              std::string("V3.00\0", 6));
    Dictionary back;
    std::string error;
    ASSERT_TRUE(read_dictionary(bytes, back, error)) << error;
    EXPECT_EQ(write_dictionary(back), bytes);
    EXPECT_EQ(back.field_names, c.dict.field_names);

    // Cut anywhere inside the tables: refused, never read past the end.
    for (size_t cut : {size_t{5}, size_t{21}, size_t{22 + 1037}, bytes.size() - 200}) {
        std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        Dictionary d;
        EXPECT_FALSE(read_dictionary(shorter, d, error)) << cut;
    }
}

// The compiled image byte for byte: every table entry at the offset the dictionary layout gives
// it, with values worked out by hand from the record layout (header 10, timestamps 8, fields in
// order, owned set pointers, then member pointers).
TEST(SchemaLayout, ImageHoldsEveryTableAtItsOffset) {
    CompiledSchema c = compile_ok(R"(
database bx page size 512;
data file "bx.dat" contains system, r;
static key file "bx.key" contains r.k, r.ck;
record r timestamped {
  unique key unsigned short k;
  char t[6];
  double v;
  compound key ck (t, v descending);
}
set s timestamped { owner system; member r by k; order ascending; }
)");
    std::vector<uint8_t> b = write_dictionary(c.dict);
    auto w = [&b](size_t at) {
        return static_cast<int>(static_cast<int16_t>(b[at] | (b[at + 1] << 8)));
    };
    ASSERT_EQ(b.size(), 2242u + std::string("SYSTEM\nR\nK\nT\nV\nCK\nS\n").size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 6), std::string("V3.00\0", 6));
    struct Word {
        size_t at;
        int value;
        const char* what;
    };
    const Word words[] = {
        {6, 512, "page size"},
        {8, 2, "files"},
        {10, 2, "record types"},
        {12, 4, "fields"},
        {14, 1, "sets"},
        {16, 1, "members"},
        {18, 1, "sort fields"},
        {20, 2, "key parts"},
        // file 0 at 22: data file, 58-byte slots (the member record, even), (512 - 4) / 58 per page
        {22 + 1026, -1, "file 0 descriptor"},
        {22 + 1030, 8, "file 0 slots"},
        {22 + 1032, 58, "file 0 slot size"},
        {22 + 1034, 512, "file 0 page size"},
        {22 + 1036, 0, "file 0 flags"},
        // file 1 at 1060: static key file, slots of 18 + the compound key's 14 bytes
        {1060 + 1026, -1, "file 1 descriptor"},
        {1060 + 1030, 15, "file 1 slots"},
        {1060 + 1032, 32, "file 1 slot size"},
        {1060 + 1034, 512, "file 1 page size"},
        {1060 + 1036, 2, "file 1 flags"},
        // records at 2098: system {file, length 10 + 28, data 10, first 0, -1, flags 0}
        {2098, 0, "system file"},
        {2100, 38, "system length"},
        {2102, 10, "system data"},
        {2104, 0, "system first field"},
        {2106, -1, "system field count"},
        {2108, 0, "system flags"},
        // r {file 0, length 18 + 16 fields + 24 member pointer, data 18, first 0, 4 fields, 1 | 16}
        {2110, 0, "r file"},
        {2112, 58, "r length"},
        {2114, 18, "r data"},
        {2116, 0, "r first field"},
        {2118, 4, "r field count"},
        {2120, 17, "r flags"},
        // fields at 2122, 20 bytes each: length, dims, key file, key number, offset, record, flags
        {2122 + 2, 2, "k length"},
        {2122 + 4, 0, "k dim"},
        {2122 + 10, 1, "k key file"},
        {2122 + 12, 0, "k key number"},
        {2122 + 14, 18, "k offset"},
        {2122 + 16, 1, "k record"},
        {2122 + 18, 4, "k flags (unsigned)"},
        {2142 + 2, 6, "t length"},
        {2142 + 4, 6, "t dim 0"},
        {2142 + 6, 0, "t dim 1"},
        {2142 + 14, 20, "t offset"},
        {2142 + 16, 1, "t record"},
        {2142 + 18, 0, "t flags"},
        {2162 + 2, 8, "v length"},
        {2162 + 14, 26, "v offset"},
        {2162 + 16, 1, "v record"},
        {2182 + 2, 14, "ck length"},
        {2182 + 10, 1, "ck key file"},
        {2182 + 12, 1, "ck key number"},
        {2182 + 14, 0, "ck first key part"},
        {2182 + 16, 1, "ck record"},
        // set at 2202: order, owner, pointer offset, first member, members, flags
        {2202, 'a', "set order"},
        {2204, 0, "set owner"},
        {2206, 10, "set pointer"},
        {2208, 0, "set first member"},
        {2210, 1, "set members"},
        {2212, 1, "set flags"},
        // member at 2214: record, pointer offset (after the fields), first sort, sort count
        {2214, 1, "member record"},
        {2216, 34, "member pointer"},
        {2218, 0, "member first sort"},
        {2220, 1, "member sorts"},
        // sort at 2222: field, set
        {2222, 0, "sort field"},
        {2224, 0, "sort set"},
        // key parts at 2226: compound key field, component, offset in the key, direction
        {2226, 3, "part 0 key"},
        {2228, 1, "part 0 component"},
        {2230, 0, "part 0 offset"},
        {2232, 'a', "part 0 dir"},
        {2234, 3, "part 1 key"},
        {2236, 2, "part 1 component"},
        {2238, 6, "part 1 offset"},
        {2240, 'd', "part 1 dir"},
    };
    for (const Word& x : words) EXPECT_EQ(w(x.at), x.value) << x.what << " at " << x.at;
    const struct {
        size_t at;
        char value;
        const char* what;
    } bytes[] = {{22, 'b', "file 0 name"},
                 {22 + 6, '\0', "file 0 name end"},
                 {22 + 1028, 'c', "file 0 status"},
                 {22 + 1029, 'd', "file 0 type"},
                 {1060 + 1029, 'k', "file 1 type"},
                 {2122, 'u', "k key kind"},
                 {2123, 's', "k type"},
                 {2142, 'n', "t key kind"},
                 {2143, 'c', "t type"},
                 {2163, 'F', "v type"},
                 {2182, 'd', "ck key kind"},
                 {2183, 'k', "ck type"}};
    for (const auto& x : bytes)
        EXPECT_EQ(static_cast<char>(b[x.at]), x.value) << x.what << " at " << x.at;
    EXPECT_EQ(std::string(b.begin() + 2242, b.end()), "SYSTEM\nR\nK\nT\nV\nCK\nS\n");
}

// The tool reads dictionaries with the engine's own checks: tables that would make a column lie
// outside its record (a struct member past its struct, a type the tool cannot read) are refused
// before any command walks them.
TEST(SchemaLayout, ReaderRefusesWhatTheEngineRefuses) {
    CompiledSchema c = compile_ok(kCompany);
    const int b = field(c.dict, "emp", "b");
    const int pay = field(c.dict, "emp", "pay");
    ASSERT_GE(b, 0);
    ASSERT_GE(pay, 0);
    struct Case {
        const char* what;
        void (*damage)(Dictionary&, int b, int pay);
    } cases[] = {
        {"struct member past one element of its struct",
         [](Dictionary& d, int m, int) { d.fields[m].offset += 10; }},
        {"field of an unknown type", [](Dictionary& d, int, int f) { d.fields[f].type = 'x'; }},
        {"dimension after an unused one",
         [](Dictionary& d, int m, int) {
             d.fields[m].dims[0] = 0;
             d.fields[m].dims[1] = 2;
         }},
        {"key file nodes of two slots",
         [](Dictionary& d, int, int) { d.files[1].slots_per_page = 2; }},
    };
    for (const Case& k : cases) {
        Dictionary d = c.dict;
        k.damage(d, b, pay);
        Dictionary back;
        std::string error;
        EXPECT_FALSE(read_dictionary(write_dictionary(d), back, error)) << k.what;
    }
    Dictionary back;
    std::string error;
    EXPECT_TRUE(read_dictionary(write_dictionary(c.dict), back, error)) << error;
}

TEST(SchemaLayout, EngineOpensWhatTheCompilerWrote) {
    CompiledSchema c = compile_ok(kCompany);
    char dir[] = "/tmp/schema_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = std::string(dir) + "/co";
    std::vector<uint8_t> bytes = write_dictionary(c.dict);
    {
        std::ofstream out(base + ".dbd", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    ASSERT_EQ(d_on_opt(OPT_READONLY), 0);
    ASSERT_EQ(d_open(base.c_str(), "c"), 0);
    const DbGlobal& g = db_global;
    ASSERT_EQ(g.size_rt, static_cast<int>(c.dict.records.size()));
    ASSERT_EQ(g.size_fd, static_cast<int>(c.dict.fields.size()));
    for (size_t i = 0; i < c.dict.fields.size(); ++i) {
        const FieldEntry& mine = c.dict.fields[i];
        const FieldEntry& theirs = g.field_table[i];
        EXPECT_EQ(theirs.type, mine.type) << i;
        EXPECT_EQ(theirs.length, mine.length) << i;
        EXPECT_EQ(theirs.offset, mine.offset) << i;
        EXPECT_EQ(theirs.keyno, mine.keyno) << i;
    }
    for (size_t i = 0; i < c.dict.records.size(); ++i) {
        EXPECT_EQ(g.record_table[i].length, c.dict.records[i].length) << i;
        EXPECT_EQ(g.record_table[i].data, c.dict.records[i].data) << i;
    }
    EXPECT_EQ(d_close(), 0);
    (void)d_off_opt(OPT_READONLY);
    std::remove((base + ".dbd").c_str());
    rmdir(dir);
}

TEST(SchemaLayout, OptionalKeysNumberedAroundExplicitOnes) {
    CompiledSchema c = compile_ok(R"(
database o;
data file "o.dat" contains r;
key file "o.key" contains r.a, r.b, r.c;
record r { optional key long a; optional(1) key long b; optional key long c; }
)");
    const Dictionary& d = c.dict;
    EXPECT_EQ(optional_number(d.fields[field(d, "r", "a")]), 2);
    EXPECT_EQ(optional_number(d.fields[field(d, "r", "b")]), 1);
    EXPECT_EQ(optional_number(d.fields[field(d, "r", "c")]), 3);
    EXPECT_EQ(d.records[0].data, 11);  // one bitmap byte
}

TEST(SchemaLayout, ErrorsAreCollectedInSourceOrder) {
    CompiledSchema out;
    std::vector<Diagnostic> diags;
    EXPECT_FALSE(compile_schema_text(R"(database e;
data file "e.dat" contains r;
key file "e.key" contains r.x;
record r { long n; long m; }
)",
                                     out, diags));
    ASSERT_FALSE(diags.empty());
    EXPECT_EQ(diags[0].pos.line, 3);
    EXPECT_EQ(diags[0].message, "file \"e.key\": record r has no field 'x'");
}

}  // namespace
