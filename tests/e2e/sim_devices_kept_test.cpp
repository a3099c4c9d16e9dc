// Simulated devices outlive the korvane process that made them: the real executable, restarted
// on the same data folder, serves them again with their settings, faults and generators; one
// whose address is taken by then is kept, stopped, with its reason; --no-resume keeps them all
// stopped.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "korvane_process.hpp"
#include "pty_pair.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::KorvaneLaunch;
using test::KorvaneProcess;

// These helpers let one end-to-end test launch the korvane executable several times on a single
// temporary data folder and query each run over HTTP. The first run creates a TCP and a serial
// device, and each later block starts a fresh process that has only the folder to recover them
// from. The ids, the TCP port and the pseudo-terminal pair are held outside the blocks, so all
// runs refer to the same devices. The blocks must stay in order: each one relies on what the first
// stored and on the previous process having stopped.
class DataFolder {
public:
    DataFolder() {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/korvane-sim-kept-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~DataFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The folder is taken by reference because a copy would delete the directory when it was
// destroyed.
KorvaneLaunch launch_on(const DataFolder& data, bool resume = true) {
    KorvaneLaunch launch;
    launch.env["XDG_DATA_HOME"] = data.path();
    if (!resume) launch.args.push_back("--no-resume");
    return launch;
}

json::value device(unsigned short port, std::int64_t id) {
    return test::get(port, fmt::format("/api/sim/devices/{}", id)).json().at("device");
}

// Joins status and body, as in "200 {...}", so one comparison checks both, and substr(0, 3) gives
// the status alone.
std::string read(unsigned short port, const std::string& route, const std::string& body) {
    const auto r = test::post_json(port, route, body);
    return fmt::format("{} {}", r.status, r.body);
}

TEST(SimDevicesKept, ARestartedKorvaneServesItsSimulatedDevicesAgain) {
    // Declared ahead of every process, so the folder is removed only after the last one has gone.
    DataFolder data;
    test::PtyPair pair;
    std::int64_t boiler = 0, meter = 0;
    unsigned short boiler_port = 0;
    {
        KorvaneProcess first(launch_on(data));
        const auto port = first.port();
        const auto made =
            test::post_json(port, "/api/sim/devices",
                            R"({"name": "boiler", "listen": "127.0.0.1:0", "units": [{"unit": 1, "holding": 100}]})");
        ASSERT_EQ(made.status, 200u) << made.body;
        boiler = made.json().at("device").at("id").as_int64();
        const std::string listen(made.json().at("device").at("listen").as_string());
        boiler_port = static_cast<unsigned short>(std::stoi(listen.substr(listen.rfind(':') + 1)));
        // The fault is limited to function 4, reading input registers, so holding registers stay
        // readable and both can be checked later.
        ASSERT_EQ(test::post_json(port, fmt::format("/api/sim/devices/{}/faults", boiler),
                                  R"({"kind": "exception", "code": 6, "function": 4})")
                      .status,
                  200u);
        // With minimum and maximum both 7 the square wave is constant, so a read gives 7 whatever
        // its phase.
        ASSERT_EQ(test::post_json(port, fmt::format("/api/sim/devices/{}/generators", boiler),
                                  R"({"unit": 1, "address": 0, "wave": "square", "minimum": 7, "maximum": 7})")
                      .status,
                  200u);
        const auto serial = test::post_json(
            port, "/api/sim/devices",
            fmt::format(R"({{"name": "meter", "transport": "serial", "port": "{}", "framing": "ascii"}})",
                        pair.far_end()));
        ASSERT_EQ(serial.status, 200u) << serial.body;
        meter = serial.json().at("device").at("id").as_int64();
        first.stop();
    }
    {
        KorvaneProcess again(launch_on(data));
        const auto port = again.port();
        // The boiler must return on the port it was given in the first run, not on a newly chosen
        // one.
        EXPECT_TRUE(again.wait_for_line(fmt::format("Resumed 2 simulated devices: boiler (127.0.0.1:{}), meter ({})",
                                                    boiler_port, pair.far_end())));
        const auto kept = device(port, boiler);
        EXPECT_EQ(kept.at("running"), true);
        EXPECT_EQ(json::serialize(kept.at("units")),
                  R"([{"unit":1,"coils":65536,"discrete":65536,"holding":100,"input":65536}])");
        EXPECT_EQ(
            test::get(port, fmt::format("/api/sim/devices/{}/faults", boiler)).json().at("faults").as_array().size(),
            1u);
        // served on the same address, its generator and its fault at work
        const auto at = [&](int address) {
            return fmt::format(R"({{"port": {}, "connect_timeout": 1, "address": {}}})", boiler_port, address);
        };
        EXPECT_EQ(read(port, "/api/read_holding", at(0)), R"(200 {"ok":true,"values":[7],"registers":[7]})");
        EXPECT_EQ(read(port, "/api/read_holding", at(100)).substr(0, 3), "502");  // past its 100 registers
        EXPECT_EQ(read(port, "/api/read_input", at(0)).substr(0, 3), "502");      // the kept fault
        // and the serial one, with its framing, over Korvane's own client on the other end
        ASSERT_EQ(
            test::post_json(port, "/api/rtu/connect",
                            fmt::format(R"({{"port": "{}", "timeout": 0.5, "framing": "ascii"}})", pair.near_end()))
                .status,
            200u);
        EXPECT_EQ(read(port, "/api/rtu/read_holding", R"({"address": 0, "count": 1})"),
                  R"(200 {"ok":true,"values":[0],"registers":[0]})");
        test::post_json(port, "/api/rtu/disconnect", "{}");
        again.stop();
    }
    {
        // the boiler's address taken meanwhile: kept, stopped, saying why
        boost::asio::io_context io;
        // Binds and listens before korvane starts, and outlives that process because locals are
        // destroyed in reverse order.
        boost::asio::ip::tcp::acceptor squatter(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), boiler_port));
        KorvaneProcess taken(launch_on(data));
        const auto port = taken.port();
        EXPECT_TRUE(taken.wait_for_line("Resumed 1 simulated device: meter"));
        // The expected text stops before the reason, so the wording of the system's error does not
        // matter.
        EXPECT_TRUE(
            taken.wait_for_line(fmt::format("Simulated device not started: boiler (127.0.0.1:{}): ", boiler_port)));
        const auto stopped = device(port, boiler);
        EXPECT_EQ(stopped.at("running"), false);
        EXPECT_TRUE(stopped.at("error").is_string()) << stopped;
        taken.stop();
    }
    {
        // The acceptor closed with the previous block, so the boiler's address is free again and
        // only --no-resume holds it back.
        KorvaneProcess kept_still(launch_on(data, false));
        const auto port = kept_still.port();
        for (const auto id : {boiler, meter}) {
            const auto still = device(port, id);
            EXPECT_EQ(still.at("running"), false) << still;
            // A null error tells a device that was deliberately left stopped from one that failed
            // to start.
            EXPECT_EQ(still.at("error"), nullptr) << still;
        }
        EXPECT_EQ(device(port, meter).at("name"), "meter");
        kept_still.stop();
    }
}

}  // namespace
}  // namespace korvane
