#pragma once
// A regular file opened for streaming to a client. Opening never blocks and never takes
// anything but a regular file: a file swapped for a FIFO, a device or a directory after it
// was looked up is refused instead of stalling the one event-loop thread on its open.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/beast/core/file.hpp>

#include "util/folder_descriptor.hpp"

namespace korvane::http {

class OpenFile {
public:
    // `file` itself, following links (a fixed name the user set up, such as the start page).
    static std::optional<OpenFile> open(const std::filesystem::path& file);

    // `relative` below the directory `root`, one component at a time, following no link on
    // the way: a component replaced by a link since the path was resolved is refused, so the
    // file opened is the one resolved inside `root` or none.
    static std::optional<OpenFile> open_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& relative);

    // `relative` below the folder held open as `root`, the same way: what the folder's path
    // names by now does not matter. Never a file on Windows, where no folder is held.
    static std::optional<OpenFile> open_beneath(const util::FolderDescriptor& root,
                                                const std::filesystem::path& relative);

    std::uint64_t size() const { return size_; }
    boost::beast::file& file() { return file_; }

private:
    OpenFile() = default;
    // Keeps `descriptor` when it is a regular file; closes it otherwise.
    static std::optional<OpenFile> adopt(int descriptor);

    boost::beast::file file_;
    std::uint64_t size_ = 0;
};

}  // namespace korvane::http
