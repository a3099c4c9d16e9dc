/*
 * Holds the set of MQTT brokers with their live links and mirrors the settings to a JSON file.
 * start fills the map from that file, create and remove change the map and then write the file
 * anew, and publish hands a message to the link of one broker. The map is guarded by lock_; a
 * link's own thread never takes that lock, so the order is lock_ first, then the link's mutex.
 * stop empties the map under the lock but ends the links outside it.
 */
#include "services/mqtt_brokers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "platform/private_dir.hpp"

namespace korvane {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::uintmax_t MAX_FILE_BYTES = 1024 * 1024;

// An absent text is kept as null, which sets it apart from an empty one.
json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

// Written beside the file and renamed over it, created for this user alone before any byte goes in.
void write_private_file(const fs::path& file, const std::string& text) {
    // In the same folder, so the rename stays within one file system.
    const fs::path scratch = file.string() + ".new";
#if defined(_WIN32)
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + scratch.string());
    }
#else
    // The mode passed to open counts only when the file is created; the fchmod covers a scratch
    // file that was already there. O_NOFOLLOW makes the open fail when the name is a symbolic
    // link.
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + scratch.string());
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    // A write may take only part: if 4096 of 5000 bytes go out, the next round starts at offset
    // 4096 with 904 left.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + scratch.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
#endif
    // Reached only after all the text went out, so a failed write throws earlier and leaves the
    // previous file in place.
    fs::rename(scratch, file);
}

}  // namespace

json::object kept_broker_json(BrokerId id, const BrokerSettings& s) {
    return {{"id", id},
            {"url", s.url},
            {"client_id", s.client_id},
            {"username", optional_text(s.username)},
            {"password", optional_text(s.password)},
            {"ca_file", optional_text(s.ca_file)},
            {"keep_alive", s.keep_alive},
            {"queue_messages", s.queue_messages},
            {"queue_bytes", s.queue_bytes}};
}

MqttBrokers::MqttBrokers(fs::path folder) : folder_(std::move(folder)) {}

MqttBrokers::~MqttBrokers() { stop(); }

void MqttBrokers::start(const SettingsReader& read) {
    if (folder_.empty()) return;
    const fs::path file = folder_ / BROKERS_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    // A failure here shows in ec. One in exists above reads as no file, and start ends quietly.
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_FILE_BYTES) {
        spdlog::warn("The brokers file {} cannot be read and is left alone", file.string());
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json::value kept = json::parse(text.str(), ec);
    // The order matters: at() throws for a missing member, so type and presence are tested first.
    if (ec || !kept.is_object() || !kept.as_object().contains("brokers") || !kept.at("brokers").is_array()) {
        spdlog::warn("The brokers file {} cannot be read and is left alone", file.string());
        return;
    }
    std::lock_guard lock(lock_);
    for (const auto& item : kept.at("brokers").as_array()) {
        // An id written as "7" or 7.0 is not an int64, and its item is skipped without a warning.
        if (!item.is_object() || !item.as_object().contains("id") || !item.at("id").is_int64()) continue;
        const BrokerId id = item.at("id").as_int64();
        try {
            auto settings = read(item.as_object());
            // In a build without MQTT this throws, so the broker stays out with a warning; start
            // itself never writes the file.
            auto link = std::make_unique<MqttLink>(settings);
            brokers_.emplace(id, Entry{std::move(settings), std::move(link)});
            // Loaded ids 3 and 7 leave next_id_ at 8, so a new broker cannot collide with a loaded
            // one.
            next_id_ = std::max(next_id_, id + 1);
        } catch (const std::exception& e) {
            // The reason names a member, never a value: a password stays out of the log.
            spdlog::warn("Broker {} is kept in a form that cannot be used and stays out: {}", id, e.what());
        }
    }
}

BrokerId MqttBrokers::create(BrokerSettings settings) {
    if (!mqtt_built_in()) throw MqttUnavailable();
    std::lock_guard lock(lock_);
    if (brokers_.size() >= MAX_BROKERS) throw TooManyBrokers();
    const BrokerId id = next_id_++;
    // Filled in before the link and the entry take their settings, so both hold the same name and
    // the file keeps it for the next run. Id 7 gives korvane-7.
    if (settings.client_id.empty()) settings.client_id = "korvane-" + std::to_string(id);
    auto link = std::make_unique<MqttLink>(settings);
    brokers_.emplace(id, Entry{std::move(settings), std::move(link)});
    // A broker that cannot be kept is taken out again, which ends its link; its id is not handed
    // out again by this object.
    try {
        save();
    } catch (...) {
        brokers_.erase(id);
        throw;
    }
    return id;
}

void MqttBrokers::remove(BrokerId id) {
    std::lock_guard lock(lock_);
    const auto found = brokers_.find(id);
    if (found == brokers_.end()) throw BrokerNotFound();
    // Destroying a link joins its worker thread; done in place, that wait would hold lock_ and
    // stall the other calls. stop joins the threads collected here.
    retiring_.emplace_back([link = std::move(found->second.link)]() mutable { link.reset(); });
    brokers_.erase(found);
    save();
}

bool MqttBrokers::contains(BrokerId id) const {
    std::lock_guard lock(lock_);
    return brokers_.contains(id);
}

std::optional<BrokerView> MqttBrokers::find(BrokerId id) const {
    std::lock_guard lock(lock_);
    const auto found = brokers_.find(id);
    if (found == brokers_.end()) return std::nullopt;
    // A snapshot: the settings are copied, password included, and the counters are those of this
    // moment.
    return BrokerView{id, found->second.settings, found->second.link->state()};
}

std::vector<BrokerView> MqttBrokers::list() const {
    std::lock_guard lock(lock_);
    std::vector<BrokerView> out;
    out.reserve(brokers_.size());
    for (const auto& [id, entry] : brokers_) out.push_back({id, entry.settings, entry.link->state()});
    return out;
}

void MqttBrokers::publish(BrokerId id, OutgoingMessage message) {
    // Held through enqueue, so remove cannot take the link away in the middle.
    std::lock_guard lock(lock_);
    const auto found = brokers_.find(id);
    if (found != brokers_.end()) found->second.link->enqueue(std::move(message));
}

// The swaps leave both members empty, so a second call, such as the destructor's after an explicit
// stop, has nothing left to end.
void MqttBrokers::stop() {
    std::vector<std::thread> retiring;
    std::map<BrokerId, Entry> brokers;
    {
        std::lock_guard lock(lock_);
        retiring.swap(retiring_);
        brokers.swap(brokers_);
    }
    brokers.clear();
    for (auto& thread : retiring) thread.join();
}

// Expects lock_ to be held already: the mutex is not recursive, so taking it here would deadlock.
// Without a folder nothing is written, and create and remove work in memory alone.
void MqttBrokers::save() const {
    if (folder_.empty()) return;
    platform::make_private_dir(folder_);
    json::array kept;
    for (const auto& [id, entry] : brokers_) kept.emplace_back(kept_broker_json(id, entry.settings));
    write_private_file(folder_ / BROKERS_FILE, json::serialize(json::object{{"brokers", std::move(kept)}}));
}

}  // namespace korvane
