// The TCP writes of coils and register lists and the device identification, over real HTTP
// against the fake device: the exact request bytes, the answers, the failures and the records.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

using test::Bytes;
using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;
using test::post_json;

// A device that answers by `reply` and keeps the PDU of every request it read.
class RecordingDevice {
public:
    // The handler given to the device captures `this`, so the object must stay where it is while
    // the device runs. The request is stored before the reply is made, so a caller that has its
    // answer finds the request in the list.
    explicit RecordingDevice(std::function<Bytes(const DeviceRequest&)> reply)
        : device_([this, reply](const DeviceRequest& r) {
              {
                  // The lock covers just the append; `reply` runs outside it, so a slow reply
                  // function does not hold up requests().
                  std::lock_guard lock(lock_);
                  requests_.push_back(r.pdu);
              }
              const Bytes pdu = reply(r);
              // An empty PDU is the mark for silence, which lets a test script a time-out with the
              // same kind of function as a reply.
              if (pdu.empty()) return DeviceReply{};  // silent
              return DeviceReply{test::frame(r, pdu)};
          }) {}
    unsigned short port() const { return device_.port(); }
    // Returns a copy made under the lock, so the caller can compare it while the device goes on
    // recording.
    std::vector<Bytes> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }
    std::size_t connections() const { return device_.connections().size(); }

private:
    // Mutable because requests() is const and still has to lock.
    mutable std::mutex lock_;
    std::vector<Bytes> requests_;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the lock
    // and the list exist before the handler can run and outlast the device that uses them.
    FakeTcpDevice device_;
};

// The echo a well-behaved device gives a write: the function, the address and the value or quantity.
Bytes echo(const DeviceRequest& r) {
    // Five bytes are the whole of a single write. For a multiple write they leave out the byte
    // count and data: 0F 00 01 00 09 02 0D 01 is answered with 0F 00 01 00 09. The min() keeps a
    // shorter PDU from being read past its end.
    return Bytes(r.pdu.begin(), r.pdu.begin() + std::min<std::size_t>(5, r.pdu.size()));
}

// A device identification page: read code 1, conformity 0x81, then the objects.
Bytes id_page(std::optional<std::uint8_t> next, const std::vector<std::pair<std::uint8_t, std::string>>& objects) {
    // `next` sets two bytes: a value gives the "more follows" flag 0xFF and the next object's id,
    // nullopt gives 0x00 and 0. An id of 0 is therefore different from no next page, which the
    // test of a listing that does not advance relies on.
    Bytes pdu{0x2B,
              0x0E,
              0x01,
              0x81,
              static_cast<std::uint8_t>(next ? 0xFF : 0x00),
              next.value_or(0),
              static_cast<std::uint8_t>(objects.size())};
    // An object is its id, a one-byte length and the raw text, so values must stay within 255
    // bytes. The bytes are copied unchecked, which lets a test send text that is not UTF-8.
    for (const auto& [id, value] : objects) {
        pdu.push_back(id);
        pdu.push_back(static_cast<std::uint8_t>(value.size()));
        pdu.insert(pdu.end(), value.begin(), value.end());
    }
    return pdu;
}

class TcpWriteSet : public test::SharedServerSuite {
protected:
    // `members` follows a comma and must not be empty. The short connect_timeout keeps the case
    // with a silent device quick.
    static test::HttpResult call(const std::string& endpoint, unsigned short device_port, const std::string& members) {
        return post_json(server_->port(), "/api/" + endpoint,
                         fmt::format(R"({{"port": {}, "connect_timeout": 0.5, {}}})", device_port, members));
    }
};

TEST_F(TcpWriteSet, WritesSendExactRequestsAndAnswerWhatWasWritten) {
    struct Case {
        std::string endpoint;
        std::string members;
        // The PDU alone, from the function code on, as RecordingDevice stores it.
        Bytes request;
        std::string answer;
    };
    // Numbers go high byte first: address 258 is 01 02 and value 4660 is 12 34. A single coil is
    // written as FF 00 for on and 00 00 for off. In the nine-coil case the first eight values set
    // bits 0, 2 and 3, giving 0x0D, and the ninth gives 0x01, so the byte count is 2. Three
    // registers give a byte count of 6.
    const std::vector<Case> cases{
        {"write_coil_single",
         R"("address": 10, "value": true)",
         {0x05, 0x00, 0x0A, 0xFF, 0x00},
         R"({"ok":true,"written":true})"},
        {"write_coil_single",
         R"("address": 65535, "value": false)",
         {0x05, 0xFF, 0xFF, 0x00, 0x00},
         R"({"ok":true,"written":false})"},
        // nine coils: the first in the lowest bit of the first byte, the ninth alone in the second
        {"write_coils",
         R"("address": 1, "values": [true, false, true, true, false, false, false, false, true])",
         {0x0F, 0x00, 0x01, 0x00, 0x09, 0x02, 0x0D, 0x01},
         R"({"ok":true,"written":9})"},
        {"write_coils",
         R"("values": [false])",
         {0x0F, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00},
         R"({"ok":true,"written":1})"},
        {"write_holding_multiple",
         R"("address": 258, "values": [4660, 65535, 0])",
         {0x10, 0x01, 0x02, 0x00, 0x03, 0x06, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00},
         R"({"ok":true,"written":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members);
        RecordingDevice device(echo);
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.answer);
        // Comparing the whole list also proves that one request was sent, with no repeat after a
        // good answer.
        EXPECT_EQ(device.requests(), std::vector<Bytes>{c.request});
    }
}

TEST_F(TcpWriteSet, DeviceIdentificationFollowsThePagesOnOneConnection) {
    // Byte 3 of the request is the object id to start from. The first page names object 2 as next,
    // so the second request must ask for 2, and that page ends the listing.
    RecordingDevice device([](const DeviceRequest& r) {
        if (r.pdu.at(3) == 0) return id_page(2, {{0, "Acme"}, {1, "PX-7"}});
        // The explicit length of 5 counts the lone 0xFF byte, which cannot occur in UTF-8.
        return id_page(std::nullopt, {{2, std::string("v1.2\xFF", 5)}, {0x80, "Щит 3"}});
    });
    const auto r = call("read_device_id", device.port(), R"("category": "basic")");
    EXPECT_EQ(r.status, 200u);
    // The 0xFF byte comes back as the four characters \xff, whose backslash is doubled by JSON
    // escaping, while the valid Cyrillic text passes unchanged. Object 128 has no known name and
    // is labelled by its number.
    EXPECT_EQ(r.body, R"({"ok":true,"objects":[{"id":0,"name":"VendorName","value":"Acme"},)"
                      R"({"id":1,"name":"ProductCode","value":"PX-7"},)"
                      R"({"id":2,"name":"MajorMinorRevision","value":"v1.2\\xff"},)"
                      R"({"id":128,"name":"object 128","value":"Щит 3"}]})");
    // Read code 1 stands for the "basic" category in both requests; just the object id moves from
    // 0 to 2.
    EXPECT_EQ(device.requests(), (std::vector<Bytes>{{0x2B, 0x0E, 0x01, 0x00}, {0x2B, 0x0E, 0x01, 0x02}}));
    EXPECT_EQ(device.connections(), 1u);
}

TEST_F(TcpWriteSet, FailuresGiveTheOperationsTexts) {
    struct Case {
        std::string endpoint;
        std::string members;
        std::function<Bytes(const DeviceRequest&)> reply;
        unsigned status;
        std::string detail;
    };
    // Builds a device that refuses everything with one code: the function gets its high bit, so
    // 0x05 becomes 0x85. The code is captured by value because the returned lambda outlives this
    // call.
    const auto exception = [](std::uint8_t code) {
        return [code](const DeviceRequest& r) { return Bytes{static_cast<std::uint8_t>(r.pdu[0] | 0x80), code}; };
    };
    // Each page holds the object asked for and names the following id, so the listing does advance
    // and is stopped by the limit of 32 replies, not by the check for progress.
    const auto endless = [](const DeviceRequest& r) {
        return id_page(static_cast<std::uint8_t>(r.pdu[3] + 1), {{r.pdu[3], "x"}});
    };
    // Exception codes 2 and 3 appear as words, 1 and 4 as bare numbers, under a heading that
    // belongs to the operation. Replies that contradict the request fall under the protocol
    // heading instead. The "extended" case works because id_page() always writes read code 1,
    // while that category asks for 3.
    const std::vector<Case> cases{
        {"write_coil_single", R"("value": true)", exception(3), 502, "Ошибка записи COIL: неверное значение"},
        {"write_coils", R"("values": [true])", exception(2), 502, "Ошибка записи COILS: неверный адрес"},
        {"write_holding_multiple", R"("values": [1])", exception(4), 502, "Ошибка записи регистров: код 4"},
        {"read_device_id", "\"category\": \"regular\"", exception(1), 502, "Ошибка чтения идентификации: код 1"},
        {"write_coil_single", R"("value": true)",
         [](const DeviceRequest&) {
             // The value bytes are swapped, 00 FF in place of FF 00, so the address matches and
             // the value alone breaks the echo.
             return Bytes{0x05, 0, 0, 0x00, 0xFF};
         },
         502, "Ошибка протокола Modbus TCP: write reply 05 00 00 00 FF does not echo the request 05 00 00 FF 00"},
        {"write_holding_multiple", R"("address": 7, "values": [1, 2])",
         [](const DeviceRequest&) {
             // Right function and address, but a quantity of 1 for two registers.
             return Bytes{0x10, 0, 7, 0, 1};
         },
         502,
         "Ошибка протокола Modbus TCP: write reply 10 00 07 00 01 does not repeat the address and quantity 10 00 07 "
         "00 02"},
        {"write_coils", R"("values": [true])", [](const DeviceRequest&) { return Bytes{}; }, 504,
         "Нет ответа от устройства при записи"},
        {"read_device_id", "\"category\": \"basic\"",
         [](const DeviceRequest&) {
             // Claims more pages yet points back at object 0, which would loop without the check
             // for progress.
             return id_page(0, {{0, "x"}});
         },
         502, "Ошибка протокола Modbus TCP: device identification does not advance: next object 0 after object 0"},
        {"read_device_id", "\"category\": \"basic\"", endless, 502,
         "Ошибка протокола Modbus TCP: device identification still not complete after 32 replies"},
        {"read_device_id", "\"category\": \"basic\"",
         [](const DeviceRequest&) {
             auto page = id_page(std::nullopt, {{0, "abc"}});
             // Indexes 0 to 6 are the page header and 7 is the object id, so 8 is its length: 9 is
             // announced where 3 bytes follow.
             page[8] = 9;  // the object's length runs past the reply
             return page;
         },
         502, "Ошибка протокола Modbus TCP: device identification object 0 of 9 bytes runs past the reply"},
        {"read_device_id", "\"category\": \"extended\"", [](const DeviceRequest&) { return id_page(std::nullopt, {}); },
         502, "Ошибка протокола Modbus TCP: device identification reply with read code 1 to a request for 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.detail);
        RecordingDevice device([&c](const DeviceRequest& r) { return c.reply(r); });
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json().at("error").at("detail").as_string(), c.detail) << r.body;
        // a failed attempt is retried once, as for the reads
        EXPECT_GE(device.requests().size(), 2u);
    }
}

TEST_F(TcpWriteSet, RecordsRefuseWhatTheyCannotCarry) {
    // One echoing device serves all cases, since the accepted ones need a valid reply to reach
    // status 200.
    RecordingDevice device(echo);
    struct Case {
        std::string endpoint;
        std::string members;
        std::string member;  // empty: accepted
    };
    // Builds a JSON array of n equal items: list(3, "7") gives [7,7,7].
    auto list = [](std::size_t n, const std::string& item) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    // Limits are tried on both sides. 1968 coils and 123 registers both fill 246 data bytes and
    // pass; one more is refused. Three coils from 65533 end at 65535 and pass, while from 65534
    // they would reach 65536. That overrun is reported against `values`, not `address`, as is
    // 65500 with 37 registers. A bad element is named by its index.
    const std::vector<Case> cases{
        {"write_coil_single", "\"address\": 0", "value"},
        {"write_coil_single", R"("value": 1)", "value"},
        {"write_coil_single", R"("value": true, "address": 65536)", "address"},
        {"write_coils", R"("values": [])", "values"},
        {"write_coils", R"("values": [true, 1])", "values[1]"},
        {"write_coils", R"("values": true)", "values"},
        {"write_coils", "\"values\": " + list(1968, "true"), ""},
        {"write_coils", "\"values\": " + list(1969, "true"), "values"},
        {"write_coils", "\"address\": 65534, \"values\": " + list(3, "true"), "values"},
        {"write_coils", "\"address\": 65533, \"values\": " + list(3, "true"), ""},
        {"write_holding_multiple", R"("values": [1, true])", "values[1]"},
        {"write_holding_multiple", R"("values": [65536])", "values[0]"},
        {"write_holding_multiple", R"("values": [-1])", "values[0]"},
        {"write_holding_multiple", R"("values": [1.5])", "values[0]"},
        {"write_holding_multiple", "\"values\": " + list(123, "7"), ""},
        {"write_holding_multiple", "\"values\": " + list(124, "7"), "values"},
        {"write_holding_multiple", "\"address\": 65500, \"values\": " + list(37, "7"), "values"},
        {"write_holding_multiple", R"("address": 70000, "values": [1])", "address"},
        {"read_device_id", R"("category": "all")", "category"},
        {"read_device_id", R"("category": 1)", "category"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because the longest lists run to thousands.
        SCOPED_TRACE(c.endpoint + " " + c.members.substr(0, 80));
        const auto r = call(c.endpoint, device.port(), c.members);
        if (c.member.empty()) {
            EXPECT_EQ(r.status, 200u) << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 422u) << r.body;
        EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
        // The colon makes the match exact: "values:" is not found in "values[1]: ...", so an error
        // on the list and one on an element stay distinct.
        EXPECT_NE(std::string(r.json().at("error").at("detail").as_string()).find(c.member + ":"), std::string::npos)
            << r.body;
    }
}

TEST_F(TcpWriteSet, RecordsShowTheirArraysInTheApiDescription) {
    // The document is kept in a local because the references below point into it.
    const auto doc = test::get(server_->port(), "/openapi.json").json();
    const auto& schemas = doc.at("components").at("schemas");
    const auto& coils = schemas.at("WriteCoilsReq").at("properties").at("values");
    EXPECT_EQ(coils.at("type"), "array");
    EXPECT_EQ(coils.at("items").at("type"), "boolean");
    EXPECT_EQ(coils.at("minItems"), 1);
    // The published limits are the ones the requests are held to in the test above: 1968 coils and
    // 123 registers.
    EXPECT_EQ(coils.at("maxItems"), 1968);
    const auto& registers = schemas.at("WriteHoldingMultipleReq").at("properties").at("values");
    // Compared as a whole object, so an additional or missing keyword in the item schema fails
    // too.
    EXPECT_EQ(registers.at("items"), (boost::json::value{{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}}));
    EXPECT_EQ(registers.at("maxItems"), 123);
    EXPECT_EQ(schemas.at("WriteCoilSingleReq").at("properties").at("value").at("type"), "boolean");
    EXPECT_EQ(schemas.at("ReadDeviceIdReq").at("properties").at("category").at("default"), "basic");
    EXPECT_TRUE(doc.at("paths").as_object().contains("/api/rtu/write_holding_multiple"));
}

}  // namespace
}  // namespace korvane
