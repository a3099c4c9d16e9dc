// Reads of 1 and 125 holding registers over a pty pair with the fake RTU device on the far
// end, through POST /api/rtu/read_holding of a running korvane (one kept-alive connection),
// the line opened at each speed asked for. Prints requests per second, mean and p99 round
// trip and the CPU time korvane spent per request (user + system, from /proc), then the line
// limits of real lines at 9600 and 115200 baud.
//
//   rtu_bench --korvane build/korvane [--reads 2000] [--bauds 115200,9600] [--pace 115200]
//
// A pty carries a frame in microseconds whatever its speed, so the times at 9600 baud show
// what the client itself adds at that speed (the frame gap it keeps before each request).
// --pace B makes the fake device wait, before each reply, as long as request and reply
// would take on a line of B baud (8N1 plus the 3.5-character silences), to see the HTTP
// share against a real line's time instead of a pty's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/fake_rtu_device.hpp"
#include "support/pty_pair.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double per_second = 0;
    double mean_us = 0;
    double median_us = 0;
    double p99_us = 0;
    double cpu_us = 0;  // korvane's CPU time per request
};

Stats stats(std::vector<double> us, double wall_s) {
    std::sort(us.begin(), us.end());
    Stats s;
    s.per_second = static_cast<double>(us.size()) / wall_s;
    s.mean_us = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    s.median_us = us[us.size() / 2];
    s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return s;
}

// User and system CPU time of a process so far, in microseconds.
double cpu_time_us(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read the CPU time of korvane");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state; 14 utime, 15 stime
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Line time of one read of n registers: request 8 bytes, reply 5 + 2n bytes, and a
// 3.5-character silence after each frame (1.75 ms above 19200 baud).
double line_ms(int n, int baud, int bits_per_char) {
    const double chars = 8 + 5 + 2.0 * n;
    const double char_ms = 1000.0 * bits_per_char / baud;
    const double silence_ms = baud > 19200 ? 1.75 : 3.5 * char_ms;
    return chars * char_ms + 2 * silence_ms;
}

class Korvane {
public:
    explicit Korvane(const std::string& path) {
        char templ[] = "/tmp/korvane-bench-XXXXXX";
        const int fd = ::mkstemp(templ);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        log_ = templ;
        std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--port"), const_cast<char*>("0"),
                                const_cast<char*>("--no-browser"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_TRUNC, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + path);
        posix_spawn_file_actions_destroy(&actions);
        const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 2000 && port_ == 0; ++i) {
            std::ifstream in(log_);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch m;
            const std::string s = text.str();
            if (std::regex_search(s, m, listening))
                port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port_ == 0) throw std::runtime_error("korvane did not start listening");
    }
    ~Korvane() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::unlink(log_.c_str());
    }
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string log_;
};

class HttpClient {
public:
    explicit HttpClient(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }
    std::pair<unsigned, std::string> post(const std::string& target, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        http::write(socket_, req);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        return {res.result_int(), res.body()};
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    beast::flat_buffer buffer_;
};

Stats http_reads(HttpClient& client, pid_t korvane, int count, int reads) {
    const std::string body = R"({"address":0,"count":)" + std::to_string(count) + "}";
    std::vector<double> us;
    const double cpu0 = cpu_time_us(korvane);
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i) {
        const auto t0 = Clock::now();
        const auto [status, text] = client.post("/api/rtu/read_holding", body);
        if (status != 200) throw std::runtime_error("HTTP read failed: " + text);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    Stats s = stats(us, wall_s);
    s.cpu_us = (cpu_time_us(korvane) - cpu0) / reads;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string korvane_path = "korvane";
    int reads = 2000;
    int pace = 0;
    std::vector<int> bauds{115200, 9600};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--korvane")
            korvane_path = argv[i + 1];
        else if (a == "--reads")
            reads = std::stoi(argv[i + 1]);
        else if (a == "--pace")
            pace = std::stoi(argv[i + 1]);
        else if (a == "--bauds") {
            bauds.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string b; std::getline(list, b, ',');) bauds.push_back(std::stoi(b));
        }
    }
    try {
        korvane::test::PtyPair pair;
        korvane::test::FakeRtuDevice slave(pair.far_end());
        Korvane korvane(korvane_path);
        const int warmup = std::max(10, reads / 20);

        std::printf("RTU read_holding through korvane over a pty pair, %d reads each%s\n", reads,
                    pace ? (", device paced as a " + std::to_string(pace) + " baud 8N1 line").c_str() : "");
        std::printf("%-7s %-5s %10s %10s %10s %10s %12s\n", "baud", "regs", "req/s", "mean", "median", "p99",
                    "korvane CPU");
        for (int baud : bauds) {
            for (int count : {1, 125}) {
                if (pace)
                    slave.set_reply(korvane::test::rtu_replies::delayed(
                        std::chrono::microseconds(static_cast<long>(line_ms(count, pace, 10) * 1000))));
                HttpClient client(korvane.port());
                const auto c = client.post("/api/rtu/connect", R"({"port":")" + pair.near_end() + R"(","baudrate":)" +
                                                                   std::to_string(baud) + "}");
                if (c.first != 200) throw std::runtime_error("connect failed: " + c.second);
                http_reads(client, korvane.pid(), count, warmup);
                const Stats s = http_reads(client, korvane.pid(), count, reads);
                client.post("/api/rtu/disconnect", "{}");
                std::printf("%-7d %-5d %10.1f %7.0f us %7.0f us %7.0f us %9.1f us\n", baud, count, s.per_second,
                            s.mean_us, s.median_us, s.p99_us, s.cpu_us);
            }
        }

        std::printf("\nLine limit per read (request 8 bytes + reply 5+2n bytes + two 3.5-char silences):\n");
        std::printf("%-8s %-10s %12s %12s\n", "baud", "framing", "1 register", "125 registers");
        for (int baud : {9600, 115200}) {
            for (int bits : {10, 11}) {
                std::printf("%-8d %-10s %9.2f ms %9.2f ms   (%.1f and %.2f reads/s)\n", baud,
                            bits == 10 ? "8N1" : "8E1/8N2", line_ms(1, baud, bits), line_ms(125, baud, bits),
                            1000.0 / line_ms(1, baud, bits), 1000.0 / line_ms(125, baud, bits));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtu_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
