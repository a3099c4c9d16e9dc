// Simulated devices served by Korvane: started, read and written over the API, polled by
// Korvane's own TCP routes and by pymodbus's client, refused where they must be.

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "shared_server_suite.hpp"

namespace korvane {
namespace {

namespace json = boost::json;

class SimDevicesTest : public test::SharedServerSuite {
protected:
    static test::HttpResult call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return test::http_request(server_->port(), method, target, body, {{"Content-Type", "application/json"}});
    }
    // Starts a device on a free loopback port: its id and port.
    static std::pair<std::int64_t, unsigned short> start(const std::string& members = R"("units": [{"unit": 1}])") {
        const auto r = call("POST", "/api/sim/devices", fmt::format(R"({{"listen": "127.0.0.1:0", {}}})", members));
        EXPECT_EQ(r.status, 200u) << r.body;
        const auto device = r.json().at("device");
        const std::string listen(device.at("listen").as_string());
        return {device.at("id").as_int64(),
                static_cast<unsigned short>(std::stoi(listen.substr(listen.rfind(':') + 1)))};
    }
    static std::string tcp(unsigned short port, const std::string& endpoint, const std::string& members) {
        const auto r =
            call("POST", "/api/" + endpoint, fmt::format(R"({{"port": {}, "connect_timeout": 1, {}}})", port, members));
        return json::serialize(r.json());
    }
};

TEST_F(SimDevicesTest, KorvanesOwnRoutesReadAndWriteASimulatedDevice) {
    const auto [id, port] = start();
    EXPECT_EQ(tcp(port, "write_holding_multiple", R"("address": 100, "values": [1, 2, 65535])"),
              R"({"ok":true,"written":3})");
    EXPECT_EQ(tcp(port, "read_holding", R"("address": 100, "count": 3)"),
              R"({"ok":true,"values":[1,2,65535],"registers":[1,2,65535]})");
    EXPECT_EQ(tcp(port, "mask_write", R"("address": 100, "and_mask": 242, "or_mask": 37)"),
              R"({"ok":true,"address":100,"and_mask":242,"or_mask":37})");
    EXPECT_EQ(tcp(port, "read_write_multiple",
                  R"("read_address": 100, "read_count": 2, "write_address": 101, "values": [7])"),
              R"({"ok":true,"values":[5,7],"registers":[5,7]})");  // (1 AND 242) OR (37 AND NOT 242)
    // what the routes wrote, seen through the table
    EXPECT_EQ(call("GET", fmt::format("/api/sim/devices/{}/units/1/holding?address=100&count=3", id)).body,
              R"({"ok":true,"values":[5,7,65535]})");
    // a function the device does not offer: its exception, code 1
    const auto raw = call("POST", "/api/raw", fmt::format(R"({{"port": {}, "function": 65, "data": ""}})", port));
    EXPECT_EQ(raw.status, 502u) << raw.body;
    EXPECT_EQ(raw.json().at("error").at("detail"), "Ошибка запроса: код 1") << raw.body;
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

TEST_F(SimDevicesTest, TablesAreSetAndReadOverTheApi) {
    const auto [id, port] = start(R"("units": [{"unit": 1}, {"unit": 5}])");
    const auto path = [&](const std::string& rest) { return fmt::format("/api/sim/devices/{}/units/{}", id, rest); };
    EXPECT_EQ(call("PUT", path("5/coils"), R"({"address": 65533, "values": [1, 0, 1]})").body, R"({"ok":true})");
    EXPECT_EQ(call("GET", path("5/coils?address=65533&count=3")).body, R"({"ok":true,"values":[true,false,true]})");
    EXPECT_EQ(call("GET", path("1/coils?address=65533&count=3")).body, R"({"ok":true,"values":[false,false,false]})");
    EXPECT_EQ(call("PUT", path("1/input"), R"({"address": 0, "values": [9, 65535]})").status, 200u);
    EXPECT_EQ(tcp(port, "read_input", R"("address": 0, "count": 2)"),
              R"({"ok":true,"values":[9,65535],"registers":[9,65535]})");

    struct Refusal {
        std::string method, target, body;
        unsigned status;
        std::string code;
    };
    const std::vector<Refusal> refusals{
        {"GET", "/api/sim/devices/999", "", 404, "SIM_DEVICE_NOT_FOUND"},
        {"GET", "/api/sim/devices/x", "", 404, "SIM_DEVICE_NOT_FOUND"},
        {"GET", path("2/holding?address=0"), "", 404, "SIM_UNIT_NOT_FOUND"},
        {"GET", path("1/outputs?address=0"), "", 404, "SIM_TABLE_NOT_FOUND"},
        {"GET", path("1/holding?address=65535&count=2"), "", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/discrete"), R"({"address": 0, "values": [2]})", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/holding"), R"({"address": 65535, "values": [1, 2]})", 422, "VALIDATION_ERROR"},
        {"PUT", path("1/holding"), R"({"address": 0, "values": [65536]})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "0.0.0.0:0"})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "localhost"})", 422, "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", R"({"listen": "127.0.0.1:0", "units": [{"unit": 3}, {"unit": 3}]})", 422,
         "VALIDATION_ERROR"},
        {"POST", "/api/sim/devices", fmt::format(R"({{"listen": "127.0.0.1:{}"}})", port), 409, "LISTEN_FAILED"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
        const auto answer = call(r.method, r.target, r.body);
        EXPECT_EQ(answer.status, r.status) << answer.body;
        EXPECT_EQ(answer.json().at("error").at("code"), r.code.c_str()) << answer.body;
    }
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

TEST_F(SimDevicesTest, ADeletedDeviceStopsListeningAndClosesItsConnections) {
    const auto [id, port] = start();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket held(io);
    held.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const auto listed = call("GET", "/api/sim/devices").json().at("devices").as_array();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(
        call("PUT", fmt::format("/api/sim/devices/{}", id), R"({"name": "boiler"})").json().at("device").at("name"),
        "boiler");
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 404u);

    char byte{};
    boost::system::error_code ec;
    held.read_some(boost::asio::buffer(&byte, 1), ec);  // returns once the device closed it
    EXPECT_TRUE(ec) << "the held connection was not closed";
    const auto r = call("POST", "/api/read_holding", fmt::format(R"({{"port": {}, "connect_timeout": 1}})", port));
    EXPECT_EQ(r.json().at("error").at("code"), "CONNECTION_ERROR") << r.body;
}

TEST_F(SimDevicesTest, PymodbusClientReadsAndWritesItsTables) {
    const auto [id, port] = start(R"("units": [{"unit": 1}, {"unit": 2}])");
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/input", id), R"({"address": 0, "values": [7, 8]})");
    call("PUT", fmt::format("/api/sim/devices/{}/units/1/discrete", id), R"({"address": 0, "values": [1, 0]})");
    const std::string command =
        fmt::format("/usr/bin/python3 {}/tests/support/pymodbus_client.py {} 2>&1", KORVANE_SOURCE_DIR, port);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
    EXPECT_EQ(out, R"({"holding": [111, 222, 333], "coils": [true, false, true], "unit 2": [4660], )"
                   R"("unit 1 untouched": [0], "input": [7, 8], "discrete": [true, false], "past the end": 2, )"
                   R"("too many": 3})"
                   "\n");
    EXPECT_EQ(call("DELETE", fmt::format("/api/sim/devices/{}", id)).status, 200u);
}

}  // namespace
}  // namespace korvane
