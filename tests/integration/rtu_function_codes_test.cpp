// The less common function codes on the RTU routes (mask write, read/write registers,
// exception status, diagnostics echo, server id, raw frames) on a scripted serial line: the
// request PDUs on the line, the answers, the failure texts, what the records refuse.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_serial_binding.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

// Sends the less common RTU requests through the HTTP routes of a server in this process and
// checks both ends of the exchange: the PDU that reached the scripted line, and the status and
// text that came back. The fixture connects the fake port first; a test then queues an outcome,
// posts a body and compares the recorded requests. One connection serves a whole table of cases,
// so a case depends on the line still being open after the one before it.
class RtuFunctionCodes : public ::testing::Test {
protected:
    // Declared before the server, which takes it at construction. Members are destroyed in reverse
    // order, so the server goes first, while the line and the log capture still exist.
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;
    test::InProcessServer server{nullptr, {}, line};

    // A fatal failure here makes gtest skip the test body, so no test runs without an open line.
    void SetUp() override { ASSERT_EQ(post("connect", R"({"port":"/dev/ttyFAKE0"})").status, 200u); }
    void TearDown() override { post("disconnect", "{}"); }

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& name : line->call_names())
            if (name.starts_with("unit ")) out.push_back(name);
        return out;
    }
};

TEST_F(RtuFunctionCodes, EachFunctionSendsItsRequestOnceAndAnswersItsReply) {
    struct Case {
        std::string route;
        std::string body;
        std::vector<std::uint8_t> reply;
        std::string request;
        std::string answer;
    };
    // Members left out show their defaults: address 0 and unit 1. The reply bytes 12 34 read as
    // 0x1234 = 4660, and with little byte order as 0x3412 = 13330, while the written value 1 still
    // goes out as 00 01: the order applies to the values read. In the server id reply 3 is the
    // byte count, 1 the id, FF the run indicator, and 33 is left as data.
    const std::vector<Case> cases{
        {"mask_write",
         R"({"address":4,"and_mask":61680,"or_mask":15,"unit":9})",
         {22, 0, 4, 0xF0, 0xF0, 0, 0x0F},
         "unit 9: 16 00 04 F0 F0 00 0F",
         R"({"ok":true,"address":4,"and_mask":61680,"or_mask":15})"},
        {"read_write_multiple",
         R"({"read_address":10,"read_count":1,"write_address":20,"values":[1,2]})",
         {23, 2, 0x12, 0x34},
         "unit 1: 17 00 0A 00 01 00 14 00 02 04 00 01 00 02",
         R"({"ok":true,"values":[4660],"registers":[4660]})"},
        {"read_write_multiple",
         R"({"read_count":1,"values":[1],"byte_order":"little"})",
         {23, 2, 0x12, 0x34},
         "unit 1: 17 00 00 00 01 00 00 00 01 02 00 01",
         R"({"ok":true,"values":[13330],"registers":[13330]})"},
        {"read_exception_status", "{}", {7, 0x80}, "unit 1: 07", R"({"ok":true,"status":128})"},
        {"diagnostic_echo",
         R"({"data":"CAFE"})",
         {8, 0, 0, 0xCA, 0xFE},
         "unit 1: 08 00 00 CA FE",
         R"({"ok":true,"data":"cafe"})"},
        {"report_server_id",
         "{}",
         {17, 3, 1, 0xFF, 0x33},
         "unit 1: 11",
         R"({"ok":true,"server_id":1,"run_indicator":true,"data":"33"})"},
        {"raw",
         R"({"function":65,"data":"00 01"})",
         {65, 0xAA},
         "unit 1: 41 00 01",
         R"({"ok":true,"function":65,"data":"aa"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        line->push_request({.pdu = c.reply});
        // The record grows over the whole table, so a case is measured by the difference from
        // here.
        const auto before = requests().size();
        const auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.answer);
        // Has to be fatal: back() on an empty list would be undefined.
        ASSERT_EQ(requests().size(), before + 1);
        EXPECT_EQ(requests().back(), c.request);
    }
}

TEST_F(RtuFunctionCodes, FailuresGiveTheOperationsTexts) {
    struct Case {
        std::string route;
        std::string body;
        test::FakeRequest outcome;
        unsigned status;
        std::string detail;
    };
    using Kind = test::FakeRequest::Kind;
    // The replies fail at different checks: an echo that differs (mask 3 for 2), a count that
    // differs (4 bytes are 2 registers, 3 were asked), a PDU cut short, an exception. 0xC1 is 65 +
    // 0x80, the exception form of function 65, and the byte after it is the code. The timeout has
    // to stand last: a line failure closes the line, and a case after it would meet 503.
    const std::vector<Case> cases{
        {"mask_write",
         R"({"address":4,"and_mask":1,"or_mask":2})",
         {.pdu = {22, 0, 4, 0, 1, 0, 3}},
         502,
         "Ошибка протокола при записи регистра по маске: mask write reply 16 00 04 00 01 00 03 does not echo the "
         "request 16 00 04 00 01 00 02"},
        {"mask_write",
         R"({"address":4,"and_mask":1,"or_mask":2})",
         {.exception = 2},
         502,
         "Неожиданная ошибка при записи регистра по маске: Ошибка записи регистра 4 по маске: exception reply to "
         "function 22 (Mask Write Register): code 2, Illegal data address"},
        {"read_write_multiple",
         R"({"read_count":3,"values":[1]})",
         {.pdu = {23, 4, 0, 1, 0, 2}},
         502,
         "Ошибка протокола при чтении/записи регистров: reply with 2 registers to a request for 3"},
        {"read_exception_status",
         "{}",
         {.pdu = {7}},
         502,
         "Ошибка протокола при чтении статуса исключений: exception status reply of 1 bytes (expected 2)"},
        {"diagnostic_echo",
         R"({"data":"01"})",
         {.pdu = {8, 0, 0, 2}},
         502,
         "Ошибка протокола при диагностике: diagnostics reply 08 00 00 02 does not echo the request 08 00 00 01"},
        {"report_server_id",
         "{}",
         {.pdu = {17, 3, 1, 0xFF}},
         502,
         "Ошибка протокола при чтении идентификатора устройства: reply with byte count 3 but 2 data bytes"},
        {"raw",
         R"({"function":65})",
         {.pdu = {0xC1, 1}},
         502,
         "Неожиданная ошибка запроса: Ошибка запроса: exception reply to function 65: code 1, Illegal function"},
        {"raw",
         R"({"function":65})",
         {.pdu = {0x41 + 1}},
         502,
         "Ошибка протокола Modbus RTU: reply with function code 66 to a request of function 65"},
        {"raw",
         R"({"function":65})",
         {.kind = Kind::io_failure, .text = "Connection timed out"},
         504,
         "Ошибка ввода-вывода Modbus RTU: Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.detail);
        line->push_request(c.outcome);
        const auto before = requests().size();
        const auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json().at("error").at("detail").as_string(), c.detail);
        EXPECT_EQ(requests().size(), before + 1);  // sent once, never retried
    }
}

TEST_F(RtuFunctionCodes, RecordsRefuseWhatTheyCannotCarryBeforeTheLine) {
    struct Case {
        std::string route;
        std::string body;
        std::string member;
    };
    // 65536 does not fit 16 bits, and two registers written from 65535 would run on to 65536.
    // Function 200 has the 0x80 bit that marks exception replies. A lone hex digit is half a byte,
    // and a 0x prefix is refused as well.
    const std::vector<Case> cases{
        {"mask_write", R"({"address":0,"and_mask":0,"or_mask":65536})", "or_mask"},
        {"mask_write", R"({"address":0,"or_mask":0})", "and_mask"},
        {"read_write_multiple", R"({"values":[1]})", "read_count"},
        {"read_write_multiple", R"({"read_count":1,"values":[]})", "values"},
        {"read_write_multiple", R"({"read_count":1,"write_address":65535,"values":[1,2]})", "values"},
        {"diagnostic_echo", R"({"data":"1"})", "data"},
        {"diagnostic_echo", R"({"data":"0x10"})", "data"},
        {"raw", R"({"function":200})", "function"},
        {"raw", R"({"function":1,"data":"gg"})", "data"},
        {"report_server_id", R"({"unit":0})", "unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        const auto r = post(c.route, c.body);
        ASSERT_EQ(r.status, 422u) << r.body;
        // The colon ties the match to the member reported, so the bare word elsewhere in the text
        // is not enough.
        EXPECT_NE(std::string(r.json().at("error").at("detail").as_string()).find(c.member + ":"), std::string::npos)
            << r.body;
    }
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace korvane
