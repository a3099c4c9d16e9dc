/*
 * Runs mosquitto and its command-line clients as child processes, so that tests talk MQTT to a
 * real broker. The broker's constructor picks a port, writes the configuration and the files it
 * names into a fresh folder, and then starts the server; stop() and start() reuse both. Programs
 * that finish go through run_program, while the broker and mosquitto_sub live inside a
 * KorvaneProcess. Neither counts as ready on launch: the broker has to accept a connection, the
 * subscriber has to print a probe message.
 */
#include "mqtt_broker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvane::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string PROBE_TOPIC = "korvane/probe-ready";

// Port 0 lets the kernel choose an unused port; the acceptor closes on return, which leaves the
// number free for mosquitto to bind.
unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

bool accepts_connections(unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// Replaces korvane's default arguments with those after argv[0], so argv must not be empty.
// Judging the ending is meant for korvane itself and is turned off here.
KorvaneLaunch program(std::vector<std::string> argv) {
    KorvaneLaunch launch;
    launch.executable = argv.front();
    launch.args.assign(argv.begin() + 1, argv.end());
    launch.judge_ending = false;
    return launch;
}

// The options mosquitto_pub and mosquitto_sub need to reach the broker.
std::vector<std::string> client_args(const MosquittoBroker& broker, const BrokerOptions& options) {
    std::vector<std::string> args = {"-h", options.tls ? "localhost" : "127.0.0.1", "-p",
                                     std::to_string(broker.port())};
    if (options.tls) args.insert(args.end(), {"--cafile", broker.ca_file()});
    if (options.user) args.insert(args.end(), {"-u", options.user->first, "-P", options.user->second});
    return args;
}

void make_certificates(const std::string& dir) {
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        if (run_program(args) != 0) throw std::runtime_error("openssl failed making the test certificates");
    };
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Korvane test CA", "-keyout",
             dir + "/ca.key", "-out", dir + "/ca.crt"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", dir + "/server.key", "-out",
             dir + "/server.csr"});
    // The temporary stream closes at the end of this statement, so the file is complete when
    // openssl reads it. The names are added at signing, as the request carries only a common name.
    std::ofstream(dir + "/san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out", dir + "/server.crt"});
}

}  // namespace

// Polls the child every 10 ms instead of blocking, so that the timeout can be enforced. Gives -1
// for a child ended by a signal or by the timeout, and 127 when execv fails. argv[0] must be a
// path, as execv does not search PATH.
int run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which must not
        // run or be flushed a second time.
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
    char pattern[] = "/tmp/korvane-mqtt-XXXXXX";
    folder_ = mkdtemp(pattern);
    port_ = free_port();
    std::ofstream conf(folder_ + "/mosquitto.conf");
    // "localhost" binds both loopback addresses, as the TLS certificate's name resolves to either.
    conf << "listener " << port_ << (options_.tls ? " localhost\n" : " 127.0.0.1\n");
    // Run as root, mosquitto would become the user "mosquitto", who cannot read this folder.
    if (::getuid() == 0) conf << "user root\n";
    if (options_.user) {
        if (run_program({"/usr/bin/mosquitto_passwd", "-b", "-c", folder_ + "/passwords", options_.user->first,
                         options_.user->second}) != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        conf << "allow_anonymous false\npassword_file " << folder_ << "/passwords\n";
    } else {
        conf << "allow_anonymous true\n";
    }
    if (options_.tls) {
        make_certificates(folder_);
        conf << "cafile " << folder_ << "/ca.crt\ncertfile " << folder_ << "/server.crt\nkeyfile " << folder_
             << "/server.key\n";
    }
    // An interval of 0 leaves the saving to mosquitto's shutdown, so sessions survive stop()
    // followed by start(), but not a SIGKILL.
    if (options_.keep_sessions)
        conf << "persistence true\npersistence_location " << folder_ << "/\nautosave_interval 0\n";
    // mosquitto reads this file at startup, so the buffered text has to be out before start().
    conf.close();
    start();
}

MosquittoBroker::~MosquittoBroker() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string MosquittoBroker::url() const {
    return (options_.tls ? "mqtts://localhost:" : "mqtt://127.0.0.1:") + std::to_string(port_);
}

// On a restart, stop() has to come first: the new child is launched before the assignment drops
// the old one, which would still hold the port. The pauses between tries add up to 5 seconds (500
// times 10 ms).
void MosquittoBroker::start() {
    process_ = std::make_unique<KorvaneProcess>(program({"/usr/sbin/mosquitto", "-c", folder_ + "/mosquitto.conf"}));
    for (int tries = 0; tries < 500; ++tries) {
        if (accepts_connections(port_)) return;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("mosquitto does not accept connections");
}

void MosquittoBroker::stop() {
    if (process_) process_->stop();
    process_.reset();
}

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const BrokerOptions& options, std::string topic,
                               std::string session) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub", "-v", "-q", "1", "-t", topic, "-t", PROBE_TOPIC};
    if (!session.empty()) argv.insert(argv.end(), {"-c", "-i", session});
    const auto reach = client_args(broker, options);
    argv.insert(argv.end(), reach.begin(), reach.end());
    process_ = std::make_unique<KorvaneProcess>(program(argv));
    std::vector<std::string> probe = {"/usr/bin/mosquitto_pub", "-t", PROBE_TOPIC, "-m", "ready"};
    probe.insert(probe.end(), reach.begin(), reach.end());
    // A probe published before the subscription exists is lost, as it is not retained, so it is
    // sent again after each 200 ms without an answer. A probe that fails to go out is simply
    // followed by the next.
    for (int tries = 0; tries < 100; ++tries) {
        run_program(probe);
        if (process_->wait_for_line(PROBE_TOPIC, 200ms)) return;
    }
    throw std::runtime_error("mosquitto_sub receives nothing");
}

MqttSubscriber::~MqttSubscriber() = default;

void MqttSubscriber::stop() { process_->stop(); }

std::vector<std::string> MqttSubscriber::messages() const {
    std::vector<std::string> out;
    // lines() returns a copy, so moving strings out of it leaves the process's record intact. Late
    // probes are recognised by their topic, which -v prints first.
    for (auto& line : process_->lines())
        if (!line.starts_with(PROBE_TOPIC)) out.push_back(std::move(line));
    return out;
}

bool MqttSubscriber::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (messages().size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace korvane::test
