// CSV fields: which texts are quoted, and how quotes inside are doubled.
#include "output/csv_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CsvField, QuotesExactlyTheFieldsThatNeedIt) {
    struct Case {
        std::string text;
        std::string field;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"1234.50", "1234.50"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"in side", "in side"},
        {"-5", "-5"},
        {"=1+2", "=1+2"},  // written as it is: a reader must get the value back unchanged
    };
    for (const Case& c : cases) {
        std::string record = "x,";
        csv_append_field(record, c.text);
        EXPECT_EQ(record, "x," + c.field) << c.text;
    }
}

}  // namespace
