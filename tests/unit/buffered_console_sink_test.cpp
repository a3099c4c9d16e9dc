/*
 * Checks when the sink holds lines back and when it writes them: on a warning, a flush, its
 * destruction, a full buffer or the end of the pause. Each test logs through logger_with() and
 * compares what written() finds in the scratch file. A pause of one hour keeps the timer out of
 * the tests that are about the other causes.
 */
#include "http/buffered_console_sink.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

namespace korvane::http {
namespace {

using namespace std::chrono_literals;

// A logger over the sink, writing into a scratch file read back by the test.
struct SinkFixture : ::testing::Test {
    std::FILE* file = std::tmpfile();

    std::unique_ptr<spdlog::logger> logger_with(std::chrono::milliseconds flush_after) {
        auto sink = std::make_shared<BufferedConsoleSink>(file, flush_after);
        sink->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l: %v", spdlog::pattern_time_type::local, "\n"));
        return std::make_unique<spdlog::logger>("test", sink);
    }

    // Shows what has left the sink without flushing the sink itself. The seek to the end puts
    // later output after the text just read, and a stream needs such a step between reading and
    // writing.
    std::string written() const {
        std::string text;
        std::fflush(file);
        std::rewind(file);
        char chunk[4096];
        while (const auto n = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, n);
        std::fseek(file, 0, SEEK_END);
        return text;
    }

    // The logger is local to the test body, so it and its sink are gone before the file closes.
    ~SinkFixture() override { std::fclose(file); }
};

TEST_F(SinkFixture, AccessLinesWaitAndGoOutTogether) {
    auto log = logger_with(1h);  // nothing but a flush or a warning writes within the test
    log->info("GET /api/healthz 200");
    log->info("GET /api/traffic 200");
    EXPECT_EQ(written(), "");
    log->warn("accept failed");  // goes out at once, with what was held before it, in order
    EXPECT_EQ(written(), "info: GET /api/healthz 200\ninfo: GET /api/traffic 200\nwarning: accept failed\n");
    log->info("POST /api/polls 200");
    log->flush();
    EXPECT_EQ(written(),
              "info: GET /api/healthz 200\ninfo: GET /api/traffic 200\nwarning: accept failed\n"
              "info: POST /api/polls 200\n");
}

TEST_F(SinkFixture, HeldLinesAreWrittenWhenTheLoggerGoes) {
    auto log = logger_with(1h);
    log->info("Korvane stopped");
    // The logger holds the last reference to the sink, so this destroys both.
    log.reset();
    EXPECT_EQ(written(), "info: Korvane stopped\n");
}

TEST_F(SinkFixture, ABusyLogIsWrittenInLargeBlocks) {
    auto log = logger_with(1h);
    const std::string line(99, 'x');  // 106 bytes with "info: " and the line end
    // The smallest count that exceeds the limit: were it 1000, 9 lines would make 954 bytes and
    // stay held, and the 10th would make 1060.
    const std::size_t lines = BufferedConsoleSink::BUFFER_LIMIT / 106 + 1;
    for (std::size_t i = 0; i + 1 < lines; ++i) log->info(line);
    EXPECT_EQ(written(), "");
    log->info(line);
    EXPECT_EQ(written().size(), lines * 106);
}

TEST_F(SinkFixture, HeldLinesGoOutByThemselvesAfterAPause) {
    auto log = logger_with(20ms);
    log->info("GET /api/healthz 200");
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        text = written();
    }
    EXPECT_EQ(text, "info: GET /api/healthz 200\n");
}

}  // namespace
}  // namespace korvane::http
