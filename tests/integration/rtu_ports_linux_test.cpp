// GET /api/rtu/ports on Linux with real device nodes: links named like USB adapters that
// lead to pty slaves, a dangling link, and a node nobody may write. Names carry this test
// run's pid so that parallel runs never meet; every node is removed afterwards.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "api/ports_routes.hpp"
#include "http/http_types.hpp"
#include "support/http_test_client.hpp"
#include "support/in_process_server.hpp"
#include "support/pty_pair.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The machine's facilities, but the read+write test is made by an unprivileged child
// process: as root, access(2) grants everything.
class UnprivilegedAccess : public platform::SerialPortFacilities {
public:
    std::string os_name() const override { return real_->os_name(); }
    std::vector<std::string> expand(const std::string& p) const override { return real_->expand(p); }
    bool exists(const std::string& p) const override { return real_->exists(p); }
    std::vector<platform::WindowsSerialPort> windows_ports() const override { return real_->windows_ports(); }
    bool can_read_write(const std::string& path) const override {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(real_->can_read_write(path) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    std::shared_ptr<const platform::SerialPortFacilities> real_ = platform::system_serial_port_facilities();
};

class LinuxPortNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "creating nodes under /dev takes root";
        const std::string id = std::to_string(::getpid());
        usb = "/dev/ttyUSB9" + id + "0";
        acm = "/dev/ttyACM9" + id + "0";
        dangling = "/dev/ttyUSB9" + id + "1";
        read_only = "/dev/ttyUSB9" + id + "2";
        read_only_target = fs::temp_directory_path() / ("korvane-ro-" + id);
        const fs::path near = fs::read_symlink(pair.near_end());
        const fs::path far = fs::read_symlink(pair.far_end());
        // The pty slaves are made usable by everybody, as a dialout-group adapter is for its user.
        fs::permissions(near, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        fs::permissions(far, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        std::ofstream(read_only_target) << "x";
        fs::permissions(read_only_target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        make_link(near, usb);
        make_link(far, acm);
        make_link("/dev/korvane-gone-" + id, dangling);
        make_link(read_only_target, read_only);
    }

    void TearDown() override {
        std::error_code ec;
        for (const auto& node : created) fs::remove(node, ec);
        if (!read_only_target.empty()) fs::remove(read_only_target, ec);
    }

    void make_link(const fs::path& target, const std::string& link) {
        fs::create_symlink(target, link);
        created.push_back(link);
    }

    // The records of this run's nodes, in the order of the answer.
    std::vector<std::string> ours(const boost::json::object& answer) const {
        std::vector<std::string> found;
        for (const auto& port : answer.at("ports").as_array()) {
            const std::string device(port.at("device").as_string());
            for (const auto& node : created)
                if (device == node) found.push_back(http::to_json_text(port));
        }
        return found;
    }

    test::PtyPair pair;
    std::string usb, acm, dangling, read_only;
    fs::path read_only_target;
    std::vector<std::string> created;
};

TEST_F(LinuxPortNodesTest, RouteListsLinkedPtysAndSkipsTheDanglingLink) {
    test::InProcessServer server;
    const auto r = test::get(server.port(), "/api/rtu/ports");
    ASSERT_EQ(r.status, 200u);
    const auto answer = r.json().as_object();
    EXPECT_EQ(answer.at("ok"), true);
    // As root the read-only node passes the access test; the dangling link never does.
    EXPECT_EQ(ours(answer),
              (std::vector<std::string>{
                  R"({"device":")" + acm + R"(","description":"USB CDC Device","hwid":"n/a"})",
                  R"({"device":")" + usb + R"(","description":"USB Serial Device","hwid":"n/a"})",
                  R"({"device":")" + read_only + R"(","description":"USB Serial Device","hwid":"n/a"})"}));
    // Sorted by character code across the whole answer.
    std::vector<std::string> devices;
    for (const auto& p : answer.at("ports").as_array()) devices.emplace_back(p.at("device").as_string());
    EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end()));
}

TEST_F(LinuxPortNodesTest, ANodeTheUserMayNotWriteIsLeftOut) {
    const auto answer = get_available_ports(UnprivilegedAccess{});
    EXPECT_EQ(answer.at("ok"), true);
    EXPECT_EQ(ours(answer), (std::vector<std::string>{
                                R"({"device":")" + acm + R"(","description":"USB CDC Device","hwid":"n/a"})",
                                R"({"device":")" + usb + R"(","description":"USB Serial Device","hwid":"n/a"})"}));
}

}  // namespace
}  // namespace korvane
