// The client archive carried by the packaged build: what it accepts, what it refuses, and
// unpacking it into a per-user folder that is reused only while it holds the same files.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launch/client_archive.hpp"
#include "launch/client_unpack.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One ustar member as tar writes it: header with checksum, then the content padded to 512.
std::string tar_member(const std::string& name, const std::string& content, char type = '0') {
    // Each replace below puts in as many bytes as it takes out, so the header stays 512 bytes long
    // and the later offsets stay right.
    std::string header(512, '\0');
    // A name over 100 bytes is cut to the width of its field.
    header.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    header.replace(100, 7, "0000644");
    // The size is eleven octal digits, so 1500 bytes is written as 00000002734.
    header.replace(124, 11, fmt::format("{:011o}", content.size()));
    header.replace(136, 11, "00000000000");
    header[156] = type;
    // The length is given because the text holds a zero byte. Built from the bare literal the
    // string would stop at five characters, and every later field would shift by one.
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum counts its own field as eight spaces, so these must be in place before the
    // bytes are summed.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    // The bytes are taken as unsigned, or those above 0x7F would lower the sum where char is
    // signed.
    for (unsigned char c : header) sum += c;
    // Six octal digits and a zero byte overwrite seven of the eight spaces; the last space stays.
    header.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    std::string padded = content;
    // Rounds up to whole blocks: 1500 bytes become 1536, 600 become 1024, and empty content adds
    // no block at all.
    padded.resize((content.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

// Two blocks of zeros, which is how tar marks the end.
std::string end_of_archive() { return std::string(1024, '\0'); }

std::string client_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string archive;
    for (const auto& [name, content] : files) archive += tar_member(name, content);
    return archive + end_of_archive();
}

// Four members give three files: the folder yields no entry, while the empty file does. The
// 1500-byte member spans three blocks, so the header behind it is found only if the padding is
// skipped as well.
TEST(ClientArchive, ReadsFilesAndSkipsFolders) {
    const std::string big(1500, 'x');
    const auto archive = tar_member("assets/", "", '5') + tar_member("index.html", "<html>") +
                         tar_member("assets/app.js", big) + tar_member("empty.txt", "") + end_of_archive();
    const auto files = read_client_archive(archive);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "index.html");
    EXPECT_EQ(files[0].content, "<html>");
    EXPECT_EQ(files[1].path, "assets/app.js");
    EXPECT_EQ(files[1].content, big);
    EXPECT_EQ(files[2].path, "empty.txt");
    EXPECT_EQ(files[2].content, "");
}

TEST(ClientArchive, RefusesWhatCouldEscapeOrIsNotAPlainFile) {
    const std::string good = tar_member("index.html", "x");
    std::string bad_checksum = good;
    // The name becomes "jndex.html" while the stored sum stays as it was, so the two differ by
    // one.
    bad_checksum[0] = 'j';
    std::string too_long = tar_member("big.js", std::string(600, 'y'));
    too_long.resize(512 + 512);  // the member claims 600 bytes; the archive ends after 512

    struct Case {
        const char* name;
        std::string archive;
    };
    // The rows up to the extended header carry a correct checksum and an end marker, so only the
    // name or the member type can be the cause of the refusal.
    const std::vector<Case> cases = {
        {"parent folder", tar_member("../evil", "x") + end_of_archive()},
        {"parent inside", tar_member("assets/../../evil", "x") + end_of_archive()},
        {"absolute", tar_member("/etc/evil", "x") + end_of_archive()},
        {"dot part", tar_member("./index.html", "x") + end_of_archive()},
        {"backslash", tar_member("assets\\..\\evil", "x") + end_of_archive()},
        {"drive or stream", tar_member("c:evil", "x") + end_of_archive()},
        {"trailing dot", tar_member("evil.", "x") + end_of_archive()},
        {"control character", tar_member("ev\nil", "x") + end_of_archive()},
        {"symbolic link", tar_member("link", "", '2') + end_of_archive()},
        {"hard link", tar_member("link", "", '1') + end_of_archive()},
        {"device", tar_member("dev", "", '3') + end_of_archive()},
        {"extended header", tar_member("pax", "30 path=../../evil\n", 'x') + end_of_archive()},
        {"bad checksum", bad_checksum + end_of_archive()},
        {"not ustar", std::string(100, 'a') + std::string(412, '\0') + end_of_archive()},
        {"size past the end", too_long},
        {"no end marker", good},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(read_client_archive(c.archive), std::runtime_error);
    }
}

TEST(ClientArchive, SafeNames) {
    // Spaces and brackets are fine inside a name; the refused list below has a space only at the
    // end of a part, as in "dir /x".
    for (const char* name : {"index.html", "assets/index-CnwFKpg5.js", "a/b/c d (1).txt", "favicon.ico"})
        EXPECT_TRUE(is_safe_client_path(name)) << name;
    for (const char* name :
         {"", "/", "a//b", "a/", "..", "a/./b", "a<b", "a|b", "a?b", "a*b", "a\"b", "dir /x", "\x7f"})
        EXPECT_FALSE(is_safe_client_path(name)) << name;
}

// A folder of its own for each instance, removed with all it holds when the instance goes. The
// process id keeps parallel test runs apart, and the counter keeps instances within one run apart.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / fmt::format("korvane-unpack-{}-{}", ::getpid(), n++)) {
        fs::create_directories(path);
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing it, which a
        // destructor must not let out.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static inline int n = 0;
    fs::path path;
};

// Creates missing parent folders and replaces what the file held. The stream is a temporary, so it
// is closed and flushed before the function returns.
void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// rather than throws.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ClientArchive, ReadsTheArchiveAppendedToAnExecutable) {
    TempDir dir;
    const auto archive = client_archive({{"index.html", "<html>"}});
    const std::string program = std::string(4000, '\x7f');
    write_file(dir.path / "plain", program);
    // The layout is program, archive, the archive's length in sixteen digits, then the marker. A
    // file without the marker has no client and is no error; once the marker is there, a bad
    // length is one.
    write_file(dir.path / "packaged", program + archive + fmt::format("{:016}", archive.size()) + "KORVANE-CLIENT-1");
    // The length claims 99999 bytes while only 4000 stand in front of it.
    write_file(dir.path / "damaged", program + fmt::format("{:016}", 99999) + "KORVANE-CLIENT-1");
    write_file(dir.path / "not-digits", program + "00000000000001x0" + "KORVANE-CLIENT-1");

    EXPECT_EQ(read_appended_client(dir.path / "plain"), std::nullopt);
    EXPECT_EQ(read_appended_client(dir.path / "packaged"), archive);
    EXPECT_THROW(read_appended_client(dir.path / "damaged"), std::runtime_error);
    EXPECT_THROW(read_appended_client(dir.path / "not-digits"), std::runtime_error);
}

// Uses lstat, so a link is described itself and not what it points to. The mask leaves the nine
// permission bits.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Content looks the same whether a file was kept or written again, so the reuse check compares
// inode numbers instead.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Each test gets a fresh home. It must be declared before cache, whose path is built from it. The
// cache folder is not created here, so unpacking has to make it.
class ClientUnpack : public ::testing::Test {
protected:
    TempDir home;
    const fs::path cache = home.path / "cache" / "korvane";
    const std::string archive = client_archive({{"index.html", "<html>"}, {"assets/app.js", "run()"}});
};

TEST_F(ClientUnpack, UnpacksIntoAPrivateFolderAndReusesIt) {
    const fs::path dir = unpack_client(archive, cache);
    EXPECT_EQ(dir.parent_path(), cache);
    EXPECT_TRUE(dir.filename().string().starts_with("client-"));
    EXPECT_EQ(read_file(dir / "frontend/dist/index.html"), "<html>");
    EXPECT_EQ(read_file(dir / "frontend/dist/assets/app.js"), "run()");
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);

    const auto inode = inode_of(dir / "frontend/dist/index.html");
    EXPECT_EQ(unpack_client(archive, cache), dir);
    EXPECT_EQ(inode_of(dir / "frontend/dist/index.html"), inode) << "unpacked again instead of reused";
    // Exactly one entry may be left after two calls: the finished folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1) << "left a partial folder";

    // Another archive gets a folder of its own beside the first, so the path returned depends on
    // the content.
    const fs::path other = unpack_client(client_archive({{"index.html", "<new>"}}), cache);
    EXPECT_NE(other, dir);
    EXPECT_EQ(read_file(other / "frontend/dist/index.html"), "<new>");
}

// The cases share one folder and run in turn: each spoils what the case before had restored, so a
// repair that fell short would show up in the following rows too.
TEST_F(ClientUnpack, ReplacesAFolderThatNoLongerHoldsExactlyTheClient) {
    const fs::path dir = unpack_client(archive, cache);
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"changed file", [&] { write_file(dir / "frontend/dist/index.html", "<evil>"); }},
        {"longer file", [&] { write_file(dir / "frontend/dist/index.html", "<html>!"); }},
        {"missing file", [&] { fs::remove(dir / "frontend/dist/assets/app.js"); }},
        {"extra file", [&] { write_file(dir / "frontend/dist/extra.html", "x"); }},
        {"file made a link",
         [&] {
             // The link leads to a file with the very text expected, so comparing content alone
             // would not notice the change.
             write_file(home.path / "elsewhere.html", "<html>");
             fs::remove(dir / "frontend/dist/index.html");
             fs::create_symlink(home.path / "elsewhere.html", dir / "frontend/dist/index.html");
         }},
        {"opened to others", [&] { fs::permissions(dir, fs::perms::all); }},
        {"inner folder opened to others", [&] { fs::permissions(dir / "frontend/dist/assets", fs::perms::all); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        // The path stays the same after a repair, since the archive is the same.
        EXPECT_EQ(unpack_client(archive, cache), dir);
        EXPECT_EQ(read_file(dir / "frontend/dist/index.html"), "<html>");
        EXPECT_EQ(read_file(dir / "frontend/dist/assets/app.js"), "run()");
        EXPECT_FALSE(fs::exists(dir / "frontend/dist/extra.html"));
        EXPECT_FALSE(fs::is_symlink(dir / "frontend/dist/index.html"));
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir / "frontend/dist/assets"), 0700u);
    }
}

TEST_F(ClientUnpack, NeverFollowsALinkPutInPlaceOfTheFolder) {
    const fs::path dir = unpack_client(archive, cache);
    const fs::path decoy = home.path / "decoy";
    fs::rename(dir, decoy);  // the same files, reached through a link
    fs::create_directory_symlink(decoy, dir);
    EXPECT_EQ(unpack_client(archive, cache), dir);
    EXPECT_FALSE(fs::is_symlink(dir));
    EXPECT_TRUE(fs::is_directory(decoy)) << "the link's target was touched";
}

TEST_F(ClientUnpack, RefusesACacheFolderOthersCanChange) {
    fs::create_directories(cache);
    // This is mode 0775: others may only read, but the group may write, and that is enough for a
    // refusal.
    fs::permissions(cache,
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THROW(unpack_client(archive, cache), std::runtime_error);
    // This removes only an empty folder and throws otherwise, so it also shows that the refused
    // call left nothing inside.
    fs::remove(cache);
    fs::create_directory_symlink(home.path, cache);
    EXPECT_THROW(unpack_client(archive, cache), std::runtime_error);
}

// The first member is harmless and the second is not. No cache folder may exist afterwards, so the
// whole archive has to be checked before anything is written.
TEST_F(ClientUnpack, UnsafeArchiveWritesNothing) {
    const auto evil = tar_member("index.html", "x") + tar_member("../../escaped", "x") + end_of_archive();
    EXPECT_THROW(unpack_client(evil, cache), std::runtime_error);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(home.path / "escaped"));
}

}  // namespace
}  // namespace korvane
