#pragma once
// One MQTT broker connection, kept by a thread of its own so that a slow or absent broker
// never holds up the event loop. The loop hands messages over through a bounded queue (by
// count and by bytes): when it is full the oldest message goes first, and is counted. The
// thread connects, reconnects with a growing pause, and keeps at most MAX_IN_FLIGHT messages
// in the client library at a time; a message is sent once the broker took it (QoS 1: its
// PUBACK; QoS 0: once written). Messages still unconfirmed when the connection drops go back
// to the front of the queue and are sent again after the reconnect.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

struct BrokerSettings {
    std::string url{};  // mqtt://host[:port] or mqtts://host[:port]
    std::string client_id{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};
    std::optional<std::string> ca_file{};  // mqtts: the CA that signs the broker's certificate
    std::int64_t keep_alive = 60;          // seconds
    std::int64_t queue_messages = 10'000;
    std::int64_t queue_bytes = 8 * 1024 * 1024;
};

// The parts of a broker url; none for a url that is not mqtt:// or mqtts:// with a host.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 1883;
};
std::optional<BrokerAddress> parse_broker_url(const std::string& url);

struct OutgoingMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

struct LinkState {
    bool connected = false;
    std::optional<std::string> last_error;
    std::uint64_t sent = 0;
    std::uint64_t queued = 0;
    std::uint64_t dropped = 0;
};

inline constexpr std::size_t MAX_IN_FLIGHT = 100;

class MqttLink {
public:
    // Starts the thread, which connects at once. Throws std::runtime_error when MQTT is not
    // built in.
    explicit MqttLink(BrokerSettings settings);
    ~MqttLink();  // stops the thread; what is queued is let go
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Never waits for the broker: takes a short lock, queues, drops the oldest when full.
    void enqueue(OutgoingMessage message);
    LinkState state() const;

    struct Worker;

private:
    std::unique_ptr<Worker> worker_;
};

// Whether this build can talk to brokers at all.
bool mqtt_built_in();

}  // namespace korvane
