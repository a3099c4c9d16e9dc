// The real korvane executable: console lines, backend directory, client directory,
// browser opener, flags.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http_test_client.hpp"
#include "korvane_process.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::KorvaneLaunch;
using test::KorvaneProcess;

// Resolved to its canonical form because the tests compare it as text with the directory the
// launcher prints.
const fs::path backend_dir = fs::canonical(KORVANE_BIN).parent_path();

// A folder that lives as long as the object. The process id keeps parallel test runs apart, the
// counter keeps the folders of one run apart. Declare it before the process that uses it, so that
// the process object is destroyed first.
struct TempDir {
    TempDir()
        : path(fs::temp_directory_path() / ("korvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++))) {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    static inline int n = 0;
    fs::path path;
};

// Creates the parent folders as needed. The unnamed stream is closed at the end of its statement,
// so the content is on file before the permissions change; a script needs perms that include
// execution.
void write_file(const fs::path& file, const std::string& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    fs::permissions(file, perms);
}

// Binding to port 0 lets the system choose. The acceptor closes on return, which frees the port
// for the korvane process that is started with it.
unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The launcher's lines, from the banner up to the server's "listening on" line.
std::vector<std::string> start_lines(KorvaneProcess& process) {
    // Called for its effect and not its result: the lines copied next have to reach as far as the
    // "listening on" line.
    process.port();
    auto lines = process.lines();
    auto end = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("listening on") != std::string::npos; });
    return {lines.begin(), end};
}

// Each start must print four fixed lines and then the lines of its case, in this exact order and
// with nothing between them.
TEST(Launcher, ConsoleLinesForEachClientDirectorySetting) {
    TempDir cwd;
    TempDir client;
    write_file(client.path / "index.html", "<title>client</title>");
    const std::string missing = (client.path / "missing").string();
    const std::string existing = client.path.string();

    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::vector<std::string> lines_after_backend_dir;
    };
    // An unset and an empty variable count the same, and their warning ends after the colon
    // because there is no path to name. The address shows port 0, the port asked for; the requests
    // below use the one the server really got.
    const std::vector<Case> cases = {
        {"unset",
         std::nullopt,
         {"ORLETH_FRONTEND_DIST not set, running in API-only mode",
          "Warning: Frontend path does not exist: ", "Running in API-only mode",
          "Starting Korvane on http://127.0.0.1:0", "Frontend not found, running in API-only mode"}},
        {"empty",
         "",
         {"ORLETH_FRONTEND_DIST not set, running in API-only mode",
          "Warning: Frontend path does not exist: ", "Running in API-only mode",
          "Starting Korvane on http://127.0.0.1:0", "Frontend not found, running in API-only mode"}},
        {"existing",
         existing,
         {"Frontend from environment: " + existing, "Frontend found at: " + existing,
          "Starting Korvane on http://127.0.0.1:0", "Frontend mounted from: " + existing}},
        {"missing",
         missing,
         {"Frontend from environment: " + missing, "Warning: Frontend path does not exist: " + missing,
          "Running in API-only mode", "Starting Korvane on http://127.0.0.1:0",
          "Frontend not found, running in API-only mode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KorvaneProcess process({.env = {{"ORLETH_FRONTEND_DIST", c.env}}, .cwd = cwd.path.string()});
        const auto lines = start_lines(process);
        // Stops the test here on a wrong count, since the fixed indexes and the iterator
        // arithmetic below need at least four lines.
        ASSERT_EQ(lines.size(), 4 + c.lines_after_backend_dir.size());
        EXPECT_EQ(lines[0], "=== Korvane Launcher ===");
        // Finding the text at position 0 is a test for a prefix; the rest of the line is left
        // open.
        EXPECT_EQ(lines[1].rfind("Runtime: Korvane 0.2.0", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "Working directory: " + cwd.path.string());
        EXPECT_EQ(lines[3], "Changed to backend directory: " + backend_dir.string());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), c.lines_after_backend_dir);

        const auto root = test::get(process.port(), "/");
        // An optional without a value equals no string, so the "existing" case alone expects the
        // page. The API has to answer in all four.
        EXPECT_EQ(root.status, c.env == existing ? 200u : 404u);
        EXPECT_EQ(test::get(process.port(), "/api/healthz").status, 200u);
    }
}

// The launcher changes to the backend directory before it looks for the client, so a relative name
// is resolved there. Its lines still show the name as it was given.
TEST(Launcher, RelativeClientDirectoryIsTakenFromTheBackendDirectory) {
    TempDir cwd;
    const std::string name = "korvane-e2e-client-" + std::to_string(::getpid());
    // This folder lies beside the executable under test, so the process id in its name keeps it
    // from meeting one of another run.
    write_file(backend_dir / name / "index.html", "relative client");
    write_file(cwd.path / name / "index.html", "wrong client");  // same name beside the caller: must not be used
    {
        KorvaneProcess process({.env = {{"ORLETH_FRONTEND_DIST", name}}, .cwd = cwd.path.string()});
        const auto port = process.port();
        const auto lines = process.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Frontend found at: " + name), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Frontend mounted from: " + name), lines.end());
        EXPECT_EQ(test::get(port, "/").body, "relative client");
    }
    // No TempDir owns this folder, so it is removed by hand, after the block above has ended the
    // process that serves from it.
    fs::remove_all(backend_dir / name);
}

TEST(Launcher, AccessLogLinesAtInfoLevel) {
    KorvaneProcess process;
    const auto port = process.port();
    EXPECT_EQ(test::get(port, "/api/healthz").status, 200u);
    // Waited for, because the answer may reach the client before the access line has been read
    // from the process.
    EXPECT_TRUE(process.wait_for_line("\"GET /api/healthz HTTP/1.1\" 200"));
    for (const auto& line : process.lines())
        if (line.find("GET /api/healthz") != std::string::npos) {
            // The client's own port follows the last colon and differs from run to run, so the
            // check ends there.
            EXPECT_EQ(line.rfind("info: 127.0.0.1:", 0), 0u) << line;
        }
}

// Puts a script named xdg-open into a folder of its own; a test makes korvane use it by setting
// PATH to that folder. The script appends, so a second opening would show up as a second line.
class BrowserOpener : public testing::Test {
protected:
    BrowserOpener() {
        // A stand-in for xdg-open that records what it was asked to open.
        write_file(bin.path / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (bin.path / "opened.txt").string() + "'\n",
                   fs::perms::owner_all);
    }
    // Gives an empty text when the file does not exist, which is how a test sees that nothing was
    // opened.
    std::string opened() const {
        std::ifstream in(bin.path / "opened.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempDir bin;
};

TEST_F(BrowserOpener, OpensTheOwnAddressAfterStart) {
    // Chosen beforehand, so that the full address is known before the process prints or opens it.
    const auto port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    KorvaneProcess process({.args = {"--port", std::to_string(port)}, .env = {{"PATH", bin.path.string()}}});
    EXPECT_EQ(process.port(), port);
    ASSERT_TRUE(process.wait_for_line("Browser opened at " + url, std::chrono::seconds(15)));
    // The whole file is compared, so the address must have been opened exactly once and without
    // further arguments.
    EXPECT_EQ(opened(), url + "\n");
    const auto lines = process.lines();
    const auto starting = std::find(lines.begin(), lines.end(), "Starting Korvane on " + url);
    const auto opened_line = std::find(lines.begin(), lines.end(), "Browser opened at " + url);
    // Compares positions in the list. A missing "Starting" line would give the end of the list and
    // fail here as well.
    EXPECT_LT(starting, opened_line);
}

TEST_F(BrowserOpener, MissingOpenerEndsQuietlyAndStoppingEarlyOpensNothing) {
    {
        KorvaneProcess process({.args = {"--port", "0"}, .env = {{"PATH", (bin.path / "nothing-here").string()}}});
        const auto port = process.port();
        // Four seconds reach past the two seconds after which the browser would be opened, so
        // silence here means that it was tried without success.
        EXPECT_FALSE(process.wait_for_line("Browser opened", std::chrono::seconds(4)));
        EXPECT_EQ(test::get(port, "/api/healthz").status, 200u);  // the server is unaffected
    }
    {
        // This time the opener can be found, so an empty record can only come from the early stop.
        KorvaneProcess process({.args = {"--port", "0"}, .env = {{"PATH", bin.path.string()}}});
        // Stopped on its first line, far inside the two seconds even on a busy machine.
        ASSERT_TRUE(process.wait_for_line("=== Korvane Launcher ==="));
        process.stop();
        // The exit is awaited before the record is read, so the ended process can no longer start
        // the opener.
        EXPECT_EQ(process.wait_exit(), 0);
        EXPECT_EQ(opened(), "");
        for (const auto& line : process.lines()) EXPECT_EQ(line.find("Browser opened"), std::string::npos);
    }
}

TEST(Launcher, FlagsHelpVersionAndMistakes) {
    {
        KorvaneProcess process({.args = {"--version"}});
        EXPECT_EQ(process.wait_exit(), 0);
        EXPECT_TRUE(process.wait_for_line("korvane 0.2.0"));
    }
    // An unknown flag, a port above 65535 and a flag without its value. All end with code 2, apart
    // from the 1 that a failure to listen gives.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--port", "99999"}, {"--port"}}) {
        SCOPED_TRACE(args.front());
        KorvaneProcess process({.args = args});
        EXPECT_EQ(process.wait_exit(), 2);
        const auto errors = process.error_lines();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front().rfind("korvane: ", 0), 0u);
    }
}

TEST(Launcher, PortInUseEndsWithAClearMessage) {
    boost::asio::io_context io;
    // Stays open to the end of the test, which keeps the port occupied while korvane tries to bind
    // it.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    KorvaneProcess process({.args = {"--port", std::to_string(port), "--no-browser"}});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_TRUE(process.wait_for_line("Starting Korvane"));
    // Joined into one text so that the message is found on whichever error line it stands.
    std::string errors;
    for (const auto& l : process.error_lines()) errors += l;
    EXPECT_NE(errors.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << errors;
}

// The packaged build as the release makes it: the executable with the client appended by
// packaging/append-client.sh, alone in an empty folder.
TEST(Launcher, PackagedBuildServesItsOwnClient) {
    TempDir client;
    write_file(client.path / "index.html", "packaged client");
    write_file(client.path / "assets" / "app.js", "console.log(1)");
    TempDir folder;
    const fs::path packaged = folder.path / "korvane";
    // The three paths are put in single quotes for the shell, so spaces in them do no harm.
    const std::string pack = std::string(KORVANE_SOURCE_DIR) + "/packaging/append-client.sh '" + KORVANE_BIN + "' '" +
                             client.path.string() + "' '" + packaged.string() + "'";
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    TempDir cache;
    TempDir other;
    // A second client named by the environment variable: the packaged one has to win over it.
    write_file(other.path / "index.html", "user's client");

    // Canonical because it is compared with the path the process reports, which must not differ
    // through a symbolic link alone.
    const fs::path unpack_root = fs::canonical(cache.path) / "korvane";
    // Both starts share one cache folder, so the second finds what the first unpacked.
    for (const char* start : {"first start unpacks", "second start reuses"}) {
        SCOPED_TRACE(start);
        KorvaneProcess process({.executable = packaged.string(),
                                .env = {{"ORLETH_FRONTEND_DIST", other.path.string()},
                                        {"XDG_CACHE_HOME", unpack_root.parent_path().string()}}});
        const auto port = process.port();
        const auto lines = process.lines();
        const std::string prefix = "Running from the packaged build, frontend: ";
        auto line =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        ASSERT_NE(line, lines.end());
        const fs::path dist = line->substr(prefix.size());
        // The client lies three levels below the root: from root/x/y/dist the parents are y, x and
        // then root.
        EXPECT_EQ(dist.parent_path().parent_path().parent_path(), unpack_root);
        EXPECT_EQ(dist.filename(), "dist");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Frontend found at: " + dist.string()), lines.end());
        EXPECT_EQ(test::get(port, "/").body, "packaged client");
        EXPECT_EQ(test::get(port, "/assets/app.js").body, "console.log(1)");
    }
    // A single entry after two starts shows that the second did not unpack into a new folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(unpack_root), fs::directory_iterator()), 1);

    // A cache folder inside one that every user may change (not sticky): the start ends,
    // naming it, before anything is unpacked there.
    TempDir shared;
    fs::permissions(shared.path, fs::perms::all);
    // The cache folder named here does not exist yet, so the refusal has to come from looking at
    // the folder above it.
    KorvaneProcess refused(
        {.executable = packaged.string(), .env = {{"XDG_CACHE_HOME", (shared.path / "cache").string()}}});
    EXPECT_EQ(refused.wait_exit(), 1);
    std::string errors;
    for (const auto& l : refused.error_lines()) errors += l;
    EXPECT_NE(errors.find(fs::canonical(shared.path).string() + " can be changed by other users"), std::string::npos)
        << errors;
    EXPECT_FALSE(fs::exists(shared.path / "cache" / "korvane")) << "unpacked where another user could swap it";
}

}  // namespace
}  // namespace korvane
