// The RTU routes of the real korvane executable over a socat pty pair with the fake RTU
// device on the far end: what only a real line shows. The texts for silence, bad CRC, a
// foreign unit and exception replies; the lock on a port; a line that goes away
// and comes back; an address that must not wrap; and a stop while a read waits out a
// silent device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "support/fake_rtu_device.hpp"
#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::FakeRtuDevice;
namespace replies = test::rtu_replies;

class RtuLineTest : public ::testing::Test {
protected:
    test::PtyPair pair;
    std::unique_ptr<FakeRtuDevice> slave = std::make_unique<FakeRtuDevice>(pair.far_end());
    test::KorvaneProcess korvane;
    const unsigned short port = korvane.port();

    test::HttpResult post(const std::string& route, const std::string& body) {
        return test::post_json(port, "/api/rtu/" + route, body);
    }
    test::HttpResult status() { return test::get(port, "/api/rtu/status"); }

    void connect(const std::string& extra = "") {
        const auto r = post("connect", fmt::format(R"({{"port":"{}"{}}})", pair.near_end(), extra));
        ASSERT_EQ(r.status, 200u) << r.body;
    }

    std::string params(const std::string& timeout = "3.0") const {
        return fmt::format(R"({{"port":"{}","baudrate":9600,"parity":"N","stopbits":1,"bytesize":8,"timeout":{}}})",
                           pair.near_end(), timeout);
    }
};

TEST_F(RtuLineTest, ReadsAndWritesTheDeviceOnTheLine) {
    connect();
    // holding 0x1000 + a, input 0x2000 + a
    EXPECT_EQ(post("read_holding", R"({"address":2,"count":2})").body,
              R"({"ok":true,"values":[4098,4099],"registers":[4098,4099]})");
    EXPECT_EQ(post("read_input", R"({"address":2,"count":2,"unit":1})").body,
              R"({"ok":true,"values":[8194,8195],"registers":[8194,8195]})");
    EXPECT_EQ(post("read_coils", R"({"address":0,"count":10})").body,
              R"({"ok":true,"values":[true,false,false,true,false,false,true,false,false,true],)"
              R"("coils":[true,false,false,true,false,false,true,false,false,true]})");
    EXPECT_EQ(post("read_discrete", R"({"address":1,"count":3,"byte_order":"little"})").body,
              R"({"ok":true,"values":[true,false,true],"inputs":[true,false,true]})");
    EXPECT_EQ(post("write_holding_single", R"({"address":5,"value":65535})").body, R"({"ok":true,"written":true})");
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

// The less common functions the device on the line knows, and a user function code whose reply
// only the line's silence ends.
TEST_F(RtuLineTest, LessCommonFunctionsAndRawFramesOnTheLine) {
    connect();
    slave->set_reply(replies::user_function(65, {'k', 'o', 'r'}));
    // (0x1005 & 0x00FF) | (0x0100 & ~0x00FF)
    EXPECT_EQ(post("mask_write", R"({"address":5,"and_mask":255,"or_mask":256})").body,
              R"({"ok":true,"address":5,"and_mask":255,"or_mask":256})");
    EXPECT_EQ(slave->holding(5), 0x0105);
    // written first, then read
    EXPECT_EQ(post("read_write_multiple", R"({"read_address":6,"read_count":4,"write_address":7,"values":[1,2]})").body,
              R"({"ok":true,"values":[4102,1,2,4105],"registers":[4102,1,2,4105]})");
    const auto id = post("report_server_id", "{}");
    ASSERT_EQ(id.status, 200u) << id.body;
    EXPECT_EQ(id.json().at("run_indicator"), true);
    EXPECT_TRUE(id.json().at("data").as_string().starts_with("4c4d42")) << id.body;  // "LMB" and the version
    EXPECT_EQ(post("raw", R"({"function":65})").body, R"({"ok":true,"function":65,"data":"6b6f72"})");
    EXPECT_EQ(post("raw", R"({"function":3,"data":"0002 0002"})").body,
              R"({"ok":true,"function":3,"data":"0410021003"})");
    const auto unknown = post("raw", R"({"function":66})");  // a function this device does not offer
    EXPECT_EQ(unknown.status, 502u);
    EXPECT_NE(unknown.body.find("exception reply to function 66: code 1, Illegal function"), std::string::npos)
        << unknown.body;
    // the line is still up after all of it
    EXPECT_EQ(post("raw", R"({"function":65})").status, 200u);
}

TEST_F(RtuLineTest, ExceptionRepliesKeepTheirCodeAndMeaning) {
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
                              9003)},
         }) {
        SCOPED_TRACE(c.route);
        const int address = 9000 + c.code;
        slave->set_reply(replies::exception_reply(c.code));
        const std::string body = std::string(c.route) == "write_holding_single"
                                     ? fmt::format(R"({{"address":{},"value":1}})", address)
                                     : fmt::format(R"({{"address":{},"count":1}})", address);
        const auto r = post(c.route, body);
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"MODBUS_ERROR","detail":")" + c.detail + R"("}})");
        slave->set_reply(replies::answer_values());
        EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    }
}

TEST_F(RtuLineTest, ReplyFromAnotherUnitIsAProtocolFailureThatKeepsTheLine) {
    connect();
    slave->set_reply(replies::other_unit());
    const auto r = post("read_input", R"({"address":20,"count":2})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(
        r.json().at("error").at("detail").as_string().starts_with("Ошибка протокола при чтении input регистров: "))
        << r.body;
    EXPECT_EQ(status().json().at("status").at("connected"), true);
    slave->set_reply(replies::answer_values());
    EXPECT_EQ(post("read_input", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuLineTest, SilenceOrAnUnreadableReplyAnswers504AndLosesTheLine) {
    struct Case {
        const char* route;
        test::RtuReplyFunction reply;
        std::string detail;
        const char* timeout;  // short for silence; room for a bad reply to arrive on a busy machine
    };
    for (const Case& c :
         {Case{"read_holding", replies::silent(), "Ошибка ввода-вывода Modbus RTU: Connection timed out", "0.5"},
          Case{"read_coils", replies::bad_check(), "Ошибка ввода-вывода при чтении coils: Invalid CRC", "3.0"},
          Case{"read_holding", replies::bad_check(), "Ошибка ввода-вывода Modbus RTU: Invalid CRC", "3.0"}}) {
        SCOPED_TRACE(c.detail);
        connect(fmt::format(R"(,"timeout":{})", c.timeout));
        slave->set_reply(c.reply);
        const auto r = post(c.route, R"({"address":20,"count":2})");
        EXPECT_EQ(r.status, 504u);
        EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"TIMEOUT_ERROR","detail":")" + c.detail + R"("}})");
        EXPECT_EQ(status().body, R"({"ok":true,"status":{"connected":false,"params":)" + params(c.timeout) + "}}");
        EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 503u);
    }
    // A request to a unit nobody answers is silence too.
    slave->set_reply(replies::answer_values());
    connect(R"(,"timeout":0.5)");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1,"unit":9})").status, 504u);
}

TEST_F(RtuLineTest, DisconnectFreesThePort) {
    connect();
    EXPECT_EQ(post("disconnect", "{}").status, 200u);
    // The port is free again: another program can take it.
    const int fd = ::open(pair.near_end().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(RtuLineTest, AMissingPortIsNamed) {
    const auto r = post("connect", R"({"port":"/dev/korvane-no-such-port","baudrate":19200})");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.json().at("error").at("detail"),
              "Ошибка подключения к Modbus RTU: Ошибка при подключении к /dev/korvane-no-such-port: could not open "
              "port /dev/korvane-no-such-port: No such file or directory");
}

TEST_F(RtuLineTest, APortHeldElsewhereIsBusy) {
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
    // Held by the current connection: new settings for the same port close it and open it
    // again with them; no second handle meets the lock.
    connect();
    const auto again = post("connect", fmt::format(R"({{"port":"{}","baudrate":19200}})", pair.near_end()));
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(status().json().at("status").at("params").at("baudrate"), 19200);
    EXPECT_EQ(status().json().at("status").at("connected"), true);
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
}

TEST_F(RtuLineTest, ReconnectAfterThePtyPairWentAwayAndCameBack) {
    connect(R"(,"timeout":3.0)");
    ASSERT_EQ(post("read_holding", R"({"address":0,"count":1})").status, 200u);
    slave.reset();
    pair.restart();  // like a USB adapter unplugged and plugged in again
    slave = std::make_unique<FakeRtuDevice>(pair.far_end());

    const auto lost = post("read_holding", R"({"address":0,"count":1})");
    EXPECT_EQ(lost.status, 504u) << lost.body;
    EXPECT_EQ(status().json().at("status").at("connected"), false);

    connect(R"(,"timeout":3.0)");
    EXPECT_EQ(post("read_holding", R"({"address":0,"count":1})").body,
              R"({"ok":true,"values":[4096],"registers":[4096]})");
}

TEST_F(RtuLineTest, AnAddressBeyondSixteenBitsIsRefusedNotWrapped) {
    connect();
    struct Case {
        const char* route;
        const char* body;
        const char* detail;
    };
    for (const Case& c : {
             Case{"read_holding", R"({"address":65536,"count":1})",
                  "Неожиданная ошибка при чтении holding регистров: address 65536 does not fit a Modbus request "
                  "(0..65535)"},
             // The last address past 65535: the device would wrap to registers 0 and 1.
             Case{"read_holding", R"({"address":65535,"count":3})",
                  "Неожиданная ошибка при чтении holding регистров: addresses 65535..65537 do not fit a Modbus "
                  "request (0..65535)"},
             Case{"read_coils", R"({"address":65500,"count":100})",
                  "Неожиданная ошибка при чтении coils: addresses 65500..65599 do not fit a Modbus request (0..65535)"},
         }) {
        SCOPED_TRACE(c.body);
        const auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(r.json().at("error").at("detail"), c.detail);
    }
    EXPECT_TRUE(slave->requests().empty());  // nothing went out
    EXPECT_EQ(status().json().at("status").at("connected"), true);
    // Up to the last address the request goes out (the device has no such registers).
    post("read_holding", R"({"address":65534,"count":2})");
    ASSERT_EQ(slave->requests().size(), 1u);
    EXPECT_EQ(slave->requests()[0].first(), 65534);
}

// SIGTERM while a read waits out a silent device: the exchange under way ends (its failure
// is logged) before the process tears anything down, and the process exits 0 without a
// sanitizer or runtime-error report. Stops at several points of the wait.
TEST(RtuLineStopTest, StopDuringAWaitingReadEndsCleanly) {
    for (const auto delay : {0ms, 300ms, 700ms}) {
        SCOPED_TRACE(delay.count());
        test::PtyPair pair;
        FakeRtuDevice slave(pair.far_end(), 1, FakeRtuDevice::Framing::rtu, replies::silent());
        test::KorvaneProcess korvane;
        const auto port = korvane.port();
        ASSERT_EQ(
            test::post_json(port, "/api/rtu/connect", fmt::format(R"({{"port":"{}","timeout":1.0}})", pair.near_end()))
                .status,
            200u);
        auto read = std::async(std::launch::async, [port] {
            try {
                test::http_request(port, "POST", "/api/rtu/read_holding", R"({"address":40,"count":1})",
                                   {{"Content-Type", "application/json"}}, 20s);
            } catch (const std::exception&) {
                // the stopping server may close the connection without an answer
            }
        });
        ASSERT_TRUE(slave.wait_for_request(40, 10s));
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(korvane.pid(), SIGTERM), 0);

        const auto exit_status = korvane.wait_exit(20s);
        read.wait();
        ASSERT_TRUE(exit_status.has_value()) << "korvane did not exit after SIGTERM";
        EXPECT_EQ(*exit_status, 0);
        const auto errors = korvane.error_lines();
        std::string text;
        for (const auto& line : errors) text += line + "\n";
        // The read's failure record: the closed line ended its exchange before the end.
        EXPECT_NE(text.find("app.modbus_rtu_client error: "), std::string::npos) << text;
        for (const char* report : {"Sanitizer", "runtime error", "heap-use-after-free"}) {
            EXPECT_EQ(text.find(report), std::string::npos) << text;
        }
        const auto out = korvane.lines();
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& line) {
            return line.find("Korvane stopped") != std::string::npos;
        }));
    }
}

}  // namespace
}  // namespace korvane
