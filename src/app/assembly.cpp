/*
 * Puts the application together from its configuration and services: access settings and error
 * handlers first, then the route groups, then the client's static files and the fallback. Optional
 * groups are added only when their pointer in the configuration is set. The static files and
 * spa_fallback share one client directory and one held folder, so both serve the same client.
 */
#include "app/assembly.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "api/routers.hpp"
#include "app/console.hpp"
#include "http/error_answers.hpp"
#include "services/services.hpp"

namespace korvane {

namespace fs = std::filesystem;

std::string client_directory_setting() {
    const char* value = std::getenv(FRONTEND_ENV);
    return value && *value ? std::string(value) : std::string(DEFAULT_CLIENT_DIR);
}

http::HttpResponse spa_fallback(const std::string& full_path, const fs::path& client_dir,
                                const util::FolderDescriptor* held) {
    // An unknown API path gets a 404 rather than the start page, which a caller expecting JSON
    // could not read.
    if (full_path.starts_with("api")) throw HttpError(404, "Not Found");
    if (held && held->valid()) {
        // A held folder is the only source: if index.html is missing from it, the answer is a 404,
        // with no second try by path.
        if (auto opened = http::OpenFile::open_beneath(*held, "index.html"))
            return http::file_response("index.html", std::move(*opened));
        throw HttpError(404, "Frontend is not built. Run npm run build in frontend/");
    }
    // Looked up on every request: a client built after start is picked up here.
    if (auto index = http::file_response(client_dir / "index.html")) return std::move(*index);
    throw HttpError(404, "Frontend is not built. Run npm run build in frontend/");
}

std::unique_ptr<Application> create_app(const AppConfig& config, Services& services) {
    auto app = std::make_unique<Application>(APP_TITLE, config.listening_port);
    app->set_cors_policy({{"http://localhost:5173", "http://127.0.0.1:5173"}, true});
    if (config.access_token) app->set_access_token(http::AccessToken(*config.access_token));
    register_exception_handlers(*app);
    app->include_router(system_router());
    app->include_router(tcp_router(services.tcp_service));
    app->include_router(rtu_router(services.rtu_service));
    app->include_router(traffic_router(services.traffic));
    app->include_router(sim_router(services.sim_devices, config.sim_shelf));
    if (config.live) add_live_socket(*app, *config.live);
    // The brokers may be null here, as may the polls in the next line; each group is told of the
    // other.
    if (config.polls) app->include_router(poll_router(*config.polls, config.brokers));
    if (config.brokers) app->include_router(broker_router(*config.brokers, config.polls));
    if (config.history) app->include_router(history_router(*config.history, config.poll_lookup));

    const std::string setting = client_directory_setting();
    // Made absolute once, so a later change of the working directory does not move the client.
    const fs::path client_dir = fs::absolute(setting);
    std::error_code ec;
    // A folder that is set but not valid counts as none, and the path is used instead.
    const auto held = config.client_folder && config.client_folder->valid() ? config.client_folder : nullptr;
    // The overload with an error code makes a missing or unreadable path count as false instead of
    // throwing.
    if (held || fs::is_directory(client_dir, ec)) {
        app->mount_static(client_dir, held);
        print_line(fmt::format("Frontend mounted from: {}", setting));
    } else {
        print_line("Frontend not found, running in API-only mode");
    }
    // Set even when nothing was mounted, so the start page can appear later. The lambda outlives
    // this function, hence the copies; its shared pointer keeps the held folder open.
    app->set_fallback(
        [client_dir, held](const std::string& full_path) { return spa_fallback(full_path, client_dir, held.get()); });
    return app;
}

}  // namespace korvane
