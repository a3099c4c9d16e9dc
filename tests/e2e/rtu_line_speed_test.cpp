// The real korvane executable on a socat pty pair: the line runs at the speed the connect
// asked for, also for speeds outside the standard list (libmodbus alone would put such a
// line on 9600 baud without a word), and framing the port does not take is refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <fmt/format.h>

#include "support/http_test_client.hpp"
#include "support/korvane_process.hpp"
#include "support/pty_pair.hpp"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace korvane {
namespace {

unsigned line_speed(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct termios2 tio {};
    const int rc = ioctl(fd, TCGETS2, &tio);
    ::close(fd);
    return rc == 0 ? tio.c_ospeed : 0;
}

TEST(RtuLineSpeedTest, ConnectSetsTheRequestedSpeed) {
    test::PtyPair pair;
    test::KorvaneProcess korvane;
    const auto port = korvane.port();
    for (unsigned baud : {1200u, 14400u, 19200u, 28800u, 115200u}) {
        SCOPED_TRACE(baud);
        const auto r = test::post_json(port, "/api/rtu/connect",
                                       fmt::format(R"({{"port":"{}","baudrate":{}}})", pair.near_end(), baud));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(line_speed(pair.near_end()), baud);
        test::post_json(port, "/api/rtu/disconnect", "{}");
    }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A pty keeps 8N1 whatever it is asked for, and says nothing: such a port is refused
// instead of talking 8N1 to a device that expects parity.
TEST(RtuLineSpeedTest, FramingThePortDoesNotTakeIsRefused) {
    test::PtyPair pair;
    test::KorvaneProcess korvane;
    const auto port = korvane.port();
    struct Case {
        const char* settings;
        const char* refused;
    };
    for (const Case& c :
         {Case{R"("parity":"E")", "parity E"}, Case{R"("parity":"O")", "parity O"},
          Case{R"("bytesize":7)", "7 data bits"}, Case{R"("bytesize":7,"parity":"E")", "7 data bits, parity E"}}) {
        SCOPED_TRACE(c.settings);
        const auto r = test::post_json(port, "/api/rtu/connect",
                                       fmt::format(R"({{"port":"{}",{}}})", pair.near_end(), c.settings));
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(std::string(r.json().at("error").at("detail").as_string()),
                  fmt::format("Ошибка подключения к Modbus RTU: Ошибка при подключении к {0}: could not open port {0}: "
                              "the port does not take {1}",
                              pair.near_end(), c.refused));
        EXPECT_EQ(test::get(port, "/api/rtu/status").body, R"({"ok":true,"status":{"connected":false,"params":{}}})");
    }
    const auto two_stop_bits =
        test::post_json(port, "/api/rtu/connect", fmt::format(R"({{"port":"{}","stopbits":2}})", pair.near_end()));
    EXPECT_EQ(two_stop_bits.status, 200u) << two_stop_bits.body;
    test::post_json(port, "/api/rtu/disconnect", "{}");
}

}  // namespace
}  // namespace korvane
