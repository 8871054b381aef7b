// A current row for the evaluation tests: the small catalogue of the front-end tests (EMP and
// DEPT, the set DEPT_EMP, see lang/query_fixture.h), the path view DE (dept thru dept_emp to
// emp), and one hand-made record buffer to which every field's qualifier chain head is bound,
// as the run loop binds the fields of a record it has read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "driver/query_reset.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "eval/expr_eval.h"
#include "lang/actions.h"
#include "lang/parser.h"
#include "lang/query_fixture.h"
#include "output/dates.h"
#include "output/output_state.h"
#include "query/query_free.h"

class RowTest : public ::testing::Test {
  public:
    static constexpr int kEmp = QueryFixture::kEmp;
    static constexpr int kDept = QueryFixture::kDept;
    static constexpr int kName = QueryFixture::kName, kSalary = QueryFixture::kSalary,
                         kDeptId = QueryFixture::kDeptId, kCodes = QueryFixture::kCodes,
                         kGrid = QueryFixture::kGrid, kHired = QueryFixture::kHired,
                         kBoss = QueryFixture::kBoss, kId = QueryFixture::kId,
                         kDname = QueryFixture::kDname;

    void SetUp() override {
        reset_query_side();
        output_state.qdev = output_state.qdev_def = kDevNone;
        output_state.qinto = output_state.qinto_def = nullptr;
        std::memset(buffer_, 0, sizeof buffer_);
        bind(kEmp, true);
        bind(kDept, true);
        ASSERT_EQ(parse("RELATION de PATH dept THRU dept_emp TO emp THRU dept_emp"), kStatusView);
        qselfree();
        blocks_ = q_tracked_blocks();
    }

    void TearDown() override {
        qselfree();
        // Every text made while evaluating was released with its value or its query.
        if (count_blocks_) {
            EXPECT_EQ(q_tracked_blocks(), blocks_);
        }
        reset_query_side();
        q_status = 0;
    }

    // Field statements stay in the catalogue: a test that makes them does not count blocks.
    void keep_blocks() { count_blocks_ = false; }

    static FieldEntry& field(int i) { return db_global.field_table[i]; }

    char* at(int f) {
        EXPECT_LE(field(f).offset + field(f).length, static_cast<int>(sizeof buffer_));
        return reinterpret_cast<char*>(buffer_) + field(f).offset;
    }

    // Binds (or unbinds: the record is not read / a null occurrence) every field of a record.
    void bind(int record, bool bound) {
        for (int i = 0; i < db_global.size_fd; ++i) {
            if (field(i).record == record) qcatalog.qfldval[i].address = bound ? at(i) : nullptr;
        }
    }

    void put_text(int f, const char* text) {
        std::memset(at(f), 0, field(f).length);
        std::memcpy(at(f), text, std::min<std::size_t>(std::strlen(text), field(f).length));
    }
    void put_i16(int f, int16_t v) { put_le16(bytes(f), static_cast<uint16_t>(v)); }
    void put_i32(int f, int32_t v, int element = 0) {
        put_le32(bytes(f) + 4 * element, static_cast<uint32_t>(v));
    }
    void put_u32(int f, uint32_t v) { put_le32(bytes(f), v); }
    void put_i64(int f, int64_t v) { put_le64(bytes(f), static_cast<uint64_t>(v)); }
    void put_double(int f, double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        put_le64(bytes(f), bits);
    }
    void put_float(int f, float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        put_le32(bytes(f), bits);
    }

    // The standard row: EMP Smith, salary 1500.5, dept_id 3, codes 1 2 3, grid 0 ... 5, hired
    // 12/25/99 (packed), boss @1:5; DEPT id 3, dname Sales.
    void standard_row() {
        put_text(kName, "Smith");
        put_double(kSalary, 1500.5);
        put_i32(kDeptId, 3);
        for (int i = 0; i < 3; ++i) put_i32(kCodes, i + 1, i);
        for (int i = 0; i < 6; ++i) put_i32(kGrid, i, i);
        put_i64(kHired, 991225);
        put_i64(kBoss, static_cast<int64_t>((uint64_t{1} << 56) | 5));
        put_i32(kId, 3);
        put_text(kDname, "Sales");
    }

    int parse(const std::string& text) {
        qselfree();
        int32_t position = 0;
        const char* message = nullptr;
        return qparse(text.c_str(), &position, &message);
    }

    static SelectColumn& column(int c) { return qcatalog.qcol_list[c]; }

    // Evaluates column c of the parsed select into the column's value.
    static int eval_column(int c) { return expr_eval(column(c).expr, &column(c).value); }

    // A value as text for comparisons: "0" missing, "E" error, "N" NULL literal, otherwise the
    // letter of its type and its value (i int, u unsigned int, l long, U unsigned long,
    // F double, c text, d database address).
    static std::string show(const QueryValue& v) {
        char buffer[64];
        switch (v.type) {
            case kValNone:
                return "0";
            case kValError:
                return "E";
            case kValNull:
                return "N";
            case kValInt:
                return "i:" + std::to_string(v.value.ival);
            case kValUInt:
                return "u:" + std::to_string(v.value.uval);
            case kValLong:
                return "l:" + std::to_string(v.value.lval);
            case kValULong:
                return "U:" + std::to_string(v.value.ulval);
            case kValDouble:
                std::snprintf(buffer, sizeof buffer, "F:%.10g", v.value.dval);
                return buffer;
            case kValText:
                return v.value.sval == nullptr ? "c:(null)" : std::string("c:") + v.value.sval;
            case kValDbAddr:
                return "d:" + std::to_string(v.value.dba >> 56) + ":" +
                       std::to_string(v.value.dba & ((uint64_t{1} << 56) - 1));
            default:
                return "?" + std::to_string(v.type);
        }
    }

  private:
    unsigned char* bytes(int f) { return reinterpret_cast<unsigned char*>(at(f)); }

    QueryFixture catalogue_;
    unsigned char buffer_[256];
    int64_t blocks_ = 0;
    bool count_blocks_ = true;
};
