#pragma once
// Debian's mosquitto broker on loopback for tests, on a free port with its own configuration
// in a temporary folder (plain, with a password file, or TLS with a CA made here by openssl),
// and mosquitto_sub as the subscriber that shows what the broker delivers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane_process.hpp"

namespace korvane::test {

struct BrokerOptions {
    std::optional<std::pair<std::string, std::string>> user;  // user and password the broker demands
    bool tls = false;                                         // a TLS listener, certificate for "localhost"
    bool keep_sessions = false;  // persistent sessions survive a restart (saved on a clean stop)
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    unsigned short port() const { return port_; }
    const std::string& folder() const { return folder_; }
    std::string ca_file() const { return folder_ + "/ca.crt"; }  // TLS: the CA that signed the broker
    std::string url() const;                                     // mqtt://127.0.0.1:port or mqtts://localhost:port

    void stop();   // SIGTERM; waits for the end
    void start();  // again on the same port and folder; waits until it accepts connections

private:
    BrokerOptions options_;
    std::string folder_;
    unsigned short port_ = 0;
    std::unique_ptr<KorvaneProcess> process_;
};

// mosquitto_sub on `topic` at QoS 1, printing "topic payload" lines. `session`: a persistent
// session under that client id. Ready when constructed: it has seen a probe message.
class MqttSubscriber {
public:
    MqttSubscriber(const MosquittoBroker& broker, const BrokerOptions& options, std::string topic = "korvane/#",
                   std::string session = {});
    ~MqttSubscriber();

    // Ends mosquitto_sub; what it received stays readable.
    void stop();
    // Lines received so far on topics other than the probe's.
    std::vector<std::string> messages() const;
    // Waits until at least `count` messages came; false when time is up.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::unique_ptr<KorvaneProcess> process_;
};

// Runs a program to its end (bounded); its exit status.
int run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace korvane::test
