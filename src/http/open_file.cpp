/*
 * Opens regular files for streaming and records their size. On POSIX systems the path below a root
 * is walked directory by directory through open descriptors, and adopt() checks the descriptor
 * finally reached, so the check and the later reading concern the same file. On Windows the path
 * is examined first and then opened by name. Every failure gives nullopt, without a reason.
 */
#include "http/open_file.hpp"

#include <iterator>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane::http {

namespace fs = std::filesystem;

namespace {

// Besides "." and "..", this refuses the empty component that a trailing slash leaves: "js/" is
// walked as "js" and then "".
bool plain_name(const fs::path& component) { return !component.empty() && component != "." && component != ".."; }

}  // namespace

#if !defined(_WIN32)

namespace {

// Owns a descriptor until it is handed on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Swapping hands the old descriptor to `other`, whose destructor closes it, so nothing leaks
    // and nothing is closed twice.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

}  // namespace

// Takes ownership at once, so the descriptor is closed on every refusal; a negative one from a
// failed open is accepted and gives nullopt.
std::optional<OpenFile> OpenFile::adopt(int descriptor) {
    Descriptor fd(descriptor);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    OpenFile opened;
    opened.file_.native_handle(fd.release());
    // The size is the one at opening; it does not follow later changes to the file.
    opened.size_ = static_cast<std::uint64_t>(info.st_size);
    return opened;
}

std::optional<OpenFile> OpenFile::open(const fs::path& file) { return adopt(::open(file.c_str(), file_flags)); }

namespace {

// Opens `relative` below the open folder `root` (left open), one component at a time.
std::optional<OpenFile> open_below(int root, const fs::path& relative, std::optional<OpenFile> (*adopt)(int)) {
    if (root < 0 || relative.empty()) return std::nullopt;
    Descriptor dir(-1);
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        if (!plain_name(*it)) return std::nullopt;
        const bool last = std::next(it) == relative.end();
        const int flags = (last ? file_flags : O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC) | O_NOFOLLOW;
        // Each step starts from the directory opened before. For "js/app.js", "js" is opened from
        // `root` as a directory, then "app.js" from "js" as a file. O_NOFOLLOW makes the open fail
        // when the component is a link.
        Descriptor next(::openat(dir.get() < 0 ? root : dir.get(), it->c_str(), flags));
        if (next.get() < 0) return std::nullopt;
        // The previous directory is closed as `next` goes out of scope. In the first round that is
        // -1, so the caller's `root` stays open.
        dir = std::move(next);
    }
    return adopt(dir.release());
}

}  // namespace

std::optional<OpenFile> OpenFile::open_beneath(const fs::path& root, const fs::path& relative) {
    // If the folder cannot be opened the descriptor is negative, which open_below() turns into
    // nullopt.
    Descriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return open_below(dir.get(), relative, &OpenFile::adopt);
}

std::optional<OpenFile> OpenFile::open_beneath(const util::FolderDescriptor& root, const fs::path& relative) {
    return open_below(root.get(), relative, &OpenFile::adopt);
}

#else

// Windows has no FIFOs among ordinary files; links are refused by looking before opening.
std::optional<OpenFile> OpenFile::open(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    OpenFile opened;
    boost::beast::error_code failed;
    opened.file_.open(file.string().c_str(), boost::beast::file_mode::read, failed);
    if (failed) return std::nullopt;
    opened.size_ = opened.file_.size(failed);
    if (failed) return std::nullopt;
    return opened;
}

std::optional<OpenFile> OpenFile::open_beneath(const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    fs::path at = root;
    for (const auto& component : relative) {
        if (!plain_name(component)) return std::nullopt;
        at /= component;
        // An error while looking also counts as a refusal.
        if (fs::is_symlink(at, ec) || ec) return std::nullopt;
    }
    if (relative.empty()) return std::nullopt;
    return open(at);
}

std::optional<OpenFile> OpenFile::open_beneath(const util::FolderDescriptor&, const fs::path&) { return std::nullopt; }

#endif

}  // namespace korvane::http
