/*
 * Splits a broker url into host, port and TLS flag and, in builds without KORVANE_WITH_MQTT,
 * supplies an MqttLink that cannot be constructed. There the constructor throws, so its other
 * members exist only to satisfy the linker.
 */
#include "services/mqtt_link.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace korvane {

std::optional<BrokerAddress> parse_broker_url(const std::string& url) {
    BrokerAddress out;
    std::string_view rest(url);
    if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        out.tls = true;
        out.port = 8883;
    } else {
        return std::nullopt;
    }
    // Only one slash is dropped; a longer path fails the port or host checks below.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host = rest;
    if (rest.starts_with('[')) {  // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For [::1]:1883 the bracket closes at 4, so the host is the 3 characters ::1 and :1883
        // remains.
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    } else {
        // An IPv6 address without brackets is refused: ::1 gives an empty host, fe80::1 an
        // unreadable port.
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    if (rest.starts_with(':')) {
        rest.remove_prefix(1);
        int port = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        // The end check refuses 1883x, and an empty port after the colon fails in from_chars.
        if (ec != std::errc{} || end != rest.data() + rest.size() || port < 1 || port > 65535) return std::nullopt;
        out.port = port;
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (const char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
            return std::nullopt;
    out.host = std::string(host);
    return out;
}

}  // namespace korvane

#if !defined(KORVANE_WITH_MQTT)

namespace korvane {

// Complete here because the unique_ptr in MqttLink needs the full type to delete it.
struct MqttLink::Worker {};

bool mqtt_built_in() { return false; }

MqttLink::MqttLink(BrokerSettings) { throw std::runtime_error("MQTT is not built into this Korvane"); }
MqttLink::~MqttLink() = default;
void MqttLink::enqueue(OutgoingMessage) {}
LinkState MqttLink::state() const { return {}; }

}  // namespace korvane

#endif
