#pragma once
// Assembly of the application served by the launcher, once per process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/routers.hpp"
#include "http/application.hpp"
#include "util/folder_descriptor.hpp"

namespace korvane {

struct Services;
class MqttBrokers;
namespace engine {
class LiveHub;
class PollEngine;
class SimShelf;
}  // namespace engine

inline constexpr const char* APP_TITLE = "Korvane Backend (Stage 1)";
inline constexpr const char* FRONTEND_ENV = "ORLETH_FRONTEND_DIST";
inline constexpr const char* DEFAULT_CLIENT_DIR = "/app/frontend/dist";

// The client directory as ORLETH_FRONTEND_DIST names it (unset or empty: the default).
std::string client_directory_setting();

// Answer of every GET that no route and no static file takes. With `held` (the client
// folder held open), index.html is read from that folder, not from whatever the path names.
http::HttpResponse spa_fallback(const std::string& full_path, const std::filesystem::path& client_dir,
                                const util::FolderDescriptor* held = nullptr);

// What the assembly takes from whoever runs it.
struct AppConfig {
    // The listening port, which Korvane's own origin carries (0 until bound: see
    // Application::set_listening_port).
    unsigned listening_port = 8000;
    // The client folder held open since it was checked (the packaged build on POSIX systems):
    // static files and the start page are read from it alone. Empty: by the path.
    std::shared_ptr<const util::FolderDescriptor> client_folder;
    // Set: every /api request must carry this token (the launcher's --token or KORVANE_TOKEN).
    std::optional<std::string> access_token;
    // The poll jobs the poll routes work on; null: no poll routes. Must outlive the application.
    engine::PollEngine* polls = nullptr;
    // The live values of poll jobs, served at /api/live; null: no such socket. Must outlive
    // the loop that serves it.
    engine::LiveHub* live = nullptr;
    // Set: the history routes serve this store, and look jobs up through `poll_lookup`.
    engine::HistoryStore* history = nullptr;
    PollLookup poll_lookup;
    // Set: every change to a simulated device is kept here, to start it again at the next start.
    engine::SimShelf* sim_shelf = nullptr;
    // The MQTT brokers poll jobs publish to; null: no broker routes, and no job may publish.
    MqttBrokers* brokers = nullptr;
};

// Builds the application: title, cross-origin policy, error handlers, the system, TCP,
// RTU, traffic and poll route groups, static serving of the client directory (when it exists), the fallback.
// Reads ORLETH_FRONTEND_DIST once and prints whether the client is mounted. The routes
// call `services`, which must outlive the application.
std::unique_ptr<Application> create_app(const AppConfig& config, Services& services);

}  // namespace korvane
