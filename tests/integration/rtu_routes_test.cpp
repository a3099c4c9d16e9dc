// The RTU routes served in this process, over a socat pty pair with the fake RTU device on
// the far end: connect, the four reads and the write, the failure table, the states, the
// exclusive hold of a port, request validation, and reconnecting after the line went away.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/fake_rtu_slave.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using test::FakeRtuSlave;

class RtuRoutesTest : public ::testing::Test {
protected:
    test::PtyPair pair;
    std::unique_ptr<FakeRtuSlave> slave = std::make_unique<FakeRtuSlave>(pair.far_end());
    test::InProcessServer server;

    void TearDown() override { test::post_json(server.port(), "/api/rtu/disconnect", "{}"); }

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(server.port(), "/api/rtu/" + route, body);
    }
    test::HttpResult status() { return test::get(server.port(), "/api/rtu/status"); }

    void connect(const std::string& extra = "") {
        const auto r = post("connect", fmt::format(R"({{"port":"{}"{}}})", pair.near_end(), extra));
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    std::string params(const std::string& timeout = "3.0") const {
        return fmt::format(R"({{"port":"{}","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":{}}})",
                           pair.near_end(), timeout);
    }
};

TEST_F(RtuRoutesTest, WithoutAConnectionReadsAnswer503AndDisconnectSucceeds) {
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":{}}})");
    for (const char* route : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(route);
        const auto r = post(route, R"({"address":0,"count":1})");
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body,
                  R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Нет подключения к Modbus RTU устройству"}})");
    }
    EXPECT_EQ(post("write_holding_single", R"({"address":0,"value":1})").status, 503u);
    const auto d = post("disconnect", "{}");
    EXPECT_EQ(d.status, 200u);
    EXPECT_EQ(d.body, R"({"ok":true,"message":"Отключение успешно"})");
}

TEST_F(RtuRoutesTest, ConnectWithDefaultsThenReadAndWrite) {
    const auto c = post("connect", fmt::format(R"({{"port":"{}"}})", pair.near_end()));
    EXPECT_EQ(c.status, 200u);
    EXPECT_EQ(c.body, fmt::format(R"({{"ok":true,"message":"Подключение к {} успешно"}})", pair.near_end()));
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":true,"params":)" + params() + "}}");

    // holding 0x1000 + a, input 0x2000 + a
    EXPECT_EQ(post("read_holding", R"({"address":2,"count":2})").body,
              R"({"ok":true,"values":[4098,4099],"registers":[4098,4099]})");
    EXPECT_EQ(post("read_input", R"({"address":2,"count":2,"unit":1})").body,
              R"({"ok":true,"values":[8194,8195],"registers":[8194,8195]})");
    // byte order and word swap change register reads only
    EXPECT_EQ(post("read_holding", R"({"address":2,"count":2,"byte_order":"little","word_swap":true})").body,
              R"({"ok":true,"values":[784,528],"registers":[784,528]})");
    EXPECT_EQ(post("read_input", R"({"address":2,"count":1,"byte_order":"little"})").body,
              R"({"ok":true,"values":[544],"registers":[544]})");
    const std::string coils = R"({"ok":true,"values":[true,false,false,true,false,false,true,false,false,true],)"
                              R"("coils":[true,false,false,true,false,false,true,false,false,true]})";
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":10})").body, coils);
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":10,"byte_order":"little","word_swap":true})").body, coils);
    EXPECT_EQ(post("read_discrete", R"({"address":1,"count":3,"byte_order":"little"})").body,
              R"({"ok":true,"values":[true,false,true],"inputs":[true,false,true]})");

    const auto w = post("write_holding_single", R"({"address":5,"value":65535})");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, R"({"ok":true,"written":true})");
    EXPECT_EQ(slave->holding(5), 65535);
    EXPECT_EQ(post("read_holding", R"({"address":5,"count":1})").body,
              R"({"ok":true,"values":[65535],"registers":[65535]})");

    // The widest request is served on all four read routes, coils included.
    for (const char* route : {"read_holding", "read_input", "read_coils", "read_discrete"}) {
        SCOPED_TRACE(route);
        const auto r = post(route, R"({"address":100,"count":125})");
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json().at("values").as_array().size(), 125u);
    }
}

TEST_F(RtuRoutesTest, ExceptionReplyAnswers502AndTheLineStaysOpen) {
    connect();
    struct Case {
        const char* route;
        int code;
        std::string detail;
    };
    for (const Case& c : {
             Case{"read_holding", 2,
                  "Неожиданная ошибка при чтении holding регистров: Ошибка чтения holding регистров: exception reply "
                  "to function 3 (Read Holding Registers): code 2, Illegal data address"},
             Case{"read_input", 1,
                  "Неожиданная ошибка при чтении input регистров: Ошибка чтения input регистров: exception reply to "
                  "function 4 (Read Input Registers): code 1, Illegal function"},
             Case{"read_coils", 4,
                  "Неожиданная ошибка при чтении coils: Ошибка чтения coils: exception reply to function 1 (Read "
                  "Coils): code 4, Slave device or server failure"},
             Case{"read_discrete", 6,
                  "Неожиданная ошибка при чтении discrete inputs: Ошибка чтения discrete inputs: exception reply to "
                  "function 2 (Read Discrete Inputs): code 6, Slave device or server is busy"},
             Case{"write_holding_single", 3,
                  fmt::format("Неожиданная ошибка при записи регистра: Ошибка записи регистра {}: exception reply to "
                              "function 6 (Write Single Register): code 3, Illegal data value",
                              FakeRtuSlave::EXCEPTION_BASE + 3)},
         }) {
        SCOPED_TRACE(c.route);
        const int address = FakeRtuSlave::EXCEPTION_BASE + c.code;
        const std::string body = std::string(c.route) == "write_holding_single"
                                     ? fmt::format(R"({{"address":{},"value":1}})", address)
                                     : fmt::format(R"({{"address":{},"count":1}})", address);
        const auto r = post(c.route, body);
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":")" + c.detail + R"("}})");
        EXPECT_EQ(status().json().at("status").at("connected"), true);
        EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    }
}

TEST_F(RtuRoutesTest, ReplyFromAnotherUnitIsAProtocolFailureThatKeepsTheLine) {
    connect();
    const auto r = post("read_input", fmt::format(R"({{"address":{},"count":2}})", FakeRtuSlave::WRONG_UNIT));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.json().at("error").at("code"), "MODBUS_ERROR");
    EXPECT_TRUE(r.json().at("error").at("detail").as_string().starts_with("Ошибка протокола при чтении input регистров: "))
        << r.body;
    EXPECT_EQ(status().json().at("status").at("connected"), true);
    EXPECT_EQ(post("read_input", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuRoutesTest, SilenceOrAnUnreadableReplyAnswers504AndLosesTheLine) {
    struct Case {
        const char* route;
        int address;
        std::string detail;
        const char* timeout;  // short for silence; room for a bad reply to arrive on a busy machine
    };
    for (const Case& c :
         {Case{"read_holding", FakeRtuSlave::SILENT, "Ошибка ввода-вывода Modbus RTU: Connection timed out", "0.5"},
          Case{"read_coils", FakeRtuSlave::BAD_CRC, "Ошибка ввода-вывода при чтении coils: Invalid CRC", "3.0"},
          Case{"read_holding", FakeRtuSlave::BAD_CRC, "Ошибка ввода-вывода Modbus RTU: Invalid CRC", "3.0"}}) {
        SCOPED_TRACE(c.detail);
        connect(fmt::format(R"(,"timeout":{})", c.timeout));
        const auto r = post(c.route, fmt::format(R"({{"address":{},"count":2}})", c.address));
        EXPECT_EQ(r.status, 504u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":")" + c.detail + R"("}})");
        EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":)" + params(c.timeout) + "}}");
        const auto next = post("read_holding", R"({"address":0,"count":1})");
        EXPECT_EQ(next.status, 503u);
        EXPECT_EQ(next.json().at("error").at("detail"), "Нет подключения к Modbus RTU устройству");
    }
    // A request to a unit nobody answers is silence too.
    connect(R"(,"timeout":0.5)");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1,"unit":9})").status, 504u);
}

TEST_F(RtuRoutesTest, DisconnectClosesTheLine) {
    connect();
    EXPECT_EQ(post("disconnect", "{}").body, R"({"ok":true,"message":"Отключение успешно"})");
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":{}}})");
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":1})").status, 503u);
    // The port is free again: another program can take it.
    const int fd = ::open(pair.near_end().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(RtuRoutesTest, FailedConnectLeavesTheOpenConnectionCurrent) {
    connect();
    const auto r = post("connect", R"({"port":"/dev/korvane-no-such-port","baudrate":19200})");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body,
              R"({"ok":false,"error":{"code":"CONNECTION_ERROR","detail":"Ошибка подключения к Modbus RTU: Ошибка при )"
              R"(подключении к /dev/korvane-no-such-port: could not open port /dev/korvane-no-such-port: No such file )"
              R"(or directory"}})");
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":true,"params":)" + params() + "}}");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuRoutesTest, APortHeldElsewhereIsBusy) {
    const std::string busy = fmt::format(
        R"({{"ok":false,"error":{{"code":"CONNECTION_ERROR","detail":"Ошибка подключения к Modbus RTU: Ошибка при )"
        R"(подключении к {0}: could not lock port {0}: Resource temporarily unavailable"}}}})",
        pair.near_end());
    // Held by another program: the busy-port retry runs once and fails too.
    {
        const int fd = ::open(pair.near_end().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const auto r = post("connect", fmt::format(R"({{"port":"{}"}})", pair.near_end()));
        ::close(fd);
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.body, busy);
    }
    // Held by the current connection: a connect to the same port is refused and the
    // current one stays; changing settings takes a disconnect first.
    connect();
    const auto again = post("connect", fmt::format(R"({{"port":"{}","baudrate":19200}})", pair.near_end()));
    EXPECT_EQ(again.status, 503u);
    EXPECT_EQ(again.body, busy);
    EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":true,"params":)" + params() + "}}");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    post("disconnect", "{}");
    connect(R"(,"baudrate":19200)");
}

TEST_F(RtuRoutesTest, ReconnectAfterThePtyPairWentAwayAndCameBack) {
    connect(R"(,"timeout":3.0)");
    ASSERT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    slave.reset();
    pair.restart();  // like a USB adapter unplugged and plugged in again
    slave = std::make_unique<FakeRtuSlave>(pair.far_end());

    const auto lost = post("read_holding", R"({"address":0,"count":1})");
    EXPECT_EQ(lost.status, 504u) << lost.body;
    EXPECT_EQ(status().json().at("status").at("connected"), false);

    connect(R"(,"timeout":3.0)");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").body, R"({"ok":true,"values":[4096],"registers":[4096]})");
}

TEST_F(RtuRoutesTest, RequestBodiesOutsideTheirBoundsAreRejectedBeforeTheLine) {
    const std::string port = pair.near_end();
    for (const std::string& extra : {R"("parity":"n")", R"("parity":"EE")", R"("baudrate":1199)", R"("baudrate":115201)",
                                     R"("stopbits":0)", R"("stopbits":3)", R"("bytesize":6)", R"("bytesize":9)",
                                     R"("timeout":0.4)", R"("timeout":30.1)"}) {
        SCOPED_TRACE(extra);
        EXPECT_EQ(post("connect", fmt::format(R"({{"port":"{}",{}}})", port, extra)).status, 422u);
    }
    EXPECT_EQ(post("connect", "{}").status, 422u);
    for (const std::string& extra : {R"("baudrate":1200)", R"("baudrate":115200,"timeout":30.0)", R"("timeout":0.5)",
                                     R"("stopbits":2)"}) {
        SCOPED_TRACE(extra);
        const auto r = post("connect", fmt::format(R"({{"port":"{}",{}}})", port, extra));
        EXPECT_EQ(r.status, 200u) << r.body;
        post("disconnect", "{}");
    }
    EXPECT_EQ(slave->requests().size(), 0u);

    connect(R"(,"timeout":0.5)");  // unit 247 is nobody on this line: its read waits out the limit
    for (const char* body : {R"({"address":0})", R"({"address":0,"count":0})", R"({"address":0,"count":126})",
                             R"({"count":1})", R"({"address":-1,"count":1})", R"({"address":0,"count":1,"unit":0})",
                             R"({"address":0,"count":1,"unit":248})", R"({"address":0,"count":1,"byte_order":"Little"})",
                             R"({"address":0,"count":1,"timeout":0.4})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("read_holding", body).status, 422u);
    }
    for (const char* body : {R"({"address":0,"value":65536})", R"({"address":0,"value":-1})", R"({"address":0})",
                             R"({"address":0,"value":1,"unit":0})", R"({"address":0,"value":1,"unit":248})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("write_holding_single", body).status, 422u);
    }
    EXPECT_EQ(slave->requests().size(), 0u);
    for (const char* body : {R"({"address":0,"count":1,"unit":1})", R"({"address":0,"count":1,"unit":247})"}) {
        SCOPED_TRACE(body);
        EXPECT_NE(post("read_holding", body).status, 422u);
    }
}

TEST_F(RtuRoutesTest, AnAddressBeyondSixteenBitsIsRefusedNotWrapped) {
    connect();
    const auto r = post("read_holding", R"({"address":65536,"count":1})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.json().at("error").at("detail"),
              "Неожиданная ошибка при чтении holding регистров: address 65536 does not fit a Modbus request (0..65535)");
    EXPECT_TRUE(slave->requests().empty());  // nothing went out (it would have read address 0)
    EXPECT_EQ(status().json().at("status").at("connected"), true);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(RtuApiDescriptionTest, RequestRecordsShowTheirBoundsAndDescribeEveryMember) {
    test::InProcessServer server;
    const auto doc = test::get(server.port(), "/openapi.json").json();
    const auto& schemas = doc.at("components").at("schemas");
    const auto& connect = schemas.at("ModbusRtuConnectReq").at("properties");
    EXPECT_EQ(connect.at("parity").at("pattern"), "^[NEO]$");
    EXPECT_EQ(connect.at("timeout").at("minimum").to_number<double>(), 0.5);
    EXPECT_EQ(connect.at("timeout").at("maximum").to_number<double>(), 30);
    const auto& read = schemas.at("ModbusRtuReadReq").at("properties");
    EXPECT_EQ(read.at("count").at("maximum").to_number<double>(), 125);
    EXPECT_EQ(read.at("unit").at("minimum").to_number<double>(), 1);
    EXPECT_EQ(read.at("byte_order").at("enum"), (boost::json::array{"big", "little"}));
    const auto& write = schemas.at("ModbusRtuWriteReq").at("properties");
    EXPECT_EQ(write.at("value").at("maximum").to_number<double>(), 65535);
    EXPECT_EQ(schemas.at("ModbusRtuReadReq").at("required"), (boost::json::array{"address", "count"}));
    EXPECT_EQ(schemas.at("ModbusRtuWriteReq").at("required"), (boost::json::array{"address", "value"}));
    // Every member tells the user what it is for.
    for (const char* record : {"ModbusRtuConnectReq", "ModbusRtuReadReq", "ModbusRtuWriteReq"}) {
        for (const auto& [name, member] : schemas.at(record).at("properties").as_object()) {
            SCOPED_TRACE(std::string(record) + "." + std::string(name));
            const auto* description = member.as_object().if_contains("description");
            ASSERT_NE(description, nullptr);
            EXPECT_FALSE(description->as_string().empty());
        }
    }
}

}  // namespace
}  // namespace korvane
