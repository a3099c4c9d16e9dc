#pragma once
// Serving the web client's files. Only regular files inside the client directory are ever
// served: "..", encoded dots and slashes, NUL bytes and links that lead outside all count
// as "no such file" and fall through to the fallback route. No directory listings.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "http/http_types.hpp"
#include "http/open_file.hpp"

namespace korvane::http {

std::string_view media_type_for(const std::filesystem::path& file);

// A file answer (200) with its media type; Content-Type "text/html; charset=utf-8" for HTML.
// The file is opened here and streamed when the answer is written; nullopt when `file` is
// not a regular file (any more).
std::optional<HttpResponse> file_response(const std::filesystem::path& file);
// The same for a file opened already; `name` gives its media type and caching.
HttpResponse file_response(const std::filesystem::path& name, OpenFile&& opened);

class StaticFiles {
public:
    explicit StaticFiles(std::filesystem::path root);
    // Serves from `held`, the root folder held open since it was checked, following no link
    // inside it: a folder put at the root's path later is never read. Without a held folder
    // (Windows), the same as above.
    StaticFiles(std::filesystem::path root, std::shared_ptr<const util::FolderDescriptor> held);

    // The answer for a request path (encoded, without query), or nullopt when it names no
    // file inside the root (a directory counts through its index.html).
    std::optional<HttpResponse> serve(std::string_view encoded_path) const;

    const std::filesystem::path& root() const { return root_; }

private:
    // The file a request path names, relative to the root with every link resolved.
    std::optional<std::filesystem::path> resolve(std::string_view encoded_path) const;

    std::optional<HttpResponse> serve_held(std::string_view encoded_path) const;

    std::filesystem::path root_;  // canonical
    std::shared_ptr<const util::FolderDescriptor> held_;
};

}  // namespace korvane::http
