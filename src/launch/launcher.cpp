#include "launch/launcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "api/broker_records.hpp"
#include "api/poll_records.hpp"
#include "api/rtu_errors.hpp"
#include "api/sim_keeping.hpp"
#include "app/assembly.hpp"
#include "app/console.hpp"
#include "engine/history_store.hpp"
#include "engine/live_hub.hpp"
#include "http/access_token.hpp"
#include "http/server.hpp"
#include "launch/client_unpack.hpp"
#include "launch/options.hpp"
#include "modbus/rtu/rtu_log.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "platform/browser_opener.hpp"
#include "platform/console_encoding.hpp"
#include "platform/executable_path.hpp"
#include "engine/poll_engine.hpp"
#include "engine/publish_hub.hpp"
#include "platform/private_dir.hpp"
#include "platform/secure_random.hpp"
#include "services/services.hpp"

namespace korvane {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

std::string runtime_line() {
    return fmt::format("Runtime: Korvane {} (C++{}, {} {}.{}.{}, Boost {}.{}.{})", KORVANE_VERSION,
                       __cplusplus / 100 % 100,
#if defined(__clang__)
                       "Clang", __clang_major__, __clang_minor__, __clang_patchlevel__,
#elif defined(__GNUC__)
                       "GCC", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
#else
                       "MSVC", _MSC_VER / 100, _MSC_VER % 100, 0,
#endif
                       BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
}

// A stop asked for during start-up, before the loop takes the signals over: noted here and
// honoured as serving begins, so it ends as cleanly as a stop later on.
volatile std::sig_atomic_t stop_requested_while_starting = 0;

void note_stop_while_starting(int) { stop_requested_while_starting = 1; }

void start_browser_opener(std::string url) {
    // Detached: it never keeps the process alive, and a stopped server abandons it.
    std::thread([url = std::move(url)] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!platform::open_in_browser(url)) return;  // no opener on this machine: end quietly
        print_line(fmt::format("Browser opened at {}", url));
    }).detach();
}

// Serves until SIGINT or SIGTERM, then ends in this order:
//  1. the loop stops: no request makes progress any more;
//  2. the default signal actions come back, so a second Ctrl+C ends the process at once;
//  3. the poll jobs are let go (their coroutines stay in the loop, which ends them); the
//     serial lines close: an exchange under way ends at once, and the loop runs what is
//     ready once more, so that it comes back and logs its failure before anything is destroyed;
//  4. the listener closes; then, leaving this scope, the loop with every session and
//     request still in it, and the application. The services go last, with the caller.
int serve(unsigned port, const std::optional<std::string>& token, Services& services, engine::PollEngine& polls,
          engine::LiveHub& live, engine::HistoryStore& history, MqttBrokers& brokers, bool resume,
          std::shared_ptr<const util::FolderDescriptor> client_folder) {
    // Outlives the loop: coroutines left in the loop refer to its routes.
    const auto app = create_app(AppConfig{port, std::move(client_folder), token, &polls, &live, &history,
                                          [&polls](engine::PollId id) { return polls.info(id); }, &history, &brokers},
                                services);
    asio::io_context io(1);
    // Installed before the server says it listens, so a stop that follows at once is clean.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::unique_ptr<HttpServer> server;
    try {
        server = std::make_unique<HttpServer>(
            io, *app, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
        return 1;
    }
    app->set_listening_port(server->local_endpoint().port());
    brokers.start(api::read_broker_settings);
    const auto resumed = polls.start(io.get_executor(), api::read_poll_definition, resume);
    if (!resumed.empty())
        print_line(fmt::format("Resumed {} poll job{}: {}", resumed.size(), resumed.size() == 1 ? "" : "s",
                               fmt::join(resumed, ", ")));
    const auto devices = api::restore_sim_devices(services.sim_devices, history, io.get_executor(), resume);
    if (!devices.started.empty())
        print_line(fmt::format("Resumed {} simulated device{}: {}", devices.started.size(),
                               devices.started.size() == 1 ? "" : "s", fmt::join(devices.started, ", ")));
    for (const auto& failed : devices.failed) print_line(fmt::format("Simulated device not started: {}", failed));
    server->start();
    server_log()->info("Korvane listening on http://127.0.0.1:{} (press Ctrl+C to stop)",
                       server->local_endpoint().port());

    if (stop_requested_while_starting) io.stop();  // run() then returns at once
    io.run();
    boost::system::error_code ignored;
    signals.clear(ignored);
    polls.stop();
    brokers.stop();
    services.stop();
    io.restart();
    io.poll();
    server.reset();
    server_log()->info("Korvane stopped");
    return 0;
}

inline constexpr const char* TOKEN_ENV = "KORVANE_TOKEN";

struct TokenChoice {
    std::optional<std::string> token;
    std::string error;  // set when the start must not go on
};

// KORVANE_TOKEN when set (and not empty), else a new random token for --token, else none.
TokenChoice choose_token(const LaunchOptions& options) {
    if (const char* given = std::getenv(TOKEN_ENV); given && *given) {
        if (!http::is_valid_token(given))
            return {std::nullopt, fmt::format("{} must be 1..512 letters, digits or - . _ ~ + / =", TOKEN_ENV)};
        return {std::string(given), {}};
    }
    if (!options.token) return {};
    try {
        return {platform::secure_random_hex(32), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, fmt::format("cannot make an access token: {}", e.what())};
    }
}

}  // namespace

int run_launcher(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);  // line by line, also into a pipe
    platform::use_utf8_console();

    const auto parsed = parse_launch_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "korvane: %s\n\n%s", parsed.error.c_str(), usage_text().c_str());
        return 2;
    }
    const LaunchOptions& options = *parsed.options;
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        print_line(fmt::format("korvane {}", KORVANE_VERSION));
        return 0;
    }
    set_rtu_log_verbose(options.verbose);
    const TokenChoice token = choose_token(options);
    if (!token.error.empty()) {
        std::fprintf(stderr, "korvane: %s\n", token.error.c_str());
        return 2;
    }

    // A relative --data-dir is taken from where korvane was started, before the change of folder.
    fs::path history_dir;
    try {
        history_dir = options.data_dir ? fs::absolute(*options.data_dir) : platform::user_data_dir();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane: no folder for the history: %s\n", e.what());
        return 1;
    }

    std::signal(SIGINT, note_stop_while_starting);
    std::signal(SIGTERM, note_stop_while_starting);
    print_line("=== Korvane Launcher ===");
    print_line(runtime_line());
    print_line(fmt::format("Working directory: {}", fs::current_path().string()));
    const fs::path executable = platform::executable_path();
    fs::current_path(executable.parent_path());
    print_line(fmt::format("Changed to backend directory: {}", fs::current_path().string()));

    // The packaged build carries its client inside the executable and serves only that one.
    std::optional<PackagedClient> packaged;
    try {
        packaged = unpack_packaged_client(executable);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane: cannot unpack the web client this program carries: %s\n", e.what());
        return 1;
    }
    if (packaged) {
        const auto dist = packaged->dist.string();
        set_env(FRONTEND_ENV, dist);
        print_line(fmt::format("Running from the packaged build, frontend: {}", dist));
    } else if (const char* value = std::getenv(FRONTEND_ENV); value && *value) {
        print_line(fmt::format("Frontend from environment: {}", value));
    } else {
        print_line(fmt::format("{} not set, running in API-only mode", FRONTEND_ENV));
    }

    const char* frontend = std::getenv(FRONTEND_ENV);
    const std::string frontend_path = frontend ? frontend : "";
    std::error_code ec;
    if (!frontend_path.empty() && fs::exists(frontend_path, ec)) {
        print_line(fmt::format("Frontend found at: {}", frontend_path));
    } else {
        print_line(fmt::format("Warning: Frontend path does not exist: {}", frontend_path));
        print_line("Running in API-only mode");
    }

    // With a token, the address opened and printed carries it once: the page trades it for a cookie.
    std::string url = fmt::format("http://127.0.0.1:{}", options.port);
    if (token.token) url += fmt::format("/?{}={}", http::TOKEN_QUERY_NAME, *token.token);
    if (options.open_browser) start_browser_opener(url);
    print_line(fmt::format("Starting Korvane on {}", url));

    // The services live as long as this call; serve() closes the serial lines before the loop
    // they run on is gone.
    Services services(rtu::native_binding(), api::rtu_words());
    // Only for measuring what recording the traffic costs (bench/tcp): "off" records nothing.
    if (const char* recording = std::getenv("KORVANE_TRAFFIC_RECORDING");
        recording && std::string_view(recording) == "off")
        services.traffic.set_recording(false);
    // The history writes on a thread of its own; a folder it cannot use only stops the history.
    // It also keeps the poll jobs between runs, and hears every poll.
    engine::HistoryStore history(history_dir, options.history_limit, [](const std::string& line) { print_line(line); });
    engine::PollEngine polls(services.tcp_service, services.rtu_service, history, api::poll_failure_text);
    // Outlives the loop too: the pages it serves are coroutines in the loop.
    engine::LiveHub live;
    polls.add_listener(live);
    polls.add_listener(history);
    // Brokers are kept beside the history; each connects on a thread of its own.
    MqttBrokers brokers(history_dir);
    engine::PublishHub publishing(brokers, [&polls](engine::PollId id) { return polls.info(id); });
    polls.add_listener(publishing);
    return serve(options.port, token.token, services, polls, live, history, brokers, options.resume,
                 packaged ? packaged->folder : nullptr);
}

}  // namespace korvane
