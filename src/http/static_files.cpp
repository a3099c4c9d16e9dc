#include "http/static_files.hpp"

#include <array>
#include <utility>

#include <boost/url/parse_path.hpp>

namespace korvane::http {

namespace fs = std::filesystem;

std::string_view media_type_for(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
    }};
    const auto ext = to_lower(file.extension().string());
    for (const auto& [suffix, type] : types)
        if (ext == suffix) return type;
    return "application/octet-stream";
}

HttpResponse file_response(const fs::path& file, OpenFile&& opened) {
    HttpResponse response;
    response.file = std::make_shared<OpenFile>(std::move(opened));
    response.headers.set("Content-Type", std::string(media_type_for(file)));
    response.headers.set("X-Content-Type-Options", "nosniff");
    // Vite names built assets by their content hash, so they never change under one name;
    // everything else (index.html above all) must be checked again on every load.
    const bool hashed_asset = file.parent_path().filename() == "assets";
    response.headers.set("Cache-Control", hashed_asset ? "public, max-age=31536000, immutable" : "no-cache");
    return response;
}

std::optional<HttpResponse> file_response(const fs::path& file) {
    auto opened = OpenFile::open(file);
    if (!opened) return std::nullopt;
    return file_response(file, std::move(*opened));
}

StaticFiles::StaticFiles(fs::path root) : root_(fs::weakly_canonical(fs::absolute(root))) {}

StaticFiles::StaticFiles(fs::path root, std::shared_ptr<const util::FolderDescriptor> held)
    : StaticFiles(std::move(root)) {
    if (held && held->valid()) held_ = std::move(held);
}

namespace {

bool inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c)
        if (c == candidate.end() || *r != *c) return false;
    return true;
}

}  // namespace

namespace {

// The request path as plain names below the root; nothing for a path that tries to climb
// out or hides a separator in a name.
std::optional<fs::path> relative_path(std::string_view encoded_path) {
    auto segments = boost::urls::parse_path(encoded_path);
    if (!segments) return std::nullopt;
    fs::path relative;
    for (auto segment : *segments) {
        const std::string name = segment.decode();
        if (name.empty()) continue;  // "//" and the closing "/" of a directory
        if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos)
            return std::nullopt;
        relative /= name;
    }
    return relative;
}

}  // namespace

std::optional<fs::path> StaticFiles::resolve(std::string_view encoded_path) const {
    auto found = relative_path(encoded_path);
    if (!found) return std::nullopt;
    const fs::path& relative = *found;
    std::error_code ec;
    auto candidate = fs::canonical(root_ / relative, ec);
    if (ec || !inside(root_, candidate)) return std::nullopt;
    if (fs::is_directory(candidate, ec)) {
        candidate = fs::canonical(candidate / "index.html", ec);
        if (ec || !inside(root_, candidate)) return std::nullopt;
    }
    return candidate.lexically_relative(root_);
}

std::optional<HttpResponse> StaticFiles::serve_held(std::string_view encoded_path) const {
    auto relative = relative_path(encoded_path);
    if (!relative) return std::nullopt;
    // A folder answers with its index.html; anything but a regular file is no file.
    if (!relative->empty())
        if (auto opened = OpenFile::open_beneath(*held_, *relative))
            return file_response(*relative, std::move(*opened));
    const fs::path index = *relative / "index.html";
    auto opened = OpenFile::open_beneath(*held_, index);
    if (!opened) return std::nullopt;
    return file_response(index, std::move(*opened));
}

std::optional<HttpResponse> StaticFiles::serve(std::string_view encoded_path) const {
    if (held_) return serve_held(encoded_path);
    auto file = resolve(encoded_path);
    if (!file) return std::nullopt;
    // Opened from the root down without following links: whatever was swapped in since the
    // look-up above (a link leading out, a FIFO) is refused rather than served or waited on.
    auto opened = OpenFile::open_beneath(root_, *file);
    if (!opened) return std::nullopt;
    return file_response(*file, std::move(*opened));
}

}  // namespace korvane::http
