// The RTU writes of coils and register lists and the device identification on a scripted
// serial line: the request PDUs on the line, the answers, the records, the failure texts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_serial_binding.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests post JSON to the RTU routes of a server in this process and check both ends: the HTTP
// answer, and the request PDUs and log records the post left behind. An outcome is queued on the
// scripted line before the post that meets it; the writes posted with nothing queued are answered
// as done. SetUp makes the connection, so a test body starts with an open line, and TearDown drops
// it. The line keeps its calls for the whole test, so the looping tests count requests before and
// after a post.
class RtuWriteSet : public ::testing::Test {
protected:
    // Has to stand before server, whose initialiser takes this pointer: members are built in the
    // order they are declared.
    std::shared_ptr<test::FakeSerialBinding> line = std::make_shared<test::FakeSerialBinding>();
    test::RtuLogCapture log;
    test::InProcessServer server{nullptr, {}, line};

    // A failed connect is fatal here: gtest then skips the test body but still runs TearDown.
    void SetUp() override { ASSERT_EQ(post("connect", R"({"port":"/dev/ttyFAKE0"})").status, 200u); }
    void TearDown() override { post("disconnect", "{}"); }

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    // Picks the calls that start with "unit ", in call order, so opening the port or setting a
    // time limit does not count as a request. An entry such as "unit 7: 05 00 03 FF 00" holds the
    // unit and then the PDU in hex, function code first.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& name : line->call_names())
            if (name.starts_with("unit ")) out.push_back(name);
        return out;
    }
    // The whole text of a record must match, not a part of it.
    bool logged(const std::string& text) const {
        for (const auto& record : log.records())
            if (record.text == text) return true;
        return false;
    }
};

TEST_F(RtuWriteSet, WritesGoOutOnceAndAnswerWritten) {
    struct Case {
        std::string route;
        std::string body;
        std::string request;
        std::string record;
    };
    // Coils are packed eight to a byte, the lowest address in the lowest bit. The ten values here
    // have coils 1, 2 and 9 set: the first byte is 2 + 4 = 06, the second has bit 1 set and is 02,
    // and the 02 before them is the byte count. A body without address or unit goes to address 0
    // of unit 1.
    const std::vector<Case> cases{
        {"write_coil_single", R"({"address":3,"value":true,"unit":7})", "unit 7: 05 00 03 FF 00",
         "Записано значение True в coil 3"},
        {"write_coil_single", R"({"value":false})", "unit 1: 05 00 00 00 00", "Записано значение False в coil 0"},
        {"write_coils", R"({"address":16,"values":[false,true,true,false,false,false,false,false,false,true]})",
         "unit 1: 0F 00 10 00 0A 02 06 02", "Записано 10 coils с адреса 16"},
        {"write_holding_multiple", R"({"address":40,"values":[1,43981]})", "unit 1: 10 00 28 00 02 04 00 01 AB CD",
         "Записано 2 регистров с адреса 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        // Without this a record left by an earlier case could satisfy the check of this one.
        log.clear();
        const auto before = requests().size();
        const auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true,"written":true})");
        // Fatal, because back() on the next line needs at least one request to look at.
        ASSERT_EQ(requests().size(), before + 1);
        EXPECT_EQ(requests().back(), c.request);
        EXPECT_TRUE(logged(c.record));
    }
}

TEST_F(RtuWriteSet, DeviceIdentificationReadsEveryPage) {
    // FF says more objects follow and the next 03 says where to go on; then come three objects,
    // each as id, length and bytes.
    line->push_request({.pdu = {0x2B, 0x0E, 0x02, 0x82, 0xFF, 0x03, 0x03, 0, 1, 'A', 1, 1, 'B', 2, 1, 'C'}});
    // The last page: no more to follow, two objects. Object 3 is empty and id 4 is skipped, and
    // both must survive into the answer as they are. E9 alone is not valid UTF-8, so it is shown
    // as the four characters \xe9, with the backslash doubled by JSON.
    line->push_request({.pdu = {0x2B, 0x0E, 0x02, 0x82, 0x00, 0x00, 0x02, 3, 0, 5, 2, 'M', 0xE9}});
    const auto r = post("read_device_id", R"({"category":"regular"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"objects":[{"id":0,"name":"VendorName","value":"A"},)"
                      R"({"id":1,"name":"ProductCode","value":"B"},{"id":2,"name":"MajorMinorRevision","value":"C"},)"
                      R"({"id":3,"name":"VendorUrl","value":""},{"id":5,"name":"ModelName","value":"M\\xe9"}]})");
    // The second request starts at object 3, the id the first page named.
    EXPECT_EQ(requests(), (std::vector<std::string>{"unit 1: 2B 0E 02 00", "unit 1: 2B 0E 02 03"}));
    EXPECT_TRUE(logged("Прочитано 5 объектов идентификации"));
}

TEST_F(RtuWriteSet, FailuresGiveTheOperationsTexts) {
    struct Case {
        std::string route;
        std::string body;
        test::FakeRequest outcome;
        unsigned status;
        std::string detail;
    };
    using Kind = test::FakeRequest::Kind;
    // The status follows the kind of failure: an i/o failure gives 504, while an exception reply
    // or a protocol failure gives 502. Two replies are well formed but wrong in content: one
    // confirms 3 registers where 2 were written, the other promises more objects but names object
    // 0 again, which would repeat the same page without end.
    const std::vector<Case> cases{
        {"write_coil_single",
         R"({"address":9,"value":true})",
         {.exception = 2},
         502,
         "Неожиданная ошибка при записи coil: Ошибка записи coil 9: exception reply to function 5 (Write Single "
         "Coil): code 2, Illegal data address"},
        {"write_coils",
         R"({"values":[true]})",
         {.kind = Kind::protocol_failure, .text = "reply from unit 3"},
         502,
         "Ошибка протокола при записи coils: reply from unit 3"},
        {"write_holding_multiple",
         R"({"address":1,"values":[5,6]})",
         {.pdu = {0x10, 0, 1, 0, 3}},
         502,
         "Ошибка протокола при записи регистров: write reply 10 00 01 00 03 does not repeat the address and "
         "quantity 10 00 01 00 02"},
        {"read_device_id",
         "{}",
         {.exception = 1},
         502,
         "Неожиданная ошибка при чтении идентификации: Ошибка чтения идентификации: exception reply to function 43 "
         "(Read Device Identification): code 1, Illegal function"},
        {"read_device_id",
         "{}",
         {.pdu = {0x2B, 0x0E, 0x01, 0x81, 0xFF, 0x00, 0x01, 0, 1, 'A'}},
         502,
         "Ошибка протокола при чтении идентификации: device identification does not advance: next object 0 after "
         "object 0"},
        {"write_holding_multiple",
         R"({"values":[1]})",
         {.kind = Kind::io_failure, .text = "Connection timed out"},
         504,
         "Ошибка ввода-вывода при записи регистров: Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.detail);
        // Queued before the post, which returns when the exchange is over. Each case sends one
        // request and so uses up its one outcome.
        line->push_request(c.outcome);
        const auto before = requests().size();
        const auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json().at("error").at("detail").as_string(), c.detail);
        EXPECT_EQ(requests().size(), before + 1);  // sent once, never retried
    }
}

TEST_F(RtuWriteSet, RecordsRefuseWhatTheyCannotCarryBeforeTheLine) {
    struct Case {
        std::string route;
        std::string body;
        std::string member;
    };
    // Types are strict: a coil takes true or false and not 0 or 1, and a register does not take
    // false. Two coils from 65535 would need address 65536, so the range is checked together with
    // the list length. Where one element is at fault the error names its index.
    const std::vector<Case> cases{
        {"write_coil_single", R"({"address":1})", "value"},
        {"write_coil_single", R"({"value":0})", "value"},
        {"write_coils", R"({"values":[]})", "values"},
        {"write_coils", R"({"values":[1]})", "values[0]"},
        {"write_coils", R"({"address":65535,"values":[true,true]})", "values"},
        {"write_holding_multiple", R"({"values":[false]})", "values[0]"},
        {"write_holding_multiple", R"({"values":[70000]})", "values[0]"},
        {"write_holding_multiple", R"({"address":-1,"values":[1]})", "address"},
        {"read_device_id", R"({"category":"Basic"})", "category"},
        {"read_device_id", R"({"unit":0})", "unit"},
    };
    const auto before = requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        const auto r = post(c.route, c.body);
        ASSERT_EQ(r.status, 422u) << r.body;
        // The colon keeps "values:" apart from "values[0]:", so an error about the list cannot
        // pass for one about an element.
        EXPECT_NE(std::string(r.json().at("error").at("detail").as_string()).find(c.member + ":"), std::string::npos)
            << r.body;
    }
    // Checked once after the loop: a refused body must not have put a request on the line.
    EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace korvane
