// The application served in-process on an ephemeral port, spoken to over real HTTP.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "api/routers.hpp"
#include "api/rtu_errors.hpp"
#include "app/assembly.hpp"
#include "http/error_answers.hpp"
#include "http/server.hpp"
#include "launch/client_unpack.hpp"
#include "services/services.hpp"
#include "http_test_client.hpp"
#include "in_process_server.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::http_request;
using test::post_json;

// A directory that lives exactly as long as the object. Tests declare it before the server that
// reads from it, so the server is destroyed first and the files vanish last.
class TempDir {
public:
    TempDir() {
        // The process id keeps test binaries running at the same time apart, and the counter keeps
        // several directories of one process apart: process 4711 gets names ending in 4711-0, then
        // 4711-1.
        path_ = fs::temp_directory_path() /
                ("korvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so a tree holding
    // links into another TempDir can be removed without touching that other tree.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Creates missing parent folders first, so "dist/assets/app.js" works in an empty directory.
    // An existing file is replaced. The stream is a temporary, closed at the end of its statement,
    // so the content is in the file before the next request can ask for it; binary mode keeps the
    // bytes, and with them the expected lengths, exact.
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << content;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// Sets an environment variable, or removes it when given no value, and puts the earlier state back
// on destruction. Nested objects for one variable must end in reverse order of creation, as locals
// do, or a wrong value would be restored.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string before the change, because the pointer getenv
        // returned may no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // A variable that was unset before is unset again rather than set to an empty string, since
    // code reading it can tell the two apart.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal or a
    // constant does.
    const char* name_;
    std::optional<std::string> old_;
};

struct EchoReq {
    std::int64_t count = 0;
    std::string order;
};

// The static is initialised once by the lambda, which fills the record while it is still mutable.
// Callers then share that one object through a pointer to const, so nobody can add fields to it
// afterwards.
std::shared_ptr<const http::Record<EchoReq>> echo_record() {
    static auto record = [] {
        auto r = std::make_shared<http::Record<EchoReq>>("EchoReq");
        // With no default, count is a required field: a body without it is refused with "count:
        // field required". Both bounds are part of the range, so 125 passes and 126 gets "must be
        // at most 125".
        r->field({.name = "count", .minimum = 1, .maximum = 125, .description = "Number of values"}, &EchoReq::count);
        // A default makes order optional, and the comparison with the allowed words is by exact
        // letter case: "Big" is refused.
        r->field({.name = "order", .default_value = "big", .allowed = {"big", "little"}}, &EchoReq::order);
        return r;
    }();
    return record;
}

// The real assembly plus a small route group that shows what the HTTP layer does for records
// and for failures that escape a handler.
std::unique_ptr<Application> app_with_test_routes(Services& services) {
    auto app = create_app(AppConfig{0}, services);
    http::RouteGroup group("/api/test", "test");
    // Echoes the parsed fields rather than the raw body, so an answer shows what the record made
    // of the input, a filled-in default for order included. The request is taken by value, which
    // places it in the coroutine's own frame.
    group.post<EchoReq>("/echo", "echo_api", "Echo", echo_record(),
                        [](EchoReq req) -> boost::asio::awaitable<http::HttpResponse> {
                            co_return http::json_response(
                                200, boost::json::object{{"ok", true}, {"count", req.count}, {"order", req.order}});
                        });
    group.add("POST", "/escape", "escape_api", "A failure no handler catches",
              []() -> boost::asio::awaitable<http::HttpResponse> {
                  // The co_return after the throw is never reached, but its presence makes the
                  // lambda a coroutine. The exception therefore leaves through the awaitable, as
                  // it would from a real asynchronous handler, and not from the plain call that
                  // creates it.
                  throw ModbusTimeoutError("No response from device");
                  co_return http::HttpResponse{};
              });
    app->include_router(group);
    return app;
}

// Goes through the application's own payload and JSON helpers, so tests can compare whole bodies
// byte for byte without spelling out the layout. A change in those helpers moves the expectation
// along with it; only the code and the detail are pinned by the callers.
std::string error_body(const std::string& code, const std::string& detail) {
    return http::to_json_text(error_payload(code, detail));
}

TEST(HttpApp, HealthAnswer) {
    test::InProcessServer server;
    const auto answer = get(server.port(), "/api/healthz");
    EXPECT_EQ(answer.status, 200u);
    // Spelled out as a literal, so a new version number must be entered here. Its length counts
    // too: these 33 bytes are what the HEAD test further down expects as content-length.
    EXPECT_EQ(answer.body, R"({"status":"ok","version":"0.2.0"})");
    EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST(HttpApp, ApiOnlyModeAnswersTheFallbackErrors) {
    ScopedEnv env(FRONTEND_ENV, std::nullopt);  // default /app/frontend/dist, absent here
    test::InProcessServer server;
    const auto root = get(server.port(), "/");
    EXPECT_EQ(root.status, 404u);
    EXPECT_EQ(root.body, error_body("UNKNOWN", "Frontend is not built. Run npm run build in frontend/"));
    EXPECT_EQ(get(server.port(), "/api/nothing").body, error_body("UNKNOWN", "Not Found"));
}

// Two separate trees: one served to clients, one that must stay unreachable although links inside
// the first lead to it. The members are constructed before the constructor body fills them, and
// each test gets a fresh pair.
class ClientDirectory : public testing::Test {
protected:
    ClientDirectory() {
        client.write("index.html", "<!doctype html><title>Korvane</title>");
        client.write("assets/app-1234.js", "console.log(1)");
        client.write("sub/index.html", "sub index");
        outside.write("secret.txt", "top secret");
        // Two ways out of the served tree: a link to a single file, and below it a link to a whole
        // directory, where the forbidden step is in the middle of the path and not at its end.
        fs::create_symlink(outside.path() / "secret.txt", client.path() / "leak.txt");
        fs::create_directory_symlink(outside.path(), client.path() / "outside");
    }
    TempDir client;
    TempDir outside;
};

TEST_F(ClientDirectory, ServesFilesAndTheStartPageForEveryOtherPath) {
    // The variable is set before the server is built and restored only after the server is gone,
    // because locals are destroyed in reverse order. The other tests that serve files keep the
    // same order.
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server(app_with_test_routes);
    const std::string index = "<!doctype html><title>Korvane</title>";
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // The rows draw the line between API and pages. Paths beginning with "/api" never fall back to
    // the start page, and the comparison is a plain prefix in exact case: "/apix" is a 404 as
    // well, while "/API/x" is a page. A query string plays no part in finding a file, and a folder
    // with its own index.html serves it with or without the trailing slash.
    const std::vector<Case> cases = {
        {"/", 200, index},
        {"/devices/tcp", 200, index},  // the client's own page paths
        {"/assets/app-1234.js", 200, "console.log(1)"},
        {"/assets/app-1234.js?v=2", 200, "console.log(1)"},
        {"/sub/", 200, "sub index"},
        {"/sub", 200, "sub index"},
        {"/API/x", 200, index},  // letter case counts: not under "api"
        {"/api", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/unknown/route", 404, error_body("UNKNOWN", "Not Found")},
        {"/apix", 404, error_body("UNKNOWN", "Not Found")},
        {"/api/test/echo", 404, error_body("UNKNOWN", "Not Found")},  // GET on a POST-only path
    };
    for (const auto& c : cases) {
        // Adds the row to failure messages, since one set of checks serves all the rows and the
        // line number alone would not tell which one failed.
        SCOPED_TRACE(c.target);
        const auto answer = get(server.port(), c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(ClientDirectory, NeverLeavesTheClientDirectory) {
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;
    // Each target tries another way out or another odd spelling: plain and percent-encoded dot
    // segments, encoded slashes, the two links, an encoded NUL before a harmless ending, a folder
    // without an index, and the name of the sibling directory. "/assets%2fapp-1234.js" names a
    // file that does exist inside, yet an encoded slash does not count as a separator, so it gets
    // the start page too.
    for (const std::string& target : std::vector<std::string>{
             "/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt", "/assets/%2E%2E/%2E%2E/secret.txt",
             "/leak.txt", "/outside/secret.txt", "/outside/", "/index.html%00.txt", "/assets%2fapp-1234.js", "/assets/",
             "/" + outside.path().filename().string() + "/secret.txt"}) {
        SCOPED_TRACE(target);
        const auto answer = get(server.port(), target);
        // The exact comparison at the end already rules these texts out. They are checked by
        // themselves so that a failure says what was given away, and not merely that the page
        // differed.
        EXPECT_EQ(answer.body.find("top secret"), std::string::npos);
        EXPECT_EQ(answer.body.find("app-1234"), std::string::npos);  // no directory listing either
        EXPECT_EQ(answer.status, 200u);                              // the start page, from the fallback
        EXPECT_EQ(answer.body, "<!doctype html><title>Korvane</title>");
    }
}

TEST(StaticFiles, MediaTypesOfUsualWebAssets) {
    TempDir client;
    // The type follows from the file name alone, as every file holds the same single byte. Only
    // the last extension counts, so "a.js.map" is JSON and not JavaScript, and an unknown
    // extension becomes application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.ico", "image/x-icon"},
        {"a.woff2", "font/woff2"},
        {"a.js.map", "application/json"},
        {"a.wasm", "application/wasm"},
        {"a.unknownext", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) client.write(name, "x");
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const auto answer = get(server.port(), "/" + name);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), type);
        // Tells browsers to keep to the declared type and not guess one from the content, which
        // makes the right type in the table above matter: a script sent under a wrong type would
        // not run.
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    }
}

TEST(StaticFiles, ClientDirectoryWithoutIndexOrCreatedLater) {
    TempDir parent;
    // Only the parent exists at this point. The path is handed to the server first and filled step
    // by step afterwards.
    const auto later = parent.path() / "dist";
    ScopedEnv env(FRONTEND_ENV, later.string());
    test::InProcessServer server;  // assembled while the directory does not exist yet
    parent.write("dist/assets/app.js", "js");
    // The folder is there by now but has no index.html, and that is still answered as a frontend
    // that is not built.
    EXPECT_EQ(get(server.port(), "/").body,
              error_body("UNKNOWN", "Frontend is not built. Run npm run build in frontend/"));
    // The start page is looked up while answering and not remembered from the start, so a file
    // written now is found by the next request without a restart.
    parent.write("dist/index.html", "late index");
    // Not mounted as static files, so every GET outside the API gets the start page.
    EXPECT_EQ(get(server.port(), "/assets/app.js").body, "late index");
    EXPECT_EQ(get(server.port(), "/").body, "late index");

    TempDir no_index;
    no_index.write("assets/app.js", "js");
    // Replaces the value set by the first ScopedEnv and is destroyed before it, so the values
    // unwind in order. The first server gets no more requests after this.
    ScopedEnv env2(FRONTEND_ENV, no_index.path().string());
    test::InProcessServer server2;
    // This folder existed when its server was assembled, so its files are served as such, unlike
    // in the first half. The missing index then affects only the start page, which is a 404.
    EXPECT_EQ(get(server2.port(), "/assets/app.js").body, "js");
    EXPECT_EQ(get(server2.port(), "/").status, 404u);
}

// Resident memory of this process, in KiB.
long resident_kib() {
    // The server runs inside the test process, so memory it takes for a file shows up in this
    // figure.
    std::ifstream status("/proc/self/status");
    // The label "VmRSS:" is six characters long, which is where the number's field begins. stol
    // skips the blanks before the digits and stops at the unit: "VmRSS:   51234 kB" gives 51234.
    // Without such a line the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A client that asks for a file, reads the start of the answer and then takes nothing more.
class StalledReader {
public:
    // The whole exchange happens in the constructor. The socket then stays open and unread as a
    // member, so the connection remains stalled until the object is destroyed.
    StalledReader(unsigned short port, const std::string& target) : socket_(io_) {
        socket_.open(boost::asio::ip::tcp::v4());
        // Set after open and before connect, because the receive window offered to the server is
        // settled while connecting. A small buffer makes the kernel take in little on our behalf,
        // so the server soon cannot send any further.
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket_, boost::asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The array is a local that the read handler refers to. That works because the handler
        // runs inside run_for, before the constructor returns, and nothing runs the context later.
        std::array<char, 64> start{};
        socket_.async_read_some(boost::asio::buffer(start), [&](boost::system::error_code, std::size_t n) {
            first_bytes_.assign(start.data(), n);
        });
        // Returns as soon as the single read has finished, since no other work is left, or after
        // 20 seconds at the latest. On an error or a timeout first_bytes_ stays empty, and the
        // caller's check of the status line fails.
        io_.run_for(std::chrono::seconds(20));
    }
    const std::string& first_bytes() const { return first_bytes_; }

private:
    // Must be declared before the socket, which is constructed from it and has to be destroyed
    // before it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string first_bytes_;
};

TEST(StaticFiles, LargeFilesStreamWithoutHoldingThemInMemory) {
    TempDir client;
    client.write("index.html", "index");
    std::string pattern;
    // Counting up gives "0,1,2," and so on up to "465264,", 3145745 bytes in all. The text does
    // not repeat block by block, so a lost, doubled or swapped piece would show, and the 17 bytes
    // beyond 3 MiB make the last piece a partial one.
    for (int i = 0; pattern.size() < 3 * 1024 * 1024 + 17; ++i) pattern += std::to_string(i) + ",";
    client.write("assets/medium.bin", pattern);
    client.write("large.bin", "");
    fs::resize_file(client.path() / "large.bin", 256ull * 1024 * 1024);  // sparse: costs no disk
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;

    const auto medium = get(server.port(), "/assets/medium.bin");
    EXPECT_EQ(medium.header("content-length"), std::to_string(pattern.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of about 3 MiB on a
    // failure.
    EXPECT_TRUE(medium.body == pattern);
    // HEAD gives the length, 268435456, without transferring 256 MiB through the test client.
    EXPECT_EQ(http_request(server.port(), "HEAD", "/large.bin").header("content-length"),
              std::to_string(256ull * 1024 * 1024));

    // Measured after the medium file has been served, so memory the server takes once for its
    // first answers is not counted as growth.
    const long before = resident_kib();
    std::vector<std::unique_ptr<StalledReader>> readers;
    for (int i = 0; i < 4; ++i) {
        // Held by pointer because a reader contains an io_context, which can be neither copied nor
        // moved when the vector grows.
        readers.push_back(std::make_unique<StalledReader>(server.port(), "/large.bin"));
        // The start of the answer has arrived, so the server is in the middle of sending this file
        // when memory is measured. Searching backwards from position 0 can match only at the very
        // beginning.
        EXPECT_EQ(readers.back()->first_bytes().rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    // Other requests go on while four clients hold a large file each.
    const auto health = http_request(server.port(), "GET", "/api/healthz", "", {}, std::chrono::seconds(10));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(get(server.port(), "/").body, "index");
    // Growth of 64 MiB is allowed for buffers and noise. Holding just one of the files would add
    // 256 MiB, and all four 1 GiB, so the limit separates streaming from loading clearly.
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "resident memory grew by the file's size";
}

// Swaps `name` in `dir` back and forth between a regular file and `other` (a FIFO or a link),
// each by one atomic rename, until stopped.
class FileSwapper {
public:
    // The spare names lie in the same directory as the target, so each rename stays within one
    // file system and is atomic. Both files exist before the thread starts, which lets its first
    // rename find its source.
    FileSwapper(const fs::path& dir, const std::string& name, std::function<void(const fs::path&)> make_other)
        : target_(dir / name), spare_file_(dir / (".file-" + name)), spare_other_(dir / (".other-" + name)) {
        std::ofstream(target_) << "regular";
        make_other(spare_other_);
        thread_ = std::thread([this, make_other] {
            // The flag says whether the regular file is at the target name at the moment. Each
            // swap moves the present one to its spare name and then brings in the other, so
            // between the two renames the target name does not exist for an instant.
            for (bool file_in_place = true; !stop_; file_in_place = !file_in_place) {
                if (file_in_place) {
                    fs::rename(target_, spare_file_);
                    fs::rename(spare_other_, target_);
                } else {
                    fs::rename(target_, spare_other_);
                    fs::rename(spare_file_, target_);
                }
            }
        });
    }
    // The thread is stopped and joined first, so the paths hold still while they are looked at;
    // destroying a std::thread that was not joined would end the process. A non-blocking open for
    // writing fails at once when nobody reads the FIFO, and closing the resulting -1 does nothing.
    // In the test the swapper is declared after the server, so this release happens while the
    // server is still alive.
    ~FileSwapper() {
        stop_ = true;
        thread_.join();
        // Should a server thread wait in the open of a FIFO, a writer coming and going releases it.
        for (const auto& path : {target_, spare_file_, spare_other_})
            if (fs::is_fifo(path)) ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    }

private:
    fs::path target_, spare_file_, spare_other_;
    // Written by the test thread and read by the swapping thread without a lock, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A file in the client directory swapped for a FIFO or for a link leading out, between the
// server's look-up and its open: never a hang, never a byte from outside.
TEST_F(ClientDirectory, FilesSwappedForFifosOrLinksAreNeverOpened) {
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    test::InProcessServer server;
    const fs::path secret = outside.path() / "secret.txt";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make_other;
    };
    // Each row supplies the function that creates what the regular file is swapped for. An ASSERT
    // inside such a lambda leaves only the lambda, not the test.
    const std::vector<Case> cases = {
        {"swap-fifo.js", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"swap-link.js", [&](const fs::path& at) { fs::create_symlink(secret, at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileSwapper swapper(client.path(), c.name, c.make_other);
        // The moment between look-up and open is short, so many requests are made while the names
        // keep changing. The time limit of 5 seconds turns a server stuck on a FIFO into a failure
        // instead of a test that never ends.
        for (int i = 0; i < 400; ++i) {
            const auto answer = http_request(server.port(), "GET", "/" + c.name, "", {}, std::chrono::seconds(5));
            ASSERT_EQ(answer.status, 200u);
            // Either body is right: the regular file when it was in place, the start page when the
            // name was missing for an instant or held something the server would not serve. The
            // secret text matches neither.
            ASSERT_TRUE(answer.body == "regular" || answer.body == "<!doctype html><title>Korvane</title>")
                << answer.body;
        }
    }
}

// The packaged build's client folder is held open from its check on: when the folder is
// renamed away and another one put at its path, every answer still comes from the folder
// that was checked, the start page of the fallback included.
TEST(PackagedClientFolder, AFolderSwappedInAfterTheCheckIsNeverRead) {
    TempDir top;
    top.write("dist/index.html", "checked index");
    top.write("dist/assets/app.js", "checked app");
    const fs::path dist = top.path() / "dist";
    // Has to happen before the rename below, as it ties the server to the directory itself and not
    // to its path.
    const PackagedClient client = open_client_folder(dist);
    // Points at the same path on purpose: if the start page were read through this variable and
    // not through the open folder, the answers after the swap would be "swapped index".
    ScopedEnv env(FRONTEND_ENV, dist.string());
    test::InProcessServer server([&](Services& services) { return create_app(AppConfig{0, client.folder}, services); });
    // Shows that the folder is served at all before the swap; without this the later answers would
    // prove little, so the test stops here on failure.
    ASSERT_EQ(get(server.port(), "/").body, "checked index");

    // On POSIX systems an open directory stays usable after a rename, because the descriptor
    // refers to the directory and not to its name. The path is then free for a second folder with
    // the same file names and different texts.
    fs::rename(dist, top.path() / "moved-away");
    top.write("dist/index.html", "swapped index");
    top.write("dist/assets/app.js", "swapped app");
    top.write("dist/only-swapped.js", "swapped only");
    // The last row asks for a file only the new folder has. The checked folder lacks it, so the
    // answer is that folder's start page, as for any unknown page path.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/", "checked index"},
        {"/index.html", "checked index"},
        {"/assets/app.js", "checked app"},
        {"/a/page/of/the/client", "checked index"},
        {"/only-swapped.js", "checked index"},
    };
    for (const auto& [path, body] : expected) {
        SCOPED_TRACE(path);
        const auto answer = get(server.port(), path);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, body);
    }
}

TEST(HttpApp, RecordsValidateBodiesBeforeTheHandler) {
    test::InProcessServer server(app_with_test_routes);
    // An unknown field is ignored rather than refused, and the missing order comes back as its
    // default "big".
    const auto ok = post_json(server.port(), "/api/test/echo", R"({"count": 3, "extra": [1]})");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"ok":true,"count":3,"order":"big"})");

    struct Case {
        std::string body;
        std::string detail;
    };
    // Each problem is reported as field name, colon and reason, and several are joined by "; " in
    // the order the record declares its fields. A body that is no object or no JSON has no field
    // to name, so it is reported under "body".
    const std::vector<Case> cases = {
        {R"({"count": 126})", "count: must be at most 125"},
        {R"({"count": "5", "order": "Big"})", R"(count: must be an integer; order: must be one of "big", "little")"},
        {R"({})", "count: field required"},
        {R"([])", "body: must be a JSON object"},
        {R"({"count": 1,)", "body: not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = post_json(server.port(), "/api/test/echo", c.body);
        EXPECT_EQ(answer.status, 422u);
        EXPECT_EQ(answer.body, error_body("VALIDATION_ERROR", c.detail));
    }
    // No body at all: the record sees an empty object.
    const auto empty = http_request(server.port(), "POST", "/api/test/echo");
    // The outcome equals that of the "{}" row. A POST without a body needs no content type either:
    // it reaches the record instead of being refused with 415.
    EXPECT_EQ(empty.status, 422u);
    EXPECT_EQ(empty.body, error_body("VALIDATION_ERROR", "count: field required"));
}

TEST(HttpApp, FailuresThatEscapeAHandlerGoToTheApplicationHandlers) {
    test::InProcessServer server(app_with_test_routes);
    const auto answer = http_request(server.port(), "POST", "/api/test/escape");
    // The exception type decides the status and the code, while its message becomes the detail
    // unchanged.
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(answer.body, error_body("MODBUS_TIMEOUT", "No response from device"));
}

TEST(HttpApp, MethodsNoRouteAcceptsAndHead) {
    test::InProcessServer server;
    const auto post_health = http_request(server.port(), "POST", "/api/healthz");
    // A known path with the wrong method must name the methods it does take. The Allow header
    // lists HEAD along with GET.
    EXPECT_EQ(post_health.status, 405u);
    EXPECT_EQ(post_health.header("allow"), "GET, HEAD");
    EXPECT_EQ(post_health.body, error_body("UNKNOWN", "Method Not Allowed"));
    // No API route has this path, yet the answer to PUT is 405 and not 404; the 404 for unknown
    // paths in the earlier tests is for GET under "/api".
    EXPECT_EQ(http_request(server.port(), "PUT", "/anything").status, 405u);
    EXPECT_EQ(http_request(server.port(), "DELETE", "/api/healthz").status, 405u);

    const auto head = http_request(server.port(), "HEAD", "/api/healthz");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD announces the length of the body GET would send, although it sends none.
    EXPECT_EQ(head.header("content-length"), "33");
}

TEST(HttpSecurity, ForeignHostsOriginsAndBodiesAreRefused) {
    test::InProcessServer server(app_with_test_routes);
    const auto port = server.port();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string json = R"({"count": 2})";
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        test::HeaderList headers;
        unsigned status;
    };
    // Three separate rules: the Host must name this server, an Origin, if sent, must be the
    // server's own or a granted one, and a body must be declared as JSON. Rows that should fail
    // break one rule and keep the others, so the status tells which one acted. Parameters after
    // the media type are allowed, but a media type placed among the parameters does not count.
    const std::vector<Case> cases = {
        {"rebinding host", "GET", "", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {"rebinding host on a POST",
         "POST",
         json,
         {{"Host", "attacker.test"}, {"Content-Type", "application/json"}},
         403},
        {"localhost host",
         "POST",
         json,
         {{"Host", "localhost:" + std::to_string(port)}, {"Content-Type", "application/json"}},
         200},
        {"foreign origin",
         "POST",
         json,
         {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
         403},
        {"same host other port",
         "POST",
         json,
         {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}},
         403},
        {"null origin", "POST", json, {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
        {"own origin", "POST", json, {{"Origin", own}, {"Content-Type", "application/json"}}, 200},
        {"granted origin",
         "POST",
         json,
         {{"Origin", "http://localhost:5173"}, {"Content-Type", "application/json"}},
         200},
        {"text/plain body", "POST", json, {{"Content-Type", "text/plain"}}, 415},
        {"typeless body", "POST", json, {}, 415},
        {"json hidden in a parameter", "POST", json, {{"Content-Type", "text/plain; application/json"}}, 415},
        {"form body", "POST", "count=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"json with charset", "POST", json, {{"Content-Type", "application/json; charset=utf-8"}}, 200},
        {"foreign origin on a GET under /api", "GET", "", {{"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The echo route takes only POST, so GET rows go to the health route; otherwise they would
        // end in a 404 unrelated to the rule under test.
        const std::string target = c.method == "GET" ? "/api/healthz" : "/api/test/echo";
        const auto answer = http_request(port, c.method, target, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // A refusal must still be the usual JSON error, and without the grant header a browser
        // keeps the answer from the foreign page.
        if (c.status >= 400) {
            EXPECT_EQ(answer.json().at("ok"), false);
            EXPECT_EQ(answer.header("access-control-allow-origin"), "");
        }
    }
}

TEST(HttpSecurity, CrossOriginGrantsOnlyTheTwoDevelopmentOrigins) {
    test::InProcessServer server;
    for (const std::string origin : {"http://localhost:5173", "http://127.0.0.1:5173"}) {
        SCOPED_TRACE(origin);
        const auto answer = http_request(server.port(), "GET", "/api/healthz", "", {{"Origin", origin}});
        // The origin itself is sent back and not "*", because browsers reject the wildcard for
        // requests with credentials, which the next header allows.
        EXPECT_EQ(answer.header("access-control-allow-origin"), origin);
        EXPECT_EQ(answer.header("access-control-allow-credentials"), "true");
        const auto preflight = http_request(server.port(), "OPTIONS", "/api/read_holding", "",
                                            {{"Origin", origin},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "content-type,x-trace"}});
        EXPECT_EQ(preflight.status, 200u);
        EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
        EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
        // The requested header names are granted as asked, even a made-up one such as x-trace.
        EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,x-trace");
    }
    // Near misses of the granted origins: another port, another scheme, another host, and a
    // literal "*". A grant needs the whole origin to match.
    for (const std::string origin : {"http://localhost:5174", "https://localhost:5173", "http://evil.example", "*"}) {
        SCOPED_TRACE(origin);
        const auto answer = http_request(server.port(), "GET", "/api/healthz", "", {{"Origin", origin}});
        EXPECT_EQ(answer.header("access-control-allow-origin"), "");
        const auto preflight = http_request(server.port(), "OPTIONS", "/api/read_holding", "",
                                            {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
        EXPECT_NE(preflight.status, 200u);
    }
}

TEST(HttpLimits, BodyLimitAnswers413AndTheConnectionCloses) {
    ServerLimits limits;
    // Tiny on purpose, so the edge can be tested with short bodies: 9 bytes are refused and 8 are
    // let through.
    limits.body_limit = 8;
    test::InProcessServer server(app_with_test_routes, limits);
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", R"({"count":1})").status, 413u);  // 12 bytes
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", "{\"count\"}").status, 413u);     // 9 bytes
    const auto fits = post_json(server.port(), "/api/test/echo", "{      }");              // 8 bytes
    // The 422 shows that the 8 bytes were read and judged by the record, which misses count. The
    // size rule itself let them pass.
    EXPECT_EQ(fits.status, 422u);
    const auto too_big = post_json(server.port(), "/api/test/echo", std::string(9, ' '));
    EXPECT_EQ(too_big.body, error_body("UNKNOWN", "Request body larger than 8 bytes"));
}

TEST(HttpLimits, DefaultBodyLimitIs64KiB) {
    test::InProcessServer server(app_with_test_routes);
    // The wrapping text adds 23 bytes: the first body has 65536 + 23 = 65559 bytes and is over the
    // limit, the second 61440 + 23 = 61463 and is under it. The pad field is unknown to the
    // record, so it does not disturb the 200.
    const std::string padded = R"({"count": 2, "pad": ")" + std::string(64 * 1024, 'x') + "\"}";
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", padded).status, 413u);
    const std::string fits = R"({"count": 2, "pad": ")" + std::string(60 * 1024, 'x') + "\"}";
    EXPECT_EQ(post_json(server.port(), "/api/test/echo", fits).status, 200u);
}

TEST(HttpConnections, KeepAliveAndMalformedRequests) {
    // The server's idle limit outlasts the client's, so every close seen below is the server's
    // answer to the request, not its idle timer.
    ServerLimits limits;
    limits.idle_timeout = std::chrono::seconds(60);
    test::InProcessServer server(nullptr, limits);
    const auto patience = std::chrono::seconds(10);

    // Two requests on one connection, the second asking to close: two answers, then the end.
    const auto both = test::raw_exchange(server.port(),
                                         "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                         "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                         patience);
    const std::string ok = "HTTP/1.1 200 OK";
    std::size_t answers = 0;
    // Counts the status lines in the raw bytes. The search resumes one character after the last
    // hit, so the same answer is not found twice.
    for (auto at = both.bytes.find(ok); at != std::string::npos; at = both.bytes.find(ok, at + 1)) ++answers;
    EXPECT_EQ(answers, 2u);
    EXPECT_TRUE(both.closed_by_peer) << "still open after \"Connection: close\"";

    // A client that asks before sending its body is told to go on.
    const auto asked =
        test::raw_exchange(server.port(),
                           "POST /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n{}",
                           patience);
    // The interim answer has to be the very first bytes. The final one is a 405, since the health
    // route takes no POST.
    EXPECT_EQ(asked.bytes.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << asked.bytes;
    EXPECT_NE(asked.bytes.find("HTTP/1.1 405"), std::string::npos) << asked.bytes;
    EXPECT_TRUE(asked.closed_by_peer);

    // Garbage closes that connection only; the server goes on serving.
    const auto garbage = test::raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n", patience);
    EXPECT_EQ(garbage.bytes.find("200 OK"), std::string::npos);
    EXPECT_TRUE(garbage.closed_by_peer) << "still open after garbage";
    const auto oversized_header = test::raw_exchange(
        server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", patience);
    // A header of 20000 characters gets an answer of its own, 431, before the connection ends,
    // whereas for the garbage above only the closing is required.
    EXPECT_NE(oversized_header.bytes.find("431"), std::string::npos);
    EXPECT_TRUE(oversized_header.closed_by_peer);
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
}

// The status of the final answer in raw bytes (an interim "100 Continue" skipped), 0 when none.
unsigned final_status(const std::string& raw) {
    for (auto at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
        // The status begins 9 characters after the start of "HTTP/1.1 ", and atoi stops at the
        // blank behind it. For "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK" the first hit
        // is passed over and 200 is returned.
        const unsigned status = static_cast<unsigned>(std::atoi(raw.c_str() + at + 9));
        if (status != 100) return status;
    }
    return 0;
}

TEST(HttpConnections, MessageRulesAndWhenToSayContinue) {
    test::InProcessServer server(app_with_test_routes);
    // Ends without the blank line that closes the headers, so each row can add its own and must
    // finish them itself.
    const std::string json_post =
        "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // 12 is the length of the body {"count": 2} used in the rows, spaces included; the chunked row
    // writes the same length as the hexadecimal "c".
    const std::string asks = "Content-Length: 12\r\nExpect: 100-continue\r\n";
    struct Case {
        const char* name;
        std::string bytes;  // requests the server refuses are sent without their body, as a waiting client would
        unsigned status;
        bool continue_sent;
    };
    // Rows in three groups: the Host header, transfer codings, and the interim answer. HTTP/1.1
    // rows that expect the request to be processed ask for the connection to be closed, so the
    // exchange ends with the answer; HTTP/1.0 closes by default. An invalid count still gets the
    // interim answer, as only its body could reveal the problem.
    const std::vector<Case> cases = {
        {"HTTP/1.1 without Host", "GET /api/healthz HTTP/1.1\r\n\r\n", 400, false},
        {"HTTP/1.1 with an empty Host", "GET /api/healthz HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 403, false},
        {"two Host headers", "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, false},
        {"two equal Host headers", "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
         false},
        {"HTTP/1.0 without Host", "GET /api/healthz HTTP/1.0\r\n\r\n", 200, false},
        {"chunked, gzip", json_post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 501, false},
        {"gzip, chunked", json_post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, false},
        {"gzip alone", json_post + "Transfer-Encoding: gzip\r\n\r\n", 501, false},
        {"chunked, then gzip in a second field: the parser refuses it",
         json_post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400, false},
        {"chunked",
         json_post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nc\r\n{\"count\": 2}\r\n0\r\n\r\n", 200,
         false},
        {"chunked in HTTP/1.0",
         "POST /api/test/echo HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         false},
        {"continue after the guards", json_post + asks + "Connection: close\r\n\r\n{\"count\": 2}", 200, true},
        {"continue for an invalid body: the record judges it later",
         json_post + asks + "Connection: close\r\n\r\n{\"count\": 0}", 422, true},
        {"foreign origin: refused before the body", json_post + asks + "Origin: http://evil.example\r\n\r\n", 403,
         false},
        {"text body: refused before the body",
         "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + asks + "\r\n", 415, false},
        {"foreign host: refused before the body",
         "POST /api/test/echo HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n" + asks + "\r\n",
         403, false},
        {"HTTP/1.0 is never told to continue",
         "POST /api/test/echo HTTP/1.0\r\nContent-Type: application/json\r\n" + asks + "\r\n{\"count\": 2}", 200,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = test::raw_exchange(server.port(), c.bytes).bytes;
        EXPECT_EQ(final_status(raw), c.status) << raw;
        // Checked in both directions: the interim answer must be missing wherever the row says
        // false, not only present where it says true.
        EXPECT_EQ(raw.find(" 100 Continue\r\n") != std::string::npos, c.continue_sent) << raw;
    }
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
}

TEST(HttpConnections, StalledClientsAreDisconnected) {
    ServerLimits limits;
    // One second for the server against the 15 seconds the client waits below leaves ample room,
    // so a close by the peer can only come from the server's timer.
    limits.idle_timeout = std::chrono::seconds(1);
    test::InProcessServer server(nullptr, limits);
    // Half a request, then silence: the server must hang up by itself, long before we would.
    const auto answer =
        test::raw_exchange(server.port(), "GET /api/healthz HTTP/1.1\r\nHost: 127", std::chrono::seconds(15));
    EXPECT_TRUE(answer.closed_by_peer) << "the server kept a stalled connection open";
    EXPECT_EQ(answer.bytes.find("200"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
}

// A route under /api for every method the guards must stop, counting the calls that reach it.
struct CountingRoutes {
    // Shared between this object, the factory and the handlers, so the count stays readable
    // whichever of them ends first. It is atomic because handlers may run on a server thread while
    // the test thread reads.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    test::AppFactory factory(std::optional<std::string> token = std::nullopt) const {
        // The pointer and the token are captured by value, so the returned factory does not depend
        // on this object staying alive.
        return [calls = calls, token](Services& services) {
            auto app = create_app(AppConfig{.listening_port = 0, .access_token = token}, services);
            http::RouteGroup group("/api/test", "test");
            // One path and one handler for five methods, so a single counter tells whether any of
            // them was reached. HEAD and OPTIONS are not registered.
            for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
                group.add(method, "/count", "count_api", "Counts its calls",
                          [calls]() -> boost::asio::awaitable<http::HttpResponse> {
                              ++*calls;
                              co_return http::json_response(200, boost::json::object{{"ok", true}});
                          });
            app->include_router(group);
            return app;
        };
    }
};

TEST(HttpSecurity, ForeignOriginsReachNoApiRouteWhateverTheMethod) {
    CountingRoutes counting;
    test::InProcessServer server(counting.factory());
    const std::string port = std::to_string(server.port());
    // Besides a plain stranger these are origins that differ from the server's own in one part:
    // the port, the scheme, or a suffix that makes the true origin a mere prefix. A comparison by
    // prefix or by host alone would let some of them in.
    const std::vector<std::string> foreign = {"http://evil.example",
                                              "null",
                                              "http://127.0.0.1:1",
                                              "https://127.0.0.1:" + port,
                                              "http://127.0.0.1:" + port + ".evil.example",
                                              "http://localhost:5174"};
    const std::vector<std::string> own = {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                          "http://[::1]:" + port, "http://localhost:5173", "http://127.0.0.1:5173"};
    for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        for (const auto& origin : foreign) {
            SCOPED_TRACE(method + " from " + origin);
            // The count is taken around each request, so a route that ran is caught even if its
            // answer was a refusal in the end.
            const int before = *counting.calls;
            const auto answer = http_request(server.port(), method, "/api/test/count", "",
                                             {{"Origin", origin}, {"Content-Type", "application/json"}});
            EXPECT_EQ(answer.status, 403u);
            if (method != "HEAD") {
                EXPECT_EQ(answer.body, error_body("UNKNOWN", "Origin not allowed"));
            }
            EXPECT_EQ(answer.header("access-control-allow-origin"), "");
            EXPECT_EQ(*counting.calls, before) << "the route ran";
        }
        // The routes are registered for the other five methods, so only those are expected to
        // reach the handler from an accepted origin.
        if (method == "OPTIONS" || method == "HEAD") continue;
        for (const auto& origin : own) {
            SCOPED_TRACE(method + " from " + origin);
            const int before = *counting.calls;
            const auto answer = http_request(server.port(), method, "/api/test/count", "",
                                             {{"Origin", origin}, {"Content-Type", "application/json"}});
            EXPECT_EQ(answer.status, 200u) << answer.body;
            EXPECT_EQ(*counting.calls, before + 1);
        }
    }
    // The guard sees the path the router sees, and the real routes are behind it too.
    for (const std::string target : {"/%61pi/test/count", "/api/traffic", "/api/healthz", "/api"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(http_request(server.port(), "GET", target, "", {{"Origin", "http://evil.example"}}).status, 403u);
    }
}

TEST(HttpSecurity, RefusalsComeBeforeTheBodyIsRead) {
    CountingRoutes counting;
    test::InProcessServer server(counting.factory("right-token"));
    // Headers only: the announced body never comes, so an answer shows nobody waited for it.
    const std::string head =
        "POST /api/test/count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n";
    struct Case {
        const char* name;
        std::string extra;
        unsigned status;
    };
    // Each row isolates one rule: the first has the right token, leaving only its origin to object
    // to, and the other two send no origin, leaving only the token.
    const std::vector<Case> cases = {
        {"foreign origin", "Authorization: Bearer right-token\r\nOrigin: http://evil.example\r\n", 403},
        {"no token", "", 401},
        {"wrong token", "Authorization: Bearer wrong-token\r\n", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = test::raw_exchange(server.port(), head + c.extra + "\r\n", std::chrono::seconds(5));
        EXPECT_FALSE(reply.timed_out) << "the server waited for the body";
        EXPECT_EQ(final_status(reply.bytes), c.status) << reply.bytes;
    }
    // Checked once after all the rows, as none of them may reach the handler.
    EXPECT_EQ(*counting.calls, 0);
}

// The access log's lines while a test runs.
class CapturedAccessLog {
public:
    // The sink keeps a reference to text_, which is why text_ is declared first. Changing the
    // logger's list of sinks is not synchronised with logging, so create this before the server
    // starts and let it go after the server has stopped.
    CapturedAccessLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        server_log()->sinks().push_back(sink_);
    }
    // Removes exactly this sink by comparing pointers. Left in the list, it would go on writing to
    // a stream that no longer exists.
    ~CapturedAccessLog() { std::erase(server_log()->sinks(), sink_); }
    // Flushes first, so lines still held back are included. The stream is read without the sink's
    // lock, so nothing should be logging at the same time.
    std::string text() {
        server_log()->flush();
        return text_.str();
    }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(AccessToken, EveryApiRequestNeedsItAndStaticFilesStayOpen) {
    TempDir client;
    client.write("index.html", "<!doctype html><title>Korvane</title>");
    client.write("assets/app.js", "js");
    ScopedEnv env(FRONTEND_ENV, client.path().string());
    CapturedAccessLog log;
    CountingRoutes counting;
    const std::string token = "Zm9v-bar_baz.42~token";
    // Held by pointer so the test can stop the server before its end and then read the finished
    // log.
    auto server = std::make_unique<test::InProcessServer>(counting.factory(token));
    const auto port = server->port();
    // The port is part of the name because browsers do not separate cookies by port: two instances
    // on one host would otherwise overwrite each other's token.
    const std::string cookie = "korvane_token_" + std::to_string(port);
    const std::string unauthorized = error_body("UNAUTHORIZED",
                                                "Access token missing or wrong: send \"Authorization: Bearer <token>\" "
                                                "or open the address Korvane printed at start");

    struct Case {
        const char* name;
        std::string target;
        test::HeaderList headers;
        unsigned status;
    };
    // Under "/api" the token counts as a bearer header or as this server's cookie, never in the
    // query. The scheme name is compared without regard to case, the token exactly: one character
    // too many or too few is a 401. Pages and assets need no token, as the start page must load
    // before it can send one.
    const std::vector<Case> cases = {
        {"no token", "/api/test/count", {}, 401},
        {"bearer", "/api/test/count", {{"Authorization", "Bearer " + token}}, 200},
        {"bearer, scheme in other case", "/api/test/count", {{"Authorization", "bearer " + token}}, 200},
        {"wrong bearer", "/api/test/count", {{"Authorization", "Bearer " + token + "x"}}, 401},
        {"bearer cut short", "/api/test/count", {{"Authorization", "Bearer " + token.substr(1)}}, 401},
        {"basic scheme", "/api/test/count", {{"Authorization", "Basic " + token}}, 401},
        {"cookie", "/api/test/count", {{"Cookie", "a=1; " + cookie + "=" + token}}, 200},
        {"wrong cookie", "/api/test/count", {{"Cookie", cookie + "=nope"}}, 401},
        {"cookie of another port", "/api/test/count", {{"Cookie", "korvane_token_1=" + token}}, 401},
        {"token in the query of an API request", "/api/test/count?token=" + token, {}, 401},
        {"health route", "/api/healthz", {}, 401},
        {"percent-encoded api path", "/%61pi/test/count", {}, 401},
        {"start page", "/", {}, 200},
        {"asset", "/assets/app.js", {}, 200},
        {"client page path", "/devices/tcp", {}, 200},
        {"wrong token on a page: the page, no cookie", "/?token=nope", {}, 200},
    };
    int reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = *counting.calls;
        const auto answer = http_request(port, "GET", c.target, "", c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.header("set-cookie"), "");
        if (c.status == 401) {
            EXPECT_EQ(answer.body, unauthorized);
            EXPECT_EQ(answer.header("www-authenticate"), "Bearer");
            EXPECT_EQ(*counting.calls, before) << "the route ran without the token";
        }
        // Counts the API rows that should run the handler, here the two accepted bearer rows and
        // the cookie row, so the total of 3 can be compared after the loop.
        if (c.status == 200 && c.target.starts_with("/api")) ++reached;
    }
    EXPECT_EQ(*counting.calls, reached);

    // The address the launcher opens: the token becomes a cookie and leaves the address.
    const auto opened = http_request(port, "GET", "/devices?x=1&token=" + token + "&y=2");
    EXPECT_EQ(opened.status, 303u);
    // Only the token parameter is taken out; the others keep their order. When it was the only
    // one, the question mark goes too, as the redirect to "/" below shows.
    EXPECT_EQ(opened.header("location"), "/devices?x=1&y=2");
    // HttpOnly hides the cookie from scripts, SameSite=Strict keeps it off requests started by
    // other sites, and Path=/ sends it along with API calls from any page.
    EXPECT_EQ(opened.header("set-cookie"), cookie + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    // Keeps the answer that carries the token out of caches.
    EXPECT_EQ(opened.header("cache-control"), "no-store");
    EXPECT_EQ(http_request(port, "GET", "/?token=" + token).header("location"), "/");
    // A browser's preflight carries no credentials; the development server's is still granted.
    const auto preflight =
        http_request(port, "OPTIONS", "/api/test/count", "",
                     {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, 200u);

    // Stops the server before the log is read, so no request can still be writing a line.
    server.reset();
    const std::string lines = log.text();
    // Shows that requests with a token in the query were logged and their value replaced. Without
    // it the next check would pass on an empty log.
    EXPECT_NE(lines.find("token=hidden"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(token), std::string::npos) << "the token reached the access log:\n" << lines;
}

TEST(AccessToken, WithoutItNothingIsAsked) {
    CountingRoutes counting;
    test::InProcessServer server(counting.factory());
    EXPECT_EQ(get(server.port(), "/api/test/count").status, 200u);
    EXPECT_EQ(get(server.port(), "/api/healthz").status, 200u);
    const auto page = get(server.port(), "/?token=anything");
    // Only the redirect is ruled out, not a particular status, because this test sets no client
    // folder and the page itself may be missing.
    EXPECT_NE(page.status, 303u);
    EXPECT_EQ(page.header("set-cookie"), "");
}

TEST(OpenApi, DescribesEveryRouteAndRecord) {
    test::InProcessServer server(app_with_test_routes);
    const auto answer = get(server.port(), "/openapi.json");
    ASSERT_EQ(answer.status, 200u);
    // Copies the object out of the parsed answer, so the references taken from it below stay valid
    // to the end of the test.
    const auto doc = answer.json().as_object();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info").at("title"), "Korvane Backend (Stage 1)");
    const auto& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.at("/api/healthz").at("get").at("tags").at(0), "system");
    EXPECT_EQ(paths.at("/api/healthz").at("get").at("operationId"), "healthz");
    const auto& echo = paths.at("/api/test/echo").at("post");
    EXPECT_EQ(echo.at("tags").at(0), "test");
    EXPECT_EQ(echo.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/EchoReq");
    const auto& schema = doc.at("components").at("schemas").at("EchoReq");
    // The limits, the description and the default come from the same record that checks the
    // bodies, so the document cannot drift from the validation. Only count is listed as required,
    // since order has a default.
    EXPECT_EQ(schema.at("properties").at("count").at("maximum"), 125);
    EXPECT_EQ(schema.at("properties").at("count").at("description"), "Number of values");
    EXPECT_EQ(schema.at("properties").at("order").at("default"), "big");
    EXPECT_EQ(schema.at("required").at(0), "count");
    // Every API route of the application appears, each under the tag of its group.
    Services services(rtu::native_binding(), api::rtu_words());
    const auto app = create_app(AppConfig{0}, services);
    // Goes through the routes of a second application without the test group and looks each one up
    // in the served document. The methods are keys in lower case there. The ASSERT comes first
    // because at() would throw on a missing path and hide which route it was.
    for (const auto& route : app->routes()) {
        SCOPED_TRACE(route.path);
        ASSERT_TRUE(paths.contains(route.path));
        EXPECT_EQ(paths.at(route.path).at(http::to_lower(route.method)).at("tags").at(0).as_string(), route.tag);
    }
}

}  // namespace
}  // namespace korvane
