// Opening files to serve: regular files only, never a wait, never a link on the way down.

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/open_file.hpp"

namespace korvane::http {
namespace {

namespace fs = std::filesystem;

// Builds a small tree for each test: a regular file, a FIFO, links to a file and to a directory,
// and a link to a second directory that lies beside the root, not beneath it.
class OpenFileTest : public testing::Test {
protected:
    OpenFileTest() {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        const std::string pid = std::to_string(::getpid());
        root = fs::temp_directory_path() / ("korvane-open-" + pid);
        outside = fs::temp_directory_path() / ("korvane-open-outside-" + pid);
        fs::create_directories(root / "dir");
        fs::create_directories(outside);
        // The stream is a temporary, closed at the end of the statement, so the five bytes are in
        // the file before a test asks for its size.
        std::ofstream(root / "dir" / "file.js") << "12345";
        std::ofstream(outside / "secret.txt") << "secret";
        ::mkfifo((root / "pipe").c_str(), 0600);
        fs::create_symlink(root / "dir" / "file.js", root / "link.js");
        fs::create_directory_symlink(root / "dir", root / "dirlink");
        fs::create_directory_symlink(outside, root / "out");
    }
    ~OpenFileTest() override {
        // remove_all deletes links themselves and does not follow them, so the second directory
        // needs its own call.
        fs::remove_all(root);
        fs::remove_all(outside);
    }
    fs::path root;
    fs::path outside;
};

TEST_F(OpenFileTest, OnlyRegularFilesReachedWithoutLinks) {
    const auto file = OpenFile::open_beneath(root, "dir/file.js");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);

    struct Case {
        const char* relative;
        const char* why;
    };
    // The path through ".." names the same file that was opened above and is refused for its form
    // alone.
    for (const auto& c : std::vector<Case>{{"pipe", "a FIFO: opening it must not wait for a writer"},
                                           {"link.js", "a link, even one that stays inside"},
                                           {"dirlink/file.js", "a link on the way down"},
                                           {"out/secret.txt", "a link leading out"},
                                           {"dir", "a directory"},
                                           {"dir/../dir/file.js", "a path that is not plain"},
                                           {"", "the root itself"},
                                           {"missing.js", "nothing there"}}) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(OpenFile::open_beneath(root, c.relative));
    }
}

TEST_F(OpenFileTest, ANamedFileFollowsLinksButTakesOnlyRegularFiles) {
    // Unlike open_beneath, open accepts the link; the size of 5 is that of the file it points to.
    ASSERT_TRUE(OpenFile::open(root / "link.js"));
    EXPECT_EQ(OpenFile::open(root / "link.js")->size(), 5u);
    // Nobody writes to this FIFO, so an open that waited would hang the test instead of failing
    // it.
    EXPECT_FALSE(OpenFile::open(root / "pipe"));
    EXPECT_FALSE(OpenFile::open(root / "dir"));
    EXPECT_FALSE(OpenFile::open(root / "missing.js"));
}

}  // namespace
}  // namespace korvane::http
