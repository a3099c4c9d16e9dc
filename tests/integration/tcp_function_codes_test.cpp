// The less common function codes on the Modbus TCP routes (mask write, read/write registers,
// exception status, diagnostics echo, server id, raw frames), over real HTTP against the fake
// device, with MBAP framing and with RTU frames over the connection: the exact requests, the
// answers, the failures, what is retried and what is refused before anything is sent.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "modbus/framing/rtu.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"

namespace korvane {
namespace {

using test::Bytes;
using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;

// A device that answers each request PDU by `reply` (empty: silence), framed as its framing
// wants, and keeps every request PDU it read.
class PduDevice {
public:
    PduDevice(std::function<Bytes(const DeviceRequest&)> reply, bool rtu)
        : device_(
              [this, reply, rtu](const DeviceRequest& r) {
                  {
                      std::lock_guard lock(lock_);
                      requests_.push_back(r.pdu);
                  }
                  const Bytes pdu = reply(r);
                  if (pdu.empty()) return DeviceReply{};
                  return DeviceReply{rtu ? framing::rtu::frame(r.unit, pdu) : test::frame(r, pdu)};
              },
              {.rtu = rtu}) {}
    unsigned short port() const { return device_.port(); }
    std::vector<Bytes> requests() const {
        std::lock_guard lock(lock_);
        return requests_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Bytes> requests_;
    FakeTcpDevice device_;
};

Bytes echo(const DeviceRequest& r) { return r.pdu; }

// The echo for most, and for read/write registers zeros for the registers read.
Bytes well_behaved(const DeviceRequest& r) {
    if (r.function() != 23) return r.pdu;
    const auto count = static_cast<std::uint8_t>(r.second());
    Bytes pdu{23, static_cast<std::uint8_t>(count * 2)};
    pdu.resize(pdu.size() + count * 2u, 0);
    return pdu;
}

class TcpFunctionCodes : public test::SharedServerSuite, public ::testing::WithParamInterface<std::string> {
protected:
    bool rtu() const { return GetParam() == "rtu"; }
    static test::HttpResult call(const std::string& endpoint, unsigned short device_port, const std::string& members) {
        return test::post_json(server_->port(), "/api/" + endpoint,
                               fmt::format(R"({{"port": {}, "framing": "{}", "connect_timeout": 0.5, {}}})",
                                           device_port, GetParam(), members));
    }
};

INSTANTIATE_TEST_SUITE_P(Framings, TcpFunctionCodes, ::testing::Values("mbap", "rtu"));

TEST_P(TcpFunctionCodes, EachFunctionSendsItsRequestAndAnswersItsReply) {
    struct Case {
        std::string endpoint;
        std::string members;
        Bytes request;
        std::function<Bytes(const DeviceRequest&)> reply;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"mask_write",
         R"("address": 260, "and_mask": 242, "or_mask": 37)",
         {22, 1, 4, 0, 0xF2, 0, 0x25},
         echo,
         R"({"ok":true,"address":260,"and_mask":242,"or_mask":37})"},
        {"read_write_multiple",
         R"("read_address": 3, "read_count": 2, "write_address": 16, "values": [43981])",
         {23, 0, 3, 0, 2, 0, 0x10, 0, 1, 2, 0xAB, 0xCD},
         [](const DeviceRequest&) { return Bytes{23, 4, 0x12, 0x34, 0xAB, 0xCD}; },
         R"({"ok":true,"values":[4660,43981],"registers":[4660,43981]})"},
        // the byte settings of the register reads hold for the registers read here too
        {"read_write_multiple",
         R"("read_count": 2, "values": [1], "byte_order": "little", "word_swap": true)",
         {23, 0, 0, 0, 2, 0, 0, 0, 1, 2, 0, 1},
         [](const DeviceRequest&) { return Bytes{23, 4, 0x12, 0x34, 0xAB, 0xCD}; },
         R"({"ok":true,"values":[52651,13330],"registers":[52651,13330]})"},
        {"read_exception_status",
         R"("unit": 3)",
         {7},
         [](const DeviceRequest&) {
             return Bytes{7, 0x6D};
         },
         R"({"ok":true,"status":109})"},
        // a diagnostics echo carries no length: over RTU framing it ends where the connection falls quiet
        {"diagnostic_echo",
         R"("data": "0A ff 10")",
         {8, 0, 0, 0x0A, 0xFF, 0x10},
         echo,
         R"({"ok":true,"data":"0aff10"})"},
        {"diagnostic_echo", R"("unit": 1)", {8, 0, 0}, echo, R"({"ok":true,"data":""})"},
        {"report_server_id",
         R"("unit": 1)",
         {17},
         [](const DeviceRequest&) { return Bytes{17, 4, 42, 0xFF, 'a', 'b'}; },
         R"({"ok":true,"server_id":42,"run_indicator":true,"data":"6162"})"},
        {"report_server_id",
         R"("unit": 1)",
         {17},
         [](const DeviceRequest&) {
             return Bytes{17, 2, 7, 0x00};
         },
         R"({"ok":true,"server_id":7,"run_indicator":false,"data":""})"},
        // a user function code: its reply's length is known to nobody but the device
        {"raw",
         R"("function": 65, "data": "0102")",
         {65, 1, 2},
         [](const DeviceRequest&) { return Bytes{65, 9, 8, 7, 6, 5}; },
         R"({"ok":true,"function":65,"data":"0908070605"})"},
        // a function the framing knows: its reply is taken by its own length
        {"raw",
         R"("function": 3, "data": "00000002")",
         {3, 0, 0, 0, 2},
         [](const DeviceRequest&) { return Bytes{3, 4, 0, 1, 0, 2}; },
         R"({"ok":true,"function":3,"data":"0400010002"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members);
        PduDevice device(c.reply, rtu());
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(device.requests(), std::vector<Bytes>{c.request});
    }
}

TEST_P(TcpFunctionCodes, FailuresGiveTheOperationsTextsAndOnlyRawFramesAreNeverSentTwice) {
    struct Case {
        std::string endpoint;
        std::string members;
        std::function<Bytes(const DeviceRequest&)> reply;
        unsigned status;
        std::string detail;
        std::size_t requests;  // a failed attempt is retried once, but for raw frames
    };
    const auto exception = [](std::uint8_t code) {
        return [code](const DeviceRequest& r) { return Bytes{static_cast<std::uint8_t>(r.pdu[0] | 0x80), code}; };
    };
    const auto silent = [](const DeviceRequest&) { return Bytes{}; };
    const std::vector<Case> cases{
        {"mask_write", R"("address": 1, "and_mask": 0, "or_mask": 1)",
         [](const DeviceRequest&) { return Bytes{22, 0, 1, 0, 0, 0, 2}; }, 502,
         "Ошибка протокола Modbus TCP: mask write reply 16 00 01 00 00 00 02 does not echo the request 16 00 01 00 "
         "00 00 01",
         2},
        {"mask_write", R"("address": 1, "and_mask": 0, "or_mask": 1)", exception(2), 502,
         "Ошибка записи регистра по маске: неверный адрес", 2},
        {"mask_write", R"("address": 1, "and_mask": 0, "or_mask": 1)", silent, 504,
         "Нет ответа от устройства при записи", 2},
        {"read_write_multiple", R"("read_count": 2, "values": [1])",
         [](const DeviceRequest&) {
             return Bytes{23, 2, 0, 1};
         },
         502, "Ошибка протокола Modbus TCP: reply with 1 registers to a request for 2", 2},
        {"read_exception_status", R"("unit": 1)", exception(1), 502, "Ошибка чтения статуса исключений: код 1", 2},
        {"diagnostic_echo", R"("data": "0102")",
         [](const DeviceRequest&) {
             return Bytes{8, 0, 0, 1, 3};
         },
         502, "Ошибка протокола Modbus TCP: diagnostics reply 08 00 00 01 03 does not echo the request 08 00 00 01 02",
         2},
        {"report_server_id", R"("unit": 1)",
         [](const DeviceRequest&) {
             return Bytes{17, 2, 42, 0x01};
         },
         502, "Ошибка протокола Modbus TCP: server id reply with run indicator 01 (00 or FF)", 2},
        {"raw", R"("function": 65)", exception(1), 502, "Ошибка запроса: код 1", 1},
        {"raw", R"("function": 65)",
         [](const DeviceRequest&) {
             return Bytes{66, 1};
         },
         502, "Ошибка протокола Modbus TCP: reply with function code 66 to a request of function 65", 1},
        {"raw", R"("function": 65)", silent, 504, "Нет ответа от устройства", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.detail);
        PduDevice device(c.reply, rtu());
        const auto r = call(c.endpoint, device.port(), c.members);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json().at("error").at("detail").as_string(), c.detail) << r.body;
        EXPECT_EQ(device.requests().size(), c.requests);
    }
}

TEST_P(TcpFunctionCodes, RecordsRefuseWhatTheyCannotCarry) {
    PduDevice device(well_behaved, rtu());
    struct Case {
        std::string endpoint;
        std::string members;
        std::string member;  // empty: accepted
    };
    std::string many = "[1";
    for (int i = 1; i < 121; ++i) many += ",1";
    const std::vector<Case> cases{
        {"mask_write", R"("address": 0, "and_mask": 65536, "or_mask": 0)", "and_mask"},
        {"mask_write", R"("address": 0, "and_mask": 0)", "or_mask"},
        {"mask_write", R"("address": 65536, "and_mask": 0, "or_mask": 0)", "address"},
        {"read_write_multiple", R"("read_count": 126, "values": [1])", "read_count"},
        {"read_write_multiple", R"("read_address": 65535, "read_count": 2, "values": [1])", "read_count"},
        {"read_write_multiple", R"("write_address": 65535, "values": [1, 2])", "values"},
        {"read_write_multiple", R"("values": )" + many + "]", ""},
        {"read_write_multiple", R"("values": )" + many + ",1]", "values"},
        {"diagnostic_echo", R"("data": "abc")", "data"},
        {"diagnostic_echo", R"("data": "zz")", "data"},
        {"diagnostic_echo", "\"data\": \"" + std::string(502, 'a') + "\"", "data"},
        {"diagnostic_echo", "\"data\": \"" + std::string(500, 'a') + "\"", ""},
        {"raw", R"("function": 128)", "function"},
        {"raw", R"("function": 0)", "function"},
        {"raw", R"("data": "01")", "function"},
        {"raw", "\"function\": 65, \"data\": \"" + std::string(506, 'F') + "\"", "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members.substr(0, 80));
        const auto r = call(c.endpoint, device.port(), c.members);
        if (c.member.empty()) {
            EXPECT_EQ(r.status, 200u) << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 422u) << r.body;
        EXPECT_EQ(r.json().at("error").at("code"), "VALIDATION_ERROR");
        EXPECT_NE(std::string(r.json().at("error").at("detail").as_string()).find(c.member + ":"), std::string::npos)
            << r.body;
    }
}

TEST_P(TcpFunctionCodes, UnitZeroOverRtuFramingBroadcastsTheMaskWriteAndRefusesTheRest) {
    PduDevice device(well_behaved, rtu());
    const auto mask = call("mask_write", device.port(), R"("unit": 0, "address": 5, "and_mask": 1, "or_mask": 2)");
    EXPECT_EQ(mask.status, 200u) << mask.body;
    EXPECT_EQ(mask.body, R"({"ok":true,"address":5,"and_mask":1,"or_mask":2})");
    if (!rtu()) return;  // MBAP: unit 0 is an address like any other
    for (const char* endpoint :
         {"read_write_multiple", "read_exception_status", "diagnostic_echo", "report_server_id", "raw"}) {
        SCOPED_TRACE(endpoint);
        const auto r = call(endpoint, device.port(), R"("unit": 0, "values": [1], "function": 65)");
        ASSERT_EQ(r.status, 422u) << r.body;
        EXPECT_NE(r.body.find("unit: 0 is a broadcast"), std::string::npos) << r.body;
    }
}

TEST(TcpFunctionCodesApi, EachRouteHasItsRecordInTheApiDescription) {
    test::InProcessServer server;
    const auto doc = test::get(server.port(), "/openapi.json").json();
    const auto& paths = doc.at("paths").as_object();
    const auto& schemas = doc.at("components").at("schemas");
    struct Route {
        std::string path;
        std::string record;
        std::string member;
    };
    for (const auto& route :
         {Route{"/api/mask_write", "MaskWriteReq", "or_mask"},
          Route{"/api/read_write_multiple", "ReadWriteMultipleReq", "write_address"},
          Route{"/api/read_exception_status", "DeviceOnlyReq", "unit"},
          Route{"/api/report_server_id", "DeviceOnlyReq", "unit"},
          Route{"/api/diagnostic_echo", "DiagnosticEchoReq", "data"}, Route{"/api/raw", "RawFrameReq", "function"},
          Route{"/api/rtu/mask_write", "ModbusRtuMaskWriteReq", "and_mask"},
          Route{"/api/rtu/read_write_multiple", "ModbusRtuReadWriteReq", "read_count"},
          Route{"/api/rtu/read_exception_status", "ModbusRtuDeviceOnlyReq", "unit"},
          Route{"/api/rtu/report_server_id", "ModbusRtuDeviceOnlyReq", "unit"},
          Route{"/api/rtu/diagnostic_echo", "ModbusRtuDiagnosticEchoReq", "data"},
          Route{"/api/rtu/raw", "ModbusRtuRawReq", "function"}}) {
        SCOPED_TRACE(route.path);
        ASSERT_TRUE(paths.contains(route.path));
        EXPECT_EQ(paths.at(route.path)
                      .at("post")
                      .at("requestBody")
                      .at("content")
                      .at("application/json")
                      .at("schema")
                      .at("$ref")
                      .as_string(),
                  "#/components/schemas/" + route.record);
        EXPECT_TRUE(schemas.at(route.record).at("properties").as_object().contains(route.member));
    }
    EXPECT_EQ(schemas.at("RawFrameReq").at("properties").at("function").at("maximum"), 127);
    EXPECT_EQ(schemas.at("ReadWriteMultipleReq").at("properties").at("values").at("maxItems"), 121);
}

}  // namespace
}  // namespace korvane
