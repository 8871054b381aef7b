// The CSV reader and the text <-> field conversions of the loader and dumper.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvandel/csv.h"
#include "orvandel/field_values.h"
#include "orvandel/schema_layout.h"

using namespace orvandel_tool;

namespace {

// Reads records until next() returns something other than 1. Rows read before a syntax error are
// still returned, and error is written as "line:column: message" on failure alone, so a caller
// that checks for success must pass in an empty string.
std::vector<std::vector<std::string>> read_all(const std::string& text,
                                               std::string* error = nullptr) {
    // The stream reads straight from the string's memory, so text has to outlive it; mode "r"
    // keeps the const_cast harmless.
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of zero, so an empty text is read from an empty temporary file.
    if (text.empty()) f = std::tmpfile();
    CsvReader r(f);
    std::vector<std::vector<std::string>> rows;
    std::vector<CsvField> row;
    int got;
    while ((got = r.next(row)) == 1) {
        rows.emplace_back();
        for (const CsvField& c : row) rows.back().push_back(c.text);
    }
    if (got < 0 && error != nullptr)
        *error = std::to_string(r.error_line()) + ":" + std::to_string(r.error_column()) + ": " +
                 r.error();
    std::fclose(f);
    return rows;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, Rfc4180Records) {
    struct Case {
        const char* text;
        Rows rows;
    } cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},  // CRLF, no final line break
        {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
        {"\"two\nlines\",z\n", {{"two\nlines", "z"}}},
        {",\n", {{"", ""}}},
        {"a\rb,c\n", {{"a\rb", "c"}}},  // a CR alone is data
        {"\n", {{""}}},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, because read_all leaves it alone on success; still being
        // empty afterwards shows that the input ended without an error.
        std::string error;
        EXPECT_EQ(read_all(c.text, &error), c.rows) << c.text;
        EXPECT_EQ(error, "") << c.text;
    }
}

// Lines and columns count from 1. The stray quote in a,b"c is the fourth byte, giving 1:4; an
// unclosed field is reported where its opening quote stands, not at the end of input; text after a
// closing quote is reported at its first byte, the x at 1:5.
TEST(CsvReader, SyntaxErrorsAndTheirPlaces) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"a,b\"c\n", "1:4: quote inside an unquoted field (quote the whole field)"},
        {"a\n\"open\n", "2:1: quoted field is not closed"},
        {"\"ok\"x\n", "1:5: text after the closing quote of a field"},
    };
    for (const Case& c : cases) {
        std::string error;
        read_all(c.text, &error);
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Where each field starts, in records cut at their commas and in records read byte by byte
// (quoted ones, and those that run across the reader's buffer), and the place of an error after
// them.
TEST(CsvReader, PlacesOfFieldsAndErrors) {
    struct Field {
        std::string text;
        int line, column;
        // Lets whole vectors be compared, so that one wrong line or column fails the check.
        bool operator==(const Field&) const = default;
    };
    // Same loop as read_all, but it flattens the records into one list and keeps each field's
    // place. It too leaves error untouched on success.
    auto places = [](const std::string& text, std::string* error) {
        std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        CsvReader r(f);
        std::vector<Field> out;
        std::vector<CsvField> row;
        int got;
        while ((got = r.next(row)) == 1)
            for (const CsvField& c : row) out.push_back({c.text, c.line, c.column});
        if (got < 0)
            *error = std::to_string(r.error_line()) + ":" + std::to_string(r.error_column()) +
                     ": " + r.error();
        std::fclose(f);
        return out;
    };
    std::string error;
    // Columns count raw bytes, quotes and commas included: x follows "q", and so starts at 5,
    // while q itself is placed at its opening quote. The empty field in d,,efg gets column 3,
    // where its text would have begun.
    EXPECT_EQ(places("ab,c\nd,,efg\r\n\"q\",x\nlast", &error),
              (std::vector<Field>{{"ab", 1, 1},
                                  {"c", 1, 4},
                                  {"d", 2, 1},
                                  {"", 2, 3},
                                  {"efg", 2, 4},
                                  {"q", 3, 1},
                                  {"x", 3, 5},
                                  {"last", 4, 1}}));
    EXPECT_EQ(error, "");
    // Two good records come first, so the error's line must have been counted across them; the
    // quote is the fourth byte of the third line.
    places("a,b\n1,2\n3,4\"\n", &error);
    EXPECT_EQ(error, "3:4: quote inside an unquoted field (quote the whole field)");

    // Records of every length up to a few hundred bytes, well past the 64 KB buffer.
    std::string text;
    std::vector<Field> want;
    for (int line = 1; line <= 3000; ++line) {
        // The lengths run through 0 to 6 and 0 to 300, so empty fields turn up on either side of
        // the comma and the buffer's end falls at varying points within a record.
        std::string a(static_cast<size_t>(line % 7), 'a'), b(static_cast<size_t>(line % 301), 'b');
        text += a + "," + b + "\n";
        want.push_back({a, line, 1});
        want.push_back({b, line, static_cast<int>(a.size()) + 2});
    }
    // places does not reset error, which still holds the message of the previous check.
    error.clear();
    EXPECT_EQ(places(text, &error), want);
    EXPECT_EQ(error, "");

    // A record too long: the message shows its first 40 bytes, a control byte as '?'.
    std::string long_record = "h\n\x01" + std::string(kCsvMaxRecordBytes + 70000, 'a') + "\n";
    places(long_record, &error);
    // The place is the start of the record, after the line holding h. The 40 bytes shown are the
    // control byte as '?' and 39 times 'a'.
    EXPECT_EQ(error, "2:1: record longer than " + std::to_string(kCsvMaxRecordBytes) +
                         " bytes: \"?" + std::string(39, 'a') + "...\"");
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {{"plain", "plain"},   {"a,b", "\"a,b\""},     {"q\"", "\"q\"\"\""},
                 {"l\nm", "\"l\nm\""}, {" lead", "\" lead\""}, {"", ""}};
    for (const Case& c : cases) {
        std::string out;
        csv_append_field(out, c.text);
        EXPECT_EQ(out, c.written);
        // Reading the written field back must give the original text, including the empty one,
        // which is written as nothing and read as a single empty field.
        EXPECT_EQ(read_all(out + "\n"), Rows{{c.text}}) << c.text;
    }
}

// A record with one field of every kind, to get real columns.
Dictionary values_dictionary() {
    CompiledSchema c;
    std::vector<Diagnostic> diags;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(compile_schema_text(R"(database v;
data file "v.dat" contains r;
record r {
  char c; char t[4]; short s; unsigned short us; int i; unsigned int ui; long l;
  float f; double d; db_addr a; char m[2][3];
}
)",
                                    c, diags));
    return c.dict;
}

// Returns a reference into cols, so the vector must outlive the result.
const Column& column(const std::vector<Column>& cols, const char* name) {
    for (const Column& c : cols)
        if (c.name == name) return c;
    // Static, so that the reference stays valid after the return; ADD_FAILURE marks the test as
    // failed but lets it run on.
    static Column none;
    ADD_FAILURE() << "no column " << name;
    return none;
}

// Each text is parsed into the field's stored bytes and formatted back, which gives the canonical
// form: " 7 " comes back as 7 and +5 as 5. The limits are tried on both sides, such as 65535 and
// -1 for us. A char array keeps room for its NUL, so t[4] takes abc and refuses abcd. A date is
// accepted for a long, as 20240229, but not for a short, and it must exist in the calendar.
TEST(FieldValues, ParseFormatTable) {
    Dictionary d = values_dictionary();
    std::vector<Column> cols = record_columns(d, 0);
    struct Case {
        const char* column;
        const char* text;
        const char* formatted;  // null: the text is refused
    } cases[] = {
        {"c", "x", "x"},
        {"c", "", ""},
        {"c", "xy", nullptr},
        {"t", "abc", "abc"},
        {"t", "abcd", nullptr},
        {"t", "", ""},
        {"s", "-32768", "-32768"},
        {"s", "32768", nullptr},
        {"s", " 7 ", "7"},
        {"s", "2024-01-01", nullptr},
        {"us", "65535", "65535"},
        {"us", "-1", nullptr},
        {"us", "+5", "5"},
        {"i", "-2147483648", "-2147483648"},
        {"i", "2147483648", nullptr},
        {"i", "12x", nullptr},
        {"ui", "4294967295", "4294967295"},
        {"ui", "4294967296", nullptr},
        {"l", "2024-02-29", "20240229"},
        {"l", "2023-02-29", nullptr},
        {"l", "2024-13-01", nullptr},
        {"l", "", "0"},
        {"f", "1.5", "1.5"},
        {"f", "3.4028235e+38", "3.4028235e+38"},
        {"f", "1e39", nullptr},
        {"f", "nan", nullptr},
        {"d", "0.1", "0.1"},
        {"d", "-1e308", "-1e+308"},
        {"d", "1e999", nullptr},
        {"d", "1,5", nullptr},
        {"a", "0", "0"},
        {"a", "3:70000", "3:70000"},
        {"a", "256:1", nullptr},
        {"a", "1:0", nullptr},
        {"a", "x", nullptr},
        {"m[1]", "ab", "ab"},
        {"m[0]", "abc", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " <- '" + c.text + "'");
        const Column& col = column(cols, c.column);
        // Four guard bytes follow the field, and the loop below expects them to keep 0xEE whether
        // or not the text was accepted.
        std::vector<uint8_t> buf(static_cast<size_t>(col.length) + 4, 0xEE);
        std::string error;
        bool ok = parse_value(col, c.text, buf.data(), error);
        EXPECT_EQ(ok, c.formatted != nullptr) << error;
        for (size_t i = static_cast<size_t>(col.length); i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xEE);  // no overrun
        // A refusal must come with a message. Skipping here also keeps format_value away from
        // bytes that were not parsed, and a null expectation out of the comparison.
        if (!ok || c.formatted == nullptr) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::string out;
        format_value(col, buf.data(), out);
        EXPECT_EQ(out, c.formatted);
    }
}

// Arrays are spread out with the last index running fastest, and a struct array goes element by
// element, so n[0] and k[0] come before n[1]. The columns of p carry the member's name and the
// element's index without the p, and a char array stays one column.
TEST(FieldValues, ColumnsOfArraysAndStructs) {
    CompiledSchema c;
    std::vector<Diagnostic> diags;
    ASSERT_TRUE(compile_schema_text(R"(database v;
data file "v.dat" contains r;
record r { int g[2][2]; struct { char n[3]; short k; } p[2]; }
)",
                                    c, diags));
    std::vector<Column> cols = record_columns(c.dict, 0);
    std::vector<std::string> names;
    std::vector<int> offsets;
    for (const Column& col : cols) {
        names.push_back(col.name);
        offsets.push_back(col.offset);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"g[0][0]", "g[0][1]", "g[1][0]", "g[1][1]", "n[0]",
                                               "k[0]", "n[1]", "k[1]"}));
    // The fields are packed without alignment: four ints from 10 reach 26, n takes 3 bytes, so
    // k[0] sits at the odd offset 29, and the next element begins 5 bytes after the first, at 31.
    EXPECT_EQ(offsets, (std::vector<int>{10, 14, 18, 22, 26, 29, 31, 34}));
}

}  // namespace
