// Decoding of a job's registers on the server, against the table of cases that the web
// client's tests read too: both must show the same text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "engine/row_decoding.hpp"

namespace korvane::engine {
namespace {

// The path is built from the source directory, so the working directory of the test run does not
// matter. If the file cannot be opened the text stays empty and parse throws, so a missing table
// fails the test instead of passing with no cases.
boost::json::array shared_cases() {
    std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/tests/data/row_decoding_cases.json");
    std::stringstream text;
    text << file.rdbuf();
    return boost::json::parse(text.str()).at("cases").as_array();
}

TEST(RowDecoding, SharedCasesGiveTheClientsText) {
    const auto cases = shared_cases();
    // A table cut short would otherwise let the loop pass with hardly anything checked.
    ASSERT_GT(cases.size(), 30u);
    for (const auto& item : cases) {
        const auto& c = item.as_object();
        std::vector<std::uint16_t> registers;
        for (const auto& r : c.at("registers").as_array())
            registers.push_back(static_cast<std::uint16_t>(r.to_number<int>()));
        RowFormat row;
        row.format = c.at("format").as_string().c_str();
        // A key that is absent leaves the default of RowFormat in place, so such cases test the
        // defaults too.
        if (c.contains("order")) row.order = c.at("order").as_string().c_str();
        if (c.contains("length")) row.length = c.at("length").to_number<std::int64_t>();
        if (c.contains("factor")) row.factor = c.at("factor").to_number<double>();
        const std::string expected = c.at("text").as_string().c_str();
        SCOPED_TRACE(row.format + " " + row.order + " -> " + expected);
        // The width must match before decoding: ASSERT stops here rather than hand decode_value a
        // register count the format does not call for.
        ASSERT_EQ(row_width(row), registers.size());
        EXPECT_EQ(decode_value(registers, row).text, expected);
    }
}

TEST(RowDecoding, OffsetAddsAfterTheFactorAndNumbersFollowThePrintedValue) {
    struct Case {
        std::uint16_t raw;
        double factor, offset;
        const char* text;
    };
    // The factor comes first: 250 * 0.1 - 40 is -15, while adding the offset first would give 21.
    // In doubles 3 * 0.1 is slightly above 0.3, so that case shows the rounding in the text.
    for (const auto& c :
         std::vector<Case>{{3, 0.1, 0, "0.3"}, {250, 0.1, -40, "-15"}, {0, 1, 273.15, "273.15"}, {1, 1, 0.2, "1.2"}}) {
        RowFormat row;
        row.factor = c.factor;
        row.offset = c.offset;
        const auto value = decode_value(std::vector<std::uint16_t>{c.raw}, row);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(value.text, c.text);
        // Exact equality is meant: num has to be the printed text read back, not the unrounded
        // product.
        EXPECT_EQ(value.num, std::stod(c.text));
    }
}

TEST(RowDecoding, JobRowsFollowTheTableOfTheClient) {
    PollInfo info{.id = 1, .address = 100, .count = 7};
    info.rows.push_back({.address = 101, .format = "f32", .name = "flow", .unit = "m3/h"});
    info.rows.push_back({.address = 102, .format = "hex"});  // covered by the f32 at 101: not a row
    info.rows.push_back({.address = 104, .format = "u64"});  // needs 104..107, the read ends at 106
    const auto rows = job_rows(info);
    std::vector<std::int64_t> addresses;
    for (const auto& r : rows) addresses.push_back(r.address);
    // The job reads 100..106. Registers 100 and 103 have no description and get rows of their own,
    // 101 takes two registers, and nothing from 104 on becomes a row.
    EXPECT_EQ(addresses, (std::vector<std::int64_t>{100, 101, 103}));
    EXPECT_EQ(rows[1].format.name, "flow");
    // The offset counts registers from the start of the read: 101 - 100 = 1.
    EXPECT_EQ(rows[1].offset, 1u);
    EXPECT_EQ(rows[2].format.format, "u16");

    // Registers 1 and 2 hold 0x3F80 and 0, high word first, which is the float 1.0.
    PollSample sample{.ok = true, .registers = {7, 0x3F80, 0, 9, 1, 2, 3}};
    EXPECT_EQ(row_value(rows[1], sample)->text, "1");
    sample.registers.resize(2);  // a shorter read than the job says: no value, no overrun
    EXPECT_FALSE(row_value(rows[1], sample));
    // This row needs a single register, so it is the failed sample that leaves it without a value.
    EXPECT_FALSE(row_value(rows[0], PollSample{.ok = false, .code = "TIMEOUT_ERROR"}));
}

}  // namespace
}  // namespace korvane::engine
