// An independent Modbus TCP peer (pymodbus) read and written through the real korvane
// executable's HTTP API: MBAP, RTU and ASCII frames over TCP, and MBAP over UDP.

#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "korvane_process.hpp"

namespace korvane {
namespace {

using test::KorvaneLaunch;
using test::KorvaneProcess;
using test::post_json;

class TcpPymodbus : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // `server_option`: given to the server; `call_members`: added to every call ("framing").
    void start(const std::string& server_option, const std::string& call_members = "") {
        call_members_ = call_members;
        // Debian's pymodbus is seen only by the system interpreter
        KorvaneLaunch peer;
        peer.executable = "/usr/bin/python3";
        peer.args = {std::string(KORVANE_SOURCE_DIR) + "/tests/support/pymodbus_tcp_server.py"};
        if (!server_option.empty()) peer.args.push_back(server_option);
        peer.judge_ending = false;  // python ends by the signal itself
        peer_ = std::make_unique<KorvaneProcess>(peer);
        ASSERT_TRUE(peer_->wait_for_line("PORT ", std::chrono::seconds(20))) << "pymodbus server did not start";
        for (const auto& line : peer_->lines())
            if (line.rfind("PORT ", 0) == 0) device_port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
        ASSERT_NE(device_port_, 0);
        http_port_ = korvane_.port();
    }

    test::HttpResult call(const std::string& endpoint, const std::string& members) {
        return post_json(http_port_, "/api/" + endpoint,
                         fmt::format(R"({{"port": {}, {}{}}})", device_port_, members, call_members_));
    }

    void reads_known_values_and_writes();
    void less_common_functions();
    void writes_of_many_and_the_paged_identification();

    std::unique_ptr<KorvaneProcess> peer_;
    KorvaneProcess korvane_;
    unsigned short device_port_ = 0;
    unsigned short http_port_ = 0;
    std::string call_members_;
};

// The same device speaking RTU frames over its TCP connection.
class TcpPymodbusRtuFramer : public TcpPymodbus {
protected:
    void SetUp() override { start("--rtu-framer", R"(, "framing": "rtu")"); }
};

// ... or ASCII frames.
class TcpPymodbusAsciiFramer : public TcpPymodbus {
protected:
    void SetUp() override { start("--ascii-framer", R"(, "framing": "ascii")"); }
};

// MBAP over UDP, one datagram each way.
class UdpPymodbus : public TcpPymodbus {
protected:
    void SetUp() override { start("--udp", R"(, "transport": "udp")"); }
};

TEST_F(TcpPymodbus, ReadsKnownValuesAndWritesThroughTheApi) { reads_known_values_and_writes(); }
TEST_F(TcpPymodbusRtuFramer, ReadsKnownValuesAndWritesThroughTheApi) { reads_known_values_and_writes(); }
TEST_F(TcpPymodbus, LessCommonFunctionsThroughTheApi) { less_common_functions(); }
TEST_F(TcpPymodbusRtuFramer, LessCommonFunctionsThroughTheApi) { less_common_functions(); }
TEST_F(TcpPymodbusAsciiFramer, LessCommonFunctionsThroughTheApi) { less_common_functions(); }
TEST_F(UdpPymodbus, LessCommonFunctionsThroughTheApi) { less_common_functions(); }
TEST_F(TcpPymodbusAsciiFramer, ReadsKnownValuesAndWritesThroughTheApi) { reads_known_values_and_writes(); }
TEST_F(UdpPymodbus, ReadsKnownValuesAndWritesThroughTheApi) { reads_known_values_and_writes(); }
TEST_F(TcpPymodbus, WritesOfManyReadBackAndTheIdentificationIsPaged) { writes_of_many_and_the_paged_identification(); }
TEST_F(UdpPymodbus, WritesOfManyReadBackAndTheIdentificationIsPaged) { writes_of_many_and_the_paged_identification(); }

// The unit scan finds the peer's one unit (it answers every unit id) over UDP.
TEST_F(UdpPymodbus, TheUnitScanFindsTheUnits) {
    const auto r = call("scan", R"("first_unit": 1, "last_unit": 3, "timeout": 0.5)");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"units":[{"unit":1,"answer":"data","exception_code":null},)"
                      R"({"unit":2,"answer":"data","exception_code":null},)"
                      R"({"unit":3,"answer":"data","exception_code":null}]})");
}

// Mask write, read/write registers, report server id, exception status, the diagnostics echo
// and raw frames, as pymodbus serves them.
void TcpPymodbus::less_common_functions() {
    struct Case {
        std::string endpoint;
        std::string members;
        std::string body;
    };
    const std::vector<Case> cases{
        // (1010 & 0x00F0) | (0x0005 & ~0x00F0)
        {"mask_write", R"("address": 10, "and_mask": 240, "or_mask": 5)",
         R"({"ok":true,"address":10,"and_mask":240,"or_mask":5})"},
        {"read_holding", R"("address": 10, "count": 1)", R"({"ok":true,"values":[245],"registers":[245]})"},
        // written first, then read
        {"read_write_multiple", R"("read_address": 30, "read_count": 3, "write_address": 31, "values": [7, 8])",
         R"({"ok":true,"values":[1030,7,8],"registers":[1030,7,8]})"},
        {"report_server_id", R"("unit": 1)", R"({"ok":true,"server_id":42,"run_indicator":true,"data":"0102ff"})"},
        {"read_exception_status", R"("unit": 1)", R"({"ok":true,"status":0})"},
        // pymodbus reads a diagnostics request's data as one 16-bit word
        {"diagnostic_echo", R"("data": "BEEF")", R"({"ok":true,"data":"beef"})"},
        {"raw", R"("function": 3, "data": "001e0002")", R"({"ok":true,"function":3,"data":"0404060007"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.members);
        const auto r = call(c.endpoint, c.members);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.body);
    }
    // pymodbus' RTU and ASCII framers cannot delimit a function they do not know; UDP is tried by MBAP
    if (call_members_.find("framing") != std::string::npos) return;
    // a user function code pymodbus does not offer: its exception reply, code 1
    const auto raw = call("raw", R"("function": 65, "data": "00")");
    EXPECT_EQ(raw.status, 502u);
    EXPECT_EQ(raw.body, R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка запроса: код 1"}})");
}

void TcpPymodbus::reads_known_values_and_writes() {
    struct Case {
        std::string endpoint;
        std::string members;
        std::string body;
    };
    // the server's values: holding a = 1000 + a, input a = 2000 + a, coil a on when a % 3 == 0,
    // discrete input a on when a % 2 == 1
    const std::vector<Case> reads{
        {"read_holding", R"("address": 3, "count": 3)",
         R"({"ok":true,"values":[1003,1004,1005],"registers":[1003,1004,1005]})"},
        {"read_input", R"("address": 0, "count": 2, "word_swap": true)",
         R"({"ok":true,"values":[2001,2000],"registers":[2001,2000]})"},
        {"read_coils", R"("address": 0, "count": 10)",
         R"({"ok":true,"values":[true,false,false,true,false,false,true,false,false,true],"bits":[true,false,false,true,false,false,true,false,false,true]})"},
        {"read_discrete", R"("address": 1, "count": 3)",
         R"({"ok":true,"values":[true,false,true],"bits":[true,false,true]})"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.endpoint);
        const auto r = call(c.endpoint, c.members);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.body);
    }

    const auto written = call("write_holding_single", R"("address": 7, "value": 65535)");
    EXPECT_EQ(written.body, R"({"ok":true,"written":65535})");
    EXPECT_EQ(call("read_holding", R"("address": 6, "count": 3)").body,
              R"({"ok":true,"values":[1006,65535,1008],"registers":[1006,65535,1008]})");

    // an address the server does not hold: its exception reply, code 2
    const auto outside = call("read_holding", R"("address": 500)");
    EXPECT_EQ(outside.status, 502u);
    EXPECT_EQ(outside.body,
              R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":"Ошибка чтения регистра: неверный адрес"}})");
}

void TcpPymodbus::writes_of_many_and_the_paged_identification() {
    struct Case {
        std::string write;
        std::string written;
        std::string read;
        std::string read_back;
    };
    const std::vector<Case> cases{
        {R"("write_coil_single", "address": 1, "value": true)", R"({"ok":true,"written":true})",
         R"("read_coils", "address": 0, "count": 3)", R"([true,true,false])"},
        {R"("write_coil_single", "address": 0, "value": false)", R"({"ok":true,"written":false})",
         R"("read_coils", "address": 0, "count": 3)", R"([false,true,false])"},
        {R"("write_coils", "address": 10, "values": [true, true, false, true, false, false, false, false, true, true])",
         R"({"ok":true,"written":10})", R"("read_coils", "address": 10, "count": 10)",
         R"([true,true,false,true,false,false,false,false,true,true])"},
        {R"("write_holding_multiple", "address": 20, "values": [0, 1, 65535, 4660])", R"({"ok":true,"written":4})",
         R"("read_holding", "address": 19, "count": 6)", R"([1019,0,1,65535,4660,1024])"},
    };
    const auto endpoint_and_members = [](const std::string& text) {
        const auto comma = text.find(',');
        return std::pair{text.substr(1, text.find('"', 1) - 1), text.substr(comma + 2)};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        const auto [write, write_members] = endpoint_and_members(c.write);
        EXPECT_EQ(call(write, write_members).body, c.written);
        const auto [read, read_members] = endpoint_and_members(c.read);
        const auto r = call(read, read_members);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(boost::json::serialize(r.json().at("values")), c.read_back);
    }

    // the regular category does not fit one reply: the server pages it after its fifth object
    const auto id = call("read_device_id", R"("category": "regular")");
    ASSERT_EQ(id.status, 200u) << id.body;
    const auto doc = id.json();
    const auto& objects = doc.at("objects").as_array();
    ASSERT_EQ(objects.size(), 7u);
    EXPECT_EQ(boost::json::serialize(objects[0]), R"({"id":0,"name":"VendorName","value":"Korvane Test Works"})");
    EXPECT_EQ(objects[4].at("value").as_string(), std::string(120, 'P'));
    EXPECT_EQ(objects[5].at("name"), "ModelName");
    EXPECT_EQ(objects[6].at("value"), "peer");
    EXPECT_EQ(call("read_device_id", R"("category": "basic")").json().at("objects").as_array().size(), 3u);

    // a list that runs past the server's registers: its exception reply, code 2
    const auto outside = call("write_holding_multiple", R"("address": 99, "values": [1, 2])");
    EXPECT_EQ(outside.status, 502u);
    EXPECT_EQ(outside.json().at("error").at("detail"), "Ошибка записи регистров: неверный адрес");
}

}  // namespace
}  // namespace korvane
