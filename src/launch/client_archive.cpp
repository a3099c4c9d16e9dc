/*
 * Finds an archive at the tail of an executable and turns tar bytes into a checked list of files.
 * read_appended_client works backwards from the end of the file: trailer, decimal size, then the
 * archive. read_client_archive walks such bytes in 512-byte blocks, a header followed by its
 * padded data, until a block of zeros. Its results are views, so the archive must outlive them.
 */
#include "launch/client_archive.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace korvane {

namespace {

constexpr std::size_t BLOCK = 512;

// Fields of a ustar header: offset and length.
struct Field {
    std::size_t offset;
    std::size_t length;
};
constexpr Field NAME{0, 100};
constexpr Field SIZE{124, 12};
constexpr Field CHECKSUM{148, 8};
constexpr Field TYPE{156, 1};
constexpr Field MAGIC{257, 6};
constexpr Field PREFIX{345, 155};

std::string_view field(std::string_view header, Field f) {
    auto text = header.substr(f.offset, f.length);
    // A value that fills its field has no NUL; find() then gives npos and min() keeps the whole
    // field.
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

// An octal number, blanks and NULs around it allowed; nothing else.
std::size_t octal(std::string_view header, Field f, const char* what) {
    auto text = header.substr(f.offset, f.length);
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) {
        // Stops a long number early. The bound is loose, so a value above the archive limit can
        // still be returned; the caller compares a size with the bytes left.
        if (value > (MAX_CLIENT_ARCHIVE_BYTES << 3))
            throw std::runtime_error(fmt::format("client archive: {} too large", what));
        value = value * 8 + static_cast<std::size_t>(text[i] - '0');
    }
    // A digit 8 or 9 ends the loop above and is refused here, so "0189" throws instead of reading
    // as 1.
    for (; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\0')
            throw std::runtime_error(fmt::format("client archive: bad {} field", what));
    if (digits == 0) throw std::runtime_error(fmt::format("client archive: empty {} field", what));
    return value;
}

bool checksum_matches(std::string_view header) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // The checksum's own eight bytes count as blanks, adding 8 * 32 = 256. The others are
        // summed unsigned, since a signed char above 0x7f would subtract.
        const bool in_field = i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.length;
        sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
    }
    return octal(header, CHECKSUM, "checksum") == sum;
}

bool all_zero(std::string_view block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

bool is_safe_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops closing dots and blanks, so "a." and "a" would end up as one file.
    if (part.back() == '.' || part.back() == ' ') return false;
    constexpr std::string_view forbidden = "\\:*?\"<>|";
    return std::all_of(part.begin(), part.end(),
                       [&](char c) { return c >= 0x20 && c < 0x7f && forbidden.find(c) == std::string_view::npos; });
}

}  // namespace

bool is_safe_client_path(std::string_view path) {
    if (path.empty() || path.size() > 255) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // Empty parts fail, which rules out "/a", "a//b" and "a/". Without a further slash the
        // count is npos and takes the rest.
        if (!is_safe_part(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::vector<ClientFile> read_client_archive(std::string_view archive) {
    if (archive.size() > MAX_CLIENT_ARCHIVE_BYTES) throw std::runtime_error("client archive: too large");
    std::vector<ClientFile> files;
    std::size_t pos = 0;
    for (;;) {
        // `pos` never passes the archive's end, thanks to the check closing each round, so this
        // subtraction cannot wrap.
        if (archive.size() - pos < BLOCK) throw std::runtime_error("client archive: ends without its end marker");
        const auto header = archive.substr(pos, BLOCK);
        pos += BLOCK;
        if (all_zero(header)) return files;
        if (!field(header, MAGIC).starts_with("ustar")) throw std::runtime_error("client archive: not a ustar archive");
        if (!checksum_matches(header)) throw std::runtime_error("client archive: header checksum mismatch");

        // A long path is split over two fields: prefix "a/b" and name "c.js" give "a/b/c.js".
        std::string path(field(header, PREFIX));
        if (!path.empty()) path += '/';
        path += field(header, NAME);
        const char type = header[TYPE.offset];
        const std::size_t size = octal(header, SIZE, "size");
        if (size > archive.size() - pos)
            throw std::runtime_error(fmt::format("client archive: {} runs past the end", path));

        if (type == '5') {
            // Tar writes a folder as "assets/"; the closing slash would count as an empty part.
            if (!path.empty() && path.back() == '/') path.pop_back();
            if (!is_safe_client_path(path))
                throw std::runtime_error(fmt::format("client archive: unsafe name '{}'", path));
        } else if (type == '0' || type == '\0') {
            if (!is_safe_client_path(path))
                throw std::runtime_error(fmt::format("client archive: unsafe name '{}'", path));
            if (files.size() == MAX_CLIENT_FILES) throw std::runtime_error("client archive: too many files");
            files.push_back({std::move(path), archive.substr(pos, size)});
        } else {
            throw std::runtime_error(fmt::format("client archive: '{}' is neither a file nor a folder", path));
        }
        // Data is padded to whole blocks: 700 bytes take (700 + 511) / 512 = 2 blocks, so 1024 are
        // skipped.
        pos += (size + BLOCK - 1) / BLOCK * BLOCK;
        if (pos > archive.size()) throw std::runtime_error("client archive: ends inside a file");
    }
}

std::optional<std::string> read_appended_client(const std::filesystem::path& executable) {
    std::ifstream in(executable, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}", executable.string()));
    // The file was opened at its end, so the position is its size.
    const auto file_size = static_cast<std::size_t>(in.tellg());
    if (file_size < CLIENT_TRAILER_SIZE) return std::nullopt;
    std::string trailer(CLIENT_TRAILER_SIZE, '\0');
    in.seekg(static_cast<std::streamoff>(file_size - CLIENT_TRAILER_SIZE));
    in.read(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    if (!in || !std::string_view(trailer).ends_with(CLIENT_TRAILER_MAGIC)) return std::nullopt;

    std::size_t size = 0;
    for (char c : std::string_view(trailer).substr(0, 16)) {
        if (c < '0' || c > '9') throw std::runtime_error("packaged client: damaged trailer");
        size = size * 10 + static_cast<std::size_t>(c - '0');
        if (size > MAX_CLIENT_ARCHIVE_BYTES) throw std::runtime_error("packaged client: damaged trailer");
    }
    if (size > file_size - CLIENT_TRAILER_SIZE) throw std::runtime_error("packaged client: damaged trailer");
    std::string archive(size, '\0');
    // With a file of 5000 bytes and an archive of 2048, reading starts at 5000 - 32 - 2048 = 2920.
    in.seekg(static_cast<std::streamoff>(file_size - CLIENT_TRAILER_SIZE - size));
    in.read(archive.data(), static_cast<std::streamsize>(size));
    if (!in) throw std::runtime_error(fmt::format("cannot read the packaged client from {}", executable.string()));
    return archive;
}

}  // namespace korvane
