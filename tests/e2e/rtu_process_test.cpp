// The real korvane executable on a socat pty pair: against pymodbus as an independent RTU
// peer, the event loop keeping everything else served while a read waits out a silent
// device, and the RTU log channel on standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "support/fake_rtu_device.hpp"
#include "support/fake_tcp_device.hpp"
#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"
#include "support/pymodbus_serial_server.hpp"

// Every test starts its own korvane process and drives it over HTTP, so the checks see only status
// codes, JSON bodies and lines on standard error. Four of the tests lay a pty pair first, put a
// peer on its far end and have korvane open the near end through the connect route, which must
// succeed before any other RTU route can work. The locals are declared in the order pair, peer,
// process and so are destroyed in reverse: korvane goes first, the line last. The log test needs
// no pty, because it connects to a device that does not exist.
extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;

using PymodbusRtuServer = test::PymodbusSerialServer;

// The port here is korvane's HTTP port; the serial device travels in the JSON body. The route is
// appended to the prefix as it stands, so it takes no leading slash.
test::HttpResult rtu(unsigned short port, const std::string& route, const std::string& body) {
    return test::post_json(port, "/api/rtu/" + route, body);
}

TEST(RtuProcessTest, ReadsAndWritesAPymodbusDevice) {
    test::PtyPair pair;
    PymodbusRtuServer peer(pair.far_end());
    test::KorvaneProcess korvane;
    const auto port = korvane.port();

    const auto c = rtu(port, "connect", fmt::format(R"({{"port":"{}"}})", pair.near_end()));
    ASSERT_EQ(c.status, 200u) << c.body;
    // Holding register a starts out as 0x1000 + a, so address 1 gives 4097. A reply shifted by one
    // register would show at once.
    EXPECT_EQ(rtu(port, "read_holding", R"({"address":1,"count":3})").body,
              R"({"ok":true,"values":[4097,4098,4099],"registers":[4097,4098,4099]})");
    // Little byte order swaps the two bytes of each register: 0x2000 becomes 0x0020 = 32 and
    // 0x2001 becomes 0x0120 = 288.
    EXPECT_EQ(rtu(port, "read_input", R"({"address":0,"count":2,"byte_order":"little"})").body,
              R"({"ok":true,"values":[32,288],"registers":[32,288]})");
    EXPECT_EQ(rtu(port, "read_coils", R"({"address":0,"count":4})").body,
              R"({"ok":true,"values":[true,false,false,true],"coils":[true,false,false,true]})");
    EXPECT_EQ(rtu(port, "read_discrete", R"({"address":0,"count":3,"unit":5})").body,
              R"({"ok":true,"values":[false,true,false],"inputs":[false,true,false]})");
    // 65535 is the largest value a register holds. Reading it back below also shows that it is
    // reported unsigned, not as -1.
    EXPECT_EQ(rtu(port, "write_holding_single", R"({"address":7,"value":65535})").body,
              R"({"ok":true,"written":true})");
    EXPECT_EQ(rtu(port, "read_holding", R"({"address":7,"count":1})").body,
              R"({"ok":true,"values":[65535],"registers":[65535]})");
    // Outside its blocks pymodbus answers with an exception reply.
    const auto outside = rtu(port, "read_holding", R"({"address":1000,"count":1})");
    EXPECT_EQ(outside.status, 502u);
    EXPECT_EQ(outside.json().at("error").at("detail"),
              "Неожиданная ошибка при чтении holding регистров: Ошибка чтения holding регистров: exception reply to "
              "function 3 (Read Holding Registers): code 2, Illegal data address");
    // An exception reply is still a valid answer, so the line stays open: this read succeeds
    // without a new connect.
    EXPECT_EQ(rtu(port, "read_holding", R"({"address":0,"count":1})").status, 200u);
    EXPECT_EQ(rtu(port, "disconnect", "{}").status, 200u);
}

TEST(RtuProcessTest, WritesOfManyAndTheIdentificationOfAPymodbusDevice) {
    test::PtyPair pair;
    PymodbusRtuServer peer(pair.far_end());
    test::KorvaneProcess korvane;
    const auto port = korvane.port();
    ASSERT_EQ(rtu(port, "connect", fmt::format(R"({{"port":"{}"}})", pair.near_end())).status, 200u);

    const std::string written = R"({"ok":true,"written":true})";
    EXPECT_EQ(rtu(port, "write_coil_single", R"({"address":2,"value":true})").body, written);
    // Nine coils do not fit in one data byte, so the last one, address 16, travels in a second
    // byte.
    EXPECT_EQ(
        rtu(port, "write_coils", R"({"address":8,"values":[true,true,false,false,true,false,true,true,true]})").body,
        written);
    // Coils 0 to 7 show the starting pattern, true at every third address, with coil 2 changed by
    // the single write. Coils 8 to 16 are the nine values just written, in order.
    EXPECT_EQ(rtu(port, "read_coils", R"({"address":0,"count":17})").json().at("values"),
              boost::json::value(boost::json::array{true, false, true, true, false, false, true, false, true, true,
                                                    false, false, true, false, true, true, true}));
    EXPECT_EQ(rtu(port, "write_holding_multiple", R"({"address":30,"values":[7,65535,0]})").body, written);
    // The read starts one register before the written block and ends one after it. The neighbours
    // 29 and 33 must keep 4125 and 4129, which shows that the write touched only 30 to 32.
    EXPECT_EQ(rtu(port, "read_holding", R"({"address":29,"count":5})").json().at("values"),
              boost::json::value(boost::json::array{0x1000 + 29, 7, 65535, 0, 0x1000 + 33}));

    // The regular category takes two replies from this server; the variable reply length is
    // found on the line object by object.
    const auto id = rtu(port, "read_device_id", R"({"category":"regular"})");
    ASSERT_EQ(id.status, 200u) << id.body;
    const auto doc = id.json();
    const auto& objects = doc.at("objects").as_array();
    // The regular category covers object ids 0 to 6, so the index in this array equals the object
    // id once the replies are joined without a gap or a repeat.
    ASSERT_EQ(objects.size(), 7u);
    EXPECT_EQ(objects[0].at("value"), "Korvane Test Works");
    EXPECT_EQ(objects[4].at("value").as_string(), std::string(120, 'P'));
    EXPECT_EQ(objects[6].at("name"), "UserApplicationName");
    EXPECT_EQ(rtu(port, "disconnect", "{}").status, 200u);
}

TEST(RtuProcessTest, ScanFindsTheUnitsOfAPymodbusLine) {
    test::PtyPair pair;
    PymodbusRtuServer peer(pair.far_end());
    test::KorvaneProcess korvane;
    const auto port = korvane.port();
    ASSERT_EQ(rtu(port, "connect", fmt::format(R"({{"port":"{}"}})", pair.near_end())).status, 200u);
    // pymodbus answers every unit id: each probe is answered within its own short limit.
    const auto started = std::chrono::steady_clock::now();
    const auto found = rtu(port, "scan", R"({"first_unit":1,"last_unit":4,"timeout":0.3})");
    // The duration is printed for information and no check depends on it.
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(found.status, 200u) << found.body;
    // Both ends of the range are scanned: 1 to 4 makes four units.
    EXPECT_EQ(found.json().at("units").as_array().size(), 4u) << found.body;
    std::printf("scan of 4 answering units on the pty line: %.3f s\n", took);
    // Outside its blocks it answers exception 2: the units are there all the same.
    const auto outside = rtu(port, "scan", R"({"first_unit":2,"last_unit":3,"address":1000})");
    EXPECT_EQ(outside.body, R"({"ok":true,"units":[{"unit":2,"answer":"exception","exception_code":2},)"
                            R"({"unit":3,"answer":"exception","exception_code":2}]})");
    // The line's own limit is back: a read after the scan is served as before.
    EXPECT_EQ(rtu(port, "read_holding", R"({"address":1,"count":1})").body,
              R"({"ok":true,"values":[4097],"registers":[4097]})");
}

TEST(RtuProcessTest, OtherRequestsAreServedWhileAReadWaitsOutASilentDevice) {
    test::PtyPair pair;
    // The device is silent from the start, yet the connect below must return 200: opening the line
    // does not wait for an answer from the device.
    test::FakeRtuDevice slave(pair.far_end(), 1, test::FakeRtuDevice::Framing::rtu, test::rtu_replies::silent());
    test::KorvaneProcess korvane;
    const auto port = korvane.port();
    // These five seconds are the window in which the three other requests have to finish. With a
    // much shorter limit the serial read could end first and upset the order checked below.
    ASSERT_EQ(rtu(port, "connect", fmt::format(R"({{"port":"{}","timeout":5.0}})", pair.near_end())).status, 200u);

    // Two threads append to the list, the test's own and the one running the serial read, so each
    // append takes the lock.
    std::mutex lock;
    std::vector<std::string> finished;  // in the order the answers came
    auto done = [&](const std::string& what) {
        std::lock_guard guard(lock);
        finished.push_back(what);
    };
    // The entry is appended before the lambda returns, so it is in the list once get() comes back.
    // If an assertion leaves the test early, the future's destructor still waits for the thread,
    // while the locals it refers to are alive.
    auto silent_read = std::async(std::launch::async, [&] {
        auto r = rtu(port, "read_holding", R"({"address":40,"count":1})");
        done("serial read");
        return r;
    });
    // The request is on the line and nobody will answer it.
    ASSERT_TRUE(slave.wait_for_request(40, 10s));

    const auto health = test::get(port, "/api/healthz");
    done("healthz");
    const auto status = test::get(port, "/api/rtu/status");
    done("status");
    // Nothing listens on that TCP port, so this read fails with 503 by itself. What counts is that
    // it does so while the serial exchange is still open.
    const auto tcp = test::post_json(
        port, "/api/read_holding",
        fmt::format(R"({{"host":"127.0.0.1","port":{},"address":0,"count":1}})", test::FakeTcpDevice::closed_port()));
    done("tcp read");

    const auto serial = silent_read.get();
    // The list can be read without the lock here, because get() has already waited for the other
    // thread.
    EXPECT_EQ(finished, (std::vector<std::string>{"healthz", "status", "tcp read", "serial read"}));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.json().at("status").at("connected"), true);  // the read is still under way
    EXPECT_EQ(tcp.status, 503u);
    EXPECT_EQ(serial.status, 504u);
    // The timeout closed the line, so the same status route that said connected during the wait
    // now says the opposite.
    EXPECT_EQ(test::get(port, "/api/rtu/status").json().at("status").at("connected"), false);
}

TEST(RtuProcessTest, LogChannelPrintsErrorsByDefaultAndInfoWhenVerbose) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "default");
        test::KorvaneLaunch launch;
        if (verbose) launch.args.push_back("--verbose");
        test::KorvaneProcess korvane(launch);
        const auto port = korvane.port();
        ASSERT_EQ(rtu(port, "connect", R"({"port":"/dev/korvane-no-such-port"})").status, 503u);
        // The final error record closes the connect: wait for it, bounded.
        const std::string last =
            "app.modbus_rtu_client error: Ошибка подключения к Modbus RTU: Ошибка при подключении к "
            "/dev/korvane-no-such-port: could not open port /dev/korvane-no-such-port: No such file or directory";
        std::vector<std::string> lines;
        // Standard error is collected apart from the HTTP answer and may lag behind it. The loop
        // sleeps 10 ms up to 200 times, about two seconds in all, and leaves as soon as the record
        // is there.
        for (int i = 0; i < 200; ++i) {
            lines = korvane.error_lines();
            if (std::find(lines.begin(), lines.end(), last) != lines.end()) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), last), lines.end());
        const std::string info =
            "app.modbus_rtu_client info: Попытка подключения к /dev/korvane-no-such-port с настройками: 9600 baud, N "
            "parity, 1 stopbits, 8 bytesize";
        // One comparison covers both runs: the record must be present with --verbose and absent
        // without it. The connect body names only the port, so the text also pins the defaults
        // 9600, N, 1 and 8.
        EXPECT_EQ(std::find(lines.begin(), lines.end(), info) != lines.end(), verbose);
    }
}

}  // namespace
}  // namespace korvane
