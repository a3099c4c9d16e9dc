/*
 * Declares the settings of an MQTT broker once, as a record with a pattern or bounds for each
 * member and rules that compare members, and uses that record to read kept settings back.
 * read_broker_settings validates before it binds, so kept values meet the same rules as the record
 * sets for a request. One of those rules opens the CA file, which makes the verdict depend on the
 * disk at that moment as well as on the values. broker_json goes the other way and joins settings
 * and live state in one object, without the password.
 */
#include "api/broker_records.hpp"

#include <fstream>
#include <stdexcept>

namespace korvane::api {

namespace json = boost::json;

namespace {

constexpr std::streamsize MAX_CA_FILE_BYTES = 1024 * 1024;

// The CA file is the user's own: read to see that it holds a certificate, its text never shown.
http::RecordRule ca_file_readable() {
    // Both members are looked up with at(), which throws on a missing key, so they have to be
    // present in values, null included, when the check runs.
    return {.reads = {"ca_file", "url"}, .check = [](const json::object& values) -> std::optional<std::string> {
                if (values.at("ca_file").is_null()) return std::nullopt;
                if (!values.at("url").as_string().starts_with("mqtts://")) return "ca_file: only for mqtts:// brokers";
                std::ifstream in(std::string(values.at("ca_file").as_string()), std::ios::binary);
                if (!in) return "ca_file: cannot be read";
                // One byte more than the limit is asked for, which tells a full file from one too
                // long without reading the rest: 1048576 bytes pass, while 1048577 or more give a
                // gcount of 1048577 and are refused.
                std::string text(static_cast<std::size_t>(MAX_CA_FILE_BYTES) + 1, '\0');
                in.read(text.data(), MAX_CA_FILE_BYTES + 1);
                if (in.gcount() > MAX_CA_FILE_BYTES) return "ca_file: must be at most 1 MiB";
                // A shorter file sets the stream's fail state, yet gcount still holds what was
                // read. Cutting to it drops the zero padding; an empty file leaves an empty text
                // and is refused below for want of a certificate.
                text.resize(static_cast<std::size_t>(in.gcount()));
                if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                    return "ca_file: holds no PEM certificate";
                return std::nullopt;
            }};
}

// An absent text becomes null, so the member itself stays in the answer. Both arms are spelled as
// json::value because the conditional needs one common type.
json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

std::shared_ptr<const http::Record<BrokerSettings>> broker_record() {
    // Built on the first call, which the language makes safe across threads, then shared as const
    // by later callers.
    static const auto record = [] {
        auto r = std::make_shared<http::Record<BrokerSettings>>("BrokerReq");
        r->field({.name = "url",
                  .pattern = "^mqtts?://[^\\x00-\\x20/]{1,300}/?$",
                  .description = "mqtt://host:1883, or mqtts://host:8883 for TLS"},
                 &BrokerSettings::url)
            .field({.name = "client_id",
                    .default_value = "",
                    .pattern = "^[0-9A-Za-z_.-]{0,64}$",
                    .description = "MQTT client id; empty: korvane-{id}"},
                   &BrokerSettings::client_id)
            .field({.name = "username",
                    .default_value = nullptr,
                    .pattern = "^[^\\x00-\\x1F]{1,256}$",
                    .description = "User name the broker knows"},
                   &BrokerSettings::username)
            .field({.name = "password",
                    .default_value = nullptr,
                    .pattern = "^[^\\x00]{1,256}$",
                    .description = "Password of the user; kept for this user alone, never answered"},
                   &BrokerSettings::password)
            .field({.name = "ca_file",
                    .default_value = nullptr,
                    .pattern = "^[^\\x00-\\x1F]{1,4096}$",
                    .description = "mqtts: a PEM file of the CA that signs the broker's certificate; "
                                   "none: the system's CAs"},
                   &BrokerSettings::ca_file)
            .field({.name = "keep_alive",
                    .default_value = 60,
                    .minimum = 5,
                    .maximum = 3600,
                    .description = "Seconds between keep-alive pings"},
                   &BrokerSettings::keep_alive)
            .field({.name = "queue_messages",
                    .default_value = 10'000,
                    .minimum = 1,
                    .maximum = 1'000'000,
                    .description = "Messages kept while the broker is away; beyond it the oldest go"},
                   &BrokerSettings::queue_messages)
            .field({.name = "queue_bytes",
                    .default_value = 8 * 1024 * 1024,
                    .minimum = 1024,
                    .maximum = 256 * 1024 * 1024,
                    .description = "Bytes of topics and payloads kept while the broker is away"},
                   &BrokerSettings::queue_bytes)
            .rule({.reads = {"url"},
                   .check = [](const json::object& values) -> std::optional<std::string> {
                       // Takes what the pattern cannot judge, such as the port: the URL has to
                       // parse as well as match.
                       if (parse_broker_url(std::string(values.at("url").as_string()))) return std::nullopt;
                       return "url: must be mqtt://host[:port] or mqtts://host[:port]";
                   }})
            .rule({.reads = {"username", "password"},
                   .check = [](const json::object& values) -> std::optional<std::string> {
                       // Refuses just one of the four combinations, a password without a username;
                       // a username alone passes, and so do both or neither.
                       if (values.at("password").is_null() || !values.at("username").is_null()) return std::nullopt;
                       return "password: needs a username";
                   }})
            .rule(ca_file_readable());
        return r;
    }();
    return record;
}

BrokerSettings read_broker_settings(const json::object& kept) {
    // The temporary shared_ptr is gone after this line, but the static one inside broker_record
    // keeps the record alive, so the reference stays valid.
    const auto& record = *broker_record();
    const auto checked = http::validate_record(record.decl(), kept);
    // Kept settings that were once accepted can end here later, for instance when their CA file
    // has been moved, so callers must expect the exception.
    if (!checked.ok()) throw std::invalid_argument(checked.detail());
    // Binds the checked values rather than kept, because those hold the defaults too: settings
    // kept without keep_alive come back with 60.
    return record.bind(checked.values);
}

json::object broker_json(const BrokerView& broker) {
    const auto& s = broker.settings;
    const auto& state = broker.state;
    // The password is reduced to has_password, so a reader learns that one is set but not its
    // text. A setting added to the record shows up here only once it is listed by hand, which
    // leaves room to hold back a secret one.
    return {{"id", broker.id},
            {"url", s.url},
            {"client_id", s.client_id},
            {"username", optional_text(s.username)},
            {"has_password", s.password.has_value()},
            {"ca_file", optional_text(s.ca_file)},
            {"keep_alive", s.keep_alive},
            {"queue_messages", s.queue_messages},
            {"queue_bytes", s.queue_bytes},
            {"state", json::object{{"connected", state.connected},
                                   {"last_error", optional_text(state.last_error)},
                                   {"sent", state.sent},
                                   {"queued", state.queued},
                                   {"dropped", state.dropped}}}};
}

}  // namespace korvane::api
