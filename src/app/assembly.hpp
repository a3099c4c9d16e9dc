#pragma once
// Assembly of the application served by the launcher, once per process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/application.hpp"

namespace korvane {

struct Services;

inline constexpr const char* APP_TITLE = "Korvane Backend (Stage 1)";
inline constexpr const char* FRONTEND_ENV = "ORLETH_FRONTEND_DIST";
inline constexpr const char* DEFAULT_CLIENT_DIR = "/app/frontend/dist";

// The client directory as ORLETH_FRONTEND_DIST names it (unset or empty: the default).
std::string client_directory_setting();

// Answer of every GET that no route and no static file takes.
http::HttpResponse spa_fallback(const std::string& full_path, const std::filesystem::path& client_dir);

// What the assembly takes from whoever runs it.
struct AppConfig {
    // The listening port, which Korvane's own origin carries (0 until bound: see
    // Application::set_listening_port).
    unsigned listening_port = 8000;
    // Set: every /api request must carry this token (the launcher's --token or KORVANE_TOKEN).
    std::optional<std::string> access_token;
};

// Builds the application: title, cross-origin policy, error handlers, the system, TCP and
// RTU route groups, static serving of the client directory (when it exists), the fallback.
// Reads ORLETH_FRONTEND_DIST once and prints whether the client is mounted. The routes
// call `services`, which must outlive the application.
std::unique_ptr<Application> create_app(const AppConfig& config, Services& services);

}  // namespace korvane
