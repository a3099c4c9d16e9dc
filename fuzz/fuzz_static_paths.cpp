// Static path resolution against arbitrary request paths, over a small client directory that
// holds the usual traps: links leading out (to a file and to a directory), a link that stays
// inside, a FIFO. Whatever the path, the file served is one of the client's own regular files,
// never the one outside, and nothing waits on the FIFO.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "http/static_files.hpp"
#include "require.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path top = fs::temp_directory_path() / ("korvane-fuzz-static-" + std::to_string(::getpid()));
    fs::path root = top / "client";
    std::vector<ino_t> servable;  // inodes of the client's own regular files

    Tree() {
        fs::remove_all(top);
        fs::create_directories(root / "assets");
        fs::create_directories(root / "sub");
        fs::create_directories(top / "outside");
        for (const char* name : {"index.html", "assets/app-1.js", "sub/index.html", "a b%.txt"}) {
            std::ofstream(root / name) << name;
            servable.push_back(inode(root / name));
        }
        std::ofstream(top / "outside" / "secret.txt") << "secret";
        std::ofstream(top / "client-secret.txt") << "secret";  // shares the root's name as a prefix
        fs::create_symlink(top / "outside" / "secret.txt", root / "leak.txt");
        fs::create_directory_symlink(top / "outside", root / "out");
        fs::create_symlink(root / "assets" / "app-1.js", root / "inner.js");
        ::mkfifo((root / "pipe").c_str(), 0600);
    }
    ~Tree() { fs::remove_all(top); }

    static ino_t inode(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    static const korvane::http::StaticFiles files(tree.root);
    const std::string path = "/" + std::string(reinterpret_cast<const char*>(data), size);
    const auto answer = files.serve(path);
    if (!answer) return 0;
    struct stat info {};
    const bool regular =
        answer->file && ::fstat(answer->file->file().native_handle(), &info) == 0 && S_ISREG(info.st_mode);
    bool own = false;
    for (const auto inode : tree.servable) own = own || (regular && inode == info.st_ino);
    korvane::fuzz::require(own, path + " served something other than one of the client's own files");
    return 0;
}
