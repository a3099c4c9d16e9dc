/*
 * Measures one UTF-8 character at a time from its lead byte, and cuts a text by adding up such
 * lengths until a character is malformed or passes the byte limit.
 */
#include "util/utf8_text.hpp"

namespace korvane::util {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The ranges of the second byte rule out overlong forms, surrogates and code points past U+10FFFF.
std::size_t utf8_character_length(std::string_view rest) {
    if (rest.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, since byte(1) must not be read past the end. For E0 80 80 the
    // second byte lies below 0xA0 and the answer is 0.
    if (rest.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(byte(i))) return 0;
    return length;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    std::size_t kept = 0;
    while (kept < text.size()) {
        const std::size_t length = utf8_character_length(text.substr(kept));
        // With max_bytes 2, "a" and a two-byte character would need 3 bytes, so "a" alone is kept.
        if (length == 0 || kept + length > max_bytes) break;
        kept += length;
    }
    return text.substr(0, kept);
}

}  // namespace korvane::util
