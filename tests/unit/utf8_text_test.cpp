// Cutting texts to a size in bytes without splitting a character or keeping malformed bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8_text.hpp"

namespace korvane::util {
namespace {

// Each row of one table gives a text, a byte limit and the exact prefix expected from utf8_prefix.
// The prefix ends at the limit, before a character that would straddle it, or before the first
// malformed sequence, even if valid text follows.
TEST(Utf8Prefix, CutsOnlyOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        // Counts bytes, not characters: "a" plus the 3-byte euro needs 4, so a limit of 3 keeps
        // only "a".
        std::size_t max;
        std::string kept;
    };
    const std::string e = "\xC3\xA9";             // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, 4 bytes
    // Malformed rows use a limit of 10, longer than their texts, so only the bad bytes can shorten
    // the result. Literals are split after escapes such as \x80 because a following "cd" would be
    // read as more hex digits.
    const std::vector<Case> cases = {
        {"ascii fits", "abc", 3, "abc"},
        {"ascii cut", "abcdef", 4, "abcd"},
        {"empty", "", 5, ""},
        {"no room", "abc", 0, ""},
        {"2-byte whole", "a" + e, 3, "a" + e},
        {"2-byte split", "a" + e + e, 4, "a" + e},
        {"3-byte split after 1", "a" + euro, 2, "a"},
        {"3-byte split after 2", "a" + euro, 3, "a"},
        {"3-byte whole", "a" + euro + "b", 4, "a" + euro},
        {"4-byte split after 3", "ab" + clef, 5, "ab"},
        {"4-byte whole", "ab" + clef, 6, "ab" + clef},
        {"a hundred é at 160",
         "a" +
             [&] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += e;
                 return s;
             }(),
         160,
         "a" +
             [&] {
                 std::string s;
                 // After "a", 159 bytes remain; 79 pairs fill 158, and an 80th would end at byte
                 // 161.
                 for (int i = 0; i < 79; ++i) s += e;
                 return s;
             }()},
        {"stray continuation byte",
         "ab\x80"
         "cd",
         10, "ab"},
        {"lead byte at the end", "ab\xC3", 10, "ab"},
        {"lead byte before ascii",
         "ab\xC3"
         "cd",
         10, "ab"},
        {"overlong slash", "a\xC0\xAF", 10, "a"},
        {"overlong 3-byte", "a\xE0\x80\xAF", 10, "a"},
        {"surrogate", "a\xED\xA0\x80", 10, "a"},
        {"beyond U+10FFFF", "a\xF4\x90\x80\x80", 10, "a"},
        {"never a lead byte",
         "a\xFF"
         "b",
         10, "a"},
        {"last code point", "a\xF4\x8F\xBF\xBF", 10, "a\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as EXPECT_EQ lets the loop continue.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(utf8_prefix(c.text, c.max)), c.kept);
    }
}

}  // namespace
}  // namespace korvane::util
