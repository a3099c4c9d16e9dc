#pragma once
// The MQTT brokers poll jobs publish to: each with its connection (MqttLink), kept between runs
// in the user's data folder. The file holds passwords, so it is written for this user alone
// (mode 0600) and nothing here ever logs a broker's settings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "services/mqtt_link.hpp"

namespace korvane {

using BrokerId = std::int64_t;

inline constexpr std::size_t MAX_BROKERS = 100;
inline constexpr const char* BROKERS_FILE = "brokers.json";

class BrokerNotFound : public std::runtime_error {
public:
    BrokerNotFound() : std::runtime_error("no such broker") {}
};

class TooManyBrokers : public std::runtime_error {
public:
    TooManyBrokers() : std::runtime_error("too many brokers") {}
};

class MqttUnavailable : public std::runtime_error {
public:
    MqttUnavailable() : std::runtime_error("MQTT is not built into this Korvane") {}
};

struct BrokerView {
    BrokerId id{};
    BrokerSettings settings;
    LinkState state;
};

class MqttBrokers {
public:
    // `folder`: where the brokers are kept; empty: nowhere (they last as long as this object).
    explicit MqttBrokers(std::filesystem::path folder = {});
    ~MqttBrokers();
    MqttBrokers(const MqttBrokers&) = delete;
    MqttBrokers& operator=(const MqttBrokers&) = delete;

    // Reads a kept broker; throws for one it cannot take.
    using SettingsReader = std::function<BrokerSettings(const boost::json::object&)>;

    // Connects the kept brokers (one `read` refuses stays out, and a warning says which).
    void start(const SettingsReader& read);

    BrokerId create(BrokerSettings settings);  // MqttUnavailable, TooManyBrokers, or a failure to keep it
    void remove(BrokerId id);                  // BrokerNotFound
    bool contains(BrokerId id) const;
    std::optional<BrokerView> find(BrokerId id) const;
    std::vector<BrokerView> list() const;  // by id

    // Queues a message for the broker; one that does not exist (any more) takes nothing.
    void publish(BrokerId id, OutgoingMessage message);

    // Ends every connection; what is queued is let go.
    void stop();

private:
    void save() const;  // under lock_

    std::filesystem::path folder_;
    mutable std::mutex lock_;
    BrokerId next_id_ = 1;
    struct Entry {
        BrokerSettings settings;
        std::unique_ptr<MqttLink> link;
    };
    std::map<BrokerId, Entry> brokers_;
    // Links of removed brokers end on threads of their own: their thread may sit in a connect.
    std::vector<std::thread> retiring_;
};

// The settings as the brokers file keeps them (the password included).
boost::json::object kept_broker_json(BrokerId id, const BrokerSettings& settings);

}  // namespace korvane
