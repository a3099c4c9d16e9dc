// ASCII framing over TCP and Modbus over UDP through the HTTP routes and the unit scan, the
// application in-process, the fake devices on loopback.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "modbus/framing/ascii.hpp"
#include "modbus/framing/rtu.hpp"
#include "shared_server_suite.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/fake_udp_device.hpp"

namespace korvane {
namespace {

namespace json = boost::json;
using test::Bytes;
using test::DeviceReply;
using test::DeviceRequest;
using test::FakeTcpDevice;
using test::FakeUdpDevice;
using test::UdpDatagram;
using test::UdpFraming;
using namespace std::chrono_literals;

// Tests build on the shared server, so a test may rely only on its own fake device's counters,
// which start at zero, and not on what the server has recorded.
class LinkApi : public test::SharedServerSuite {
protected:
    // Splices `members` in after the port, so it must be a non-empty run of JSON members without
    // outer braces. An empty string would leave a trailing comma and an invalid body.
    static test::HttpResult call(const std::string& endpoint, unsigned short device_port, const std::string& members) {
        return test::post_json(server_->port(), "/api/" + endpoint,
                               fmt::format(R"({{"port": {}, {}}})", device_port, members));
    }
};

// Bodies are compared as text, so the key order counts as well as the values. A register read
// carries the same numbers under both "values" and "registers".
const std::string HOLDING_3_AND_4 = fmt::format(R"({{"ok":true,"values":[{0},{1}],"registers":[{0},{1}]}})",
                                                FakeTcpDevice::holding_value(3), FakeTcpDevice::holding_value(4));

// Reads and writes in ASCII frames over TCP; even a held connection serves one operation, as
// nothing but the socket tells a late reply from the next one's answer.
TEST_F(LinkApi, AsciiFramingOverTcpReadsAndWritesOneOperationPerConnection) {
    FakeTcpDevice device(test::ascii_reply(), {.ascii = true});
    // Both settings must give the same outcome, which shows that asking for keep_alive does not
    // make ASCII framing reuse a connection.
    for (const bool keep_alive : {false, true}) {
        SCOPED_TRACE(keep_alive);
        const std::string link = fmt::format(R"("framing": "ascii", "keep_alive": {})", keep_alive);
        EXPECT_EQ(call("read_holding", device.port(), link + R"(, "address": 3, "count": 2)").body, HOLDING_3_AND_4);
        EXPECT_EQ(call("write_holding_multiple", device.port(), link + R"(, "address": 9, "values": [1, 2, 3])").body,
                  R"({"ok":true,"written":3})");
        EXPECT_EQ(call("read_coils", device.port(), link + R"(, "address": 0, "count": 4, "unit": 17)").body,
                  R"({"ok":true,"values":[true,false,false,true],"bits":[true,false,false,true]})");
    }
    const auto connections = device.connections();
    // Two keep_alive settings times three operations give six connections. Index 2 is the coil
    // read of the first pass, the one sent with unit 17.
    ASSERT_EQ(connections.size(), 6u);
    for (const auto& c : connections) EXPECT_EQ(c.requests, 1);
    EXPECT_EQ(connections[2].unit, 17);
}

TEST_F(LinkApi, AsciiRepliesThatAreWrongFailAfterTheRetry) {
    // Shifts only 'A' to 'F', so 'C' becomes 'c', while the colon, the decimal digits and the
    // closing CR LF stay as they are.
    const auto lowercase = [](Bytes& b) {
        for (auto& c : b)
            if (c >= 'A' && c <= 'F') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    };
    struct Case {
        std::string name;
        test::ReplyFunction reply;
        unsigned status;
        std::string detail;
    };
    // The third byte from the end is the last LRC digit, just before CR LF. Swapping it to '0', or
    // to '1' if it was '0', always changes it. That frame counts as silence and gives 504, while a
    // frame from another unit or without proper ASCII form is a protocol error and gives 502.
    const std::vector<Case> cases{
        {"lowercase hex is read", test::ascii_reply(lowercase), 200, ""},
        {"bad LRC is no reply",
         test::ascii_reply([](Bytes& b) { b[b.size() - 3] = b[b.size() - 3] == '0' ? '1' : '0'; }), 504,
         "Нет ответа от устройства"},
        {"another unit",
         [](const DeviceRequest& r) { return DeviceReply{framing::ascii::frame(9, test::normal_pdu(r))}; }, 502,
         "Ошибка протокола Modbus TCP: reply from unit 9 (expected 1)"},
        {"no colon", test::ascii_reply([](Bytes& b) { b[0] = '>'; }), 502,
         "Ошибка протокола Modbus TCP: reply is not an ASCII frame"},
        {"no LF ever", [](const DeviceRequest&) { return DeviceReply{Bytes(600, 'A')}; }, 502,
         "Ошибка протокола Modbus TCP: reply is not an ASCII frame"},
        {"hex without an end",
         [](const DeviceRequest&) {
             // A colon and 599 zeros are valid hex all the way, so the length limit alone can end
             // this reply. 513 is the longest ASCII frame: a colon, two digits for each of 255
             // bytes (unit, 253 of PDU, LRC), then CR LF.
             Bytes b(600, '0');
             b[0] = ':';
             return DeviceReply{b};
         },
         502, "Ошибка протокола Modbus TCP: no end of the ASCII reply frame within 513 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device per case keeps the connection counts below from adding up across cases.
        FakeTcpDevice device(c.reply, {.ascii = true});
        const auto r = call("read_holding", device.port(),
                            R"("framing": "ascii", "address": 3, "count": 2, "connect_timeout": 0.5)");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, HOLDING_3_AND_4);
            EXPECT_EQ(device.connections().size(), 1u);
        } else {
            EXPECT_EQ(r.json().at("error").at("detail").as_string(), c.detail);
            // Two connections are the first attempt and one retry, made for the 502 cases as well
            // as the 504 one. The accepted lowercase reply needs only one.
            EXPECT_EQ(device.connections().size(), 2u);
        }
    }
}

TEST_F(LinkApi, AsciiBroadcastIsSentOnceAndReadsOfUnit0AreRefused) {
    // The device never answers, so the write can succeed only if no reply is awaited for unit 0.
    FakeTcpDevice device(test::silent(), {.ascii = true});
    const auto written =
        call("write_holding_single", device.port(), R"("framing": "ascii", "unit": 0, "address": 2, "value": 9)");
    EXPECT_EQ(written.body, R"({"ok":true,"written":9})");
    // The HTTP answer may arrive before the device has recorded the frame, so this is polled for
    // up to 400 times 5 ms, about 2 s. The emptiness check must come first to keep index 0 valid.
    const auto asked = [&] { return !device.connections().empty() && device.connections()[0].requests > 0; };
    for (int i = 0; i < 400 && !asked(); ++i) std::this_thread::sleep_for(5ms);
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].unit, 0);
    EXPECT_EQ(connections[0].function, 6);

    for (const std::string transport : {"tcp", "udp"}) {
        const auto read = call("read_input", device.port(),
                               fmt::format(R"("framing": "ascii", "transport": "{}", "unit": 0)", transport));
        EXPECT_EQ(read.status, 422u);
        EXPECT_EQ(read.json().at("error").at("detail"),
                  "unit: 0 is a broadcast over ASCII framing and is never answered; reads need a unit 1..247");
    }
    // Still only the write's connection: the refused TCP read never reached the device. A TCP
    // device could not see the UDP one, so for that the 422 is the only evidence.
    EXPECT_EQ(device.connections().size(), 1u);
}

// Every operation route takes "transport": "udp"; keep_alive is accepted and each attempt still
// has a socket of its own.
TEST_F(LinkApi, OperationsOverUdpInEveryFraming) {
    for (const auto& [name, framing] : {std::pair{"mbap", UdpFraming::mbap}, std::pair{"rtu", UdpFraming::rtu},
                                        std::pair{"ascii", UdpFraming::ascii}}) {
        SCOPED_TRACE(name);
        FakeUdpDevice device(test::udp_answer_values(framing), framing);
        const std::string link = fmt::format(R"("transport": "udp", "framing": "{}", "keep_alive": true)", name);
        EXPECT_EQ(call("read_holding", device.port(), link + R"(, "address": 3, "count": 2)").body, HOLDING_3_AND_4);
        EXPECT_EQ(call("write_coil_single", device.port(), link + R"(, "address": 4, "value": true)").body,
                  R"({"ok":true,"written":true})");
        const auto requests = device.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].request.function(), 5);
        // Differing source ports prove that the second operation opened a new socket although
        // keep_alive was true.
        EXPECT_NE(requests[0].client_port, requests[1].client_port);
    }
    // The opening quote in the search text ties the match to the start of a JSON string. Only
    // presence is checked, since the server may hold traffic of other tests too.
    const auto traffic = test::get(server_->port(), "/api/traffic?after=0").body;
    EXPECT_NE(traffic.find("\"udp 127.0.0.1:"), std::string::npos);

    // An empty list of datagrams means no answer at all, which must surface as the same 504 that a
    // silent TCP device gives.
    FakeUdpDevice silent([](const DeviceRequest&) { return std::vector<UdpDatagram>{}; });
    const auto r = call("read_input", silent.port(), R"("transport": "udp", "connect_timeout": 0.5)");
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":"Нет ответа от устройства"}})");
    // "serial" is no transport and "tcp" is a transport but no framing, so both are turned down as
    // invalid input and not as device failures.
    EXPECT_EQ(call("read_input", silent.port(), R"("transport": "serial")").status, 422u);
    EXPECT_EQ(call("read_input", silent.port(), R"("framing": "tcp")").status, 422u);
}

TEST_F(LinkApi, TheRecordsNameTheLinkMembers) {
    const auto doc = test::get(server_->port(), "/openapi.json").json();
    const auto& schemas = doc.at("components").at("schemas");
    // One record each for reading, writing, device identification and scanning. The enums are
    // compared as serialized text, so the order of their values is fixed too.
    for (const char* record : {"ReadHoldingReq", "WriteCoilsReq", "ReadDeviceIdReq", "ScanReq"}) {
        SCOPED_TRACE(record);
        const auto& properties = schemas.at(record).at("properties");
        EXPECT_EQ(json::serialize(properties.at("framing").at("enum")), R"(["mbap","rtu","ascii"])");
        EXPECT_EQ(json::serialize(properties.at("transport").at("enum")), R"(["tcp","udp"])");
        EXPECT_EQ(properties.at("transport").at("default"), "tcp");
    }
}

// Units 2 (data) and 5 (exception 2) answer; the rest stay silent.
std::optional<Bytes> two_units(const DeviceRequest& r) {
    if (r.unit == 2) return test::normal_pdu(r);
    // An exception reply sets the top bit of the function code, so function 3 comes back as 0x83,
    // followed by the exception code.
    if (r.unit == 5) return Bytes{static_cast<std::uint8_t>(r.function() | 0x80), 2};
    // No value stands for silence; each device callback below turns it into its own form of an
    // empty reply.
    return std::nullopt;
}
// Silent units are left out of the result, and a unit that answers with an exception still counts
// as found.
const std::string TWO_UNITS = R"({"ok":true,"units":[{"unit":2,"answer":"data","exception_code":null},)"
                              R"({"unit":5,"answer":"exception","exception_code":2}]})";
const std::string SCAN_1_TO_6 = R"("first_unit": 1, "last_unit": 6, "timeout": 0.15)";

TEST_F(LinkApi, UnitScanOverUdpInEveryFraming) {
    for (const auto& [name, framing] : {std::pair{"mbap", UdpFraming::mbap}, std::pair{"rtu", UdpFraming::rtu},
                                        std::pair{"ascii", UdpFraming::ascii}}) {
        SCOPED_TRACE(name);
        FakeUdpDevice device(
            [framing = framing](const DeviceRequest& r) {
                const auto pdu = two_units(r);
                if (!pdu) return std::vector<UdpDatagram>{};
                Bytes bytes;
                // The MBAP reply is built from the whole request because its header must echo the
                // transaction id; the serial framings need only the unit.
                if (framing == UdpFraming::mbap)
                    bytes = test::frame(r, *pdu);
                else if (framing == UdpFraming::rtu)
                    bytes = framing::rtu::frame(r.unit, *pdu);
                else
                    bytes = framing::ascii::frame(r.unit, *pdu);
                return std::vector<UdpDatagram>{{bytes}};
            },
            framing);
        const auto r =
            call("scan", device.port(), fmt::format(R"("transport": "udp", "framing": "{}", {})", name, SCAN_1_TO_6));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, TWO_UNITS);
        // Four of the six units stay silent, so a retry like the one single reads make would raise
        // this count.
        EXPECT_EQ(device.requests().size(), 6u);  // each unit asked once
    }
}

// Over ASCII framing every unit is asked on a connection of its own.
TEST_F(LinkApi, UnitScanOverAsciiFramingOnTcp) {
    FakeTcpDevice device(
        [](const DeviceRequest& r) {
            const auto pdu = two_units(r);
            return pdu ? DeviceReply{framing::ascii::frame(r.unit, *pdu)} : DeviceReply{};
        },
        {.ascii = true});
    const auto r = call("scan", device.port(), R"("framing": "ascii", )" + SCAN_1_TO_6);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, TWO_UNITS);
    const auto connections = device.connections();
    ASSERT_EQ(connections.size(), 6u);
    // Connection i must carry unit i + 1, so this also checks that the units are asked in
    // ascending order, from unit 1 at index 0 to unit 6 at index 5.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].requests, 1);
        EXPECT_EQ(connections[i].unit, static_cast<int>(i) + 1);
    }
}

}  // namespace
}  // namespace korvane
