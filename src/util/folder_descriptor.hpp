#pragma once
// A folder held open by its descriptor (POSIX). Files reached from it stay below the folder
// that was opened, even when its path is renamed or replaced afterwards. On Windows it is
// always empty and folders are reached by their path.

#include <utility>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace korvane::util {

class FolderDescriptor {
public:
    FolderDescriptor() = default;
    explicit FolderDescriptor(int descriptor) : fd_(descriptor) {}
    ~FolderDescriptor() { reset(); }
    FolderDescriptor(FolderDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderDescriptor& operator=(FolderDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    void reset() {
#if !defined(_WIN32)
        if (fd_ >= 0) ::close(fd_);
#endif
        fd_ = -1;
    }

    int fd_ = -1;
};

}  // namespace korvane::util
