/*
 * Tests the conversions between UTF-8 and UTF-16, in code units and in little-endian bytes, each
 * in a strict and a lossy form. Well-formed text must survive both directions unchanged whichever
 * form is used. Ill-formed text must be refused by the strict functions and come out of the lossy
 * ones with U+FFFD at exactly the expected places, so the tables also fix how many replacements
 * one broken sequence yields.
 */
#include "base/utf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vellmora;

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf, RoundTripsThroughUtf16le) {
  struct Case {
    const char* name;
    std::string utf8;
    std::vector<std::uint8_t> le;
  };
  // The supplementary case is U+1F600: less 0x10000 it leaves 0xF600, whose upper ten bits give
  // 0xD83D and lower ten 0xDE00, stored low byte first as 3D D8 00 DE.
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii", "127.0.0.1:7890", {'1', 0, '2', 0, '7', 0, '.', 0, '0', 0, '.', 0, '0', 0,
                                   '.', 0, '1', 0, ':', 0, '7', 0, '8', 0, '9', 0, '0', 0}},
      {"NUL inside", std::string("a\0b", 3), {'a', 0, 0, 0, 'b', 0}},
      {"Chinese", "维尔", {0xF4, 0x7E, 0x14, 0x5C}},
      {"two-byte", "\xC3\xA9", {0xE9, 0x00}},
      {"last BMP", "\xEF\xBF\xBF", {0xFF, 0xFF}},
      {"supplementary", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
      {"largest", "\xF4\x8F\xBF\xBF", {0xFF, 0xDB, 0xFF, 0xDF}},
  };
  for (const Case& c : cases) {
    const auto le = utf8_to_utf16le(c.utf8);
    ASSERT_TRUE(le) << c.name;
    EXPECT_EQ(*le, c.le) << c.name;
    const auto back = utf16le_to_utf8(c.le);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.utf8) << c.name;
    EXPECT_EQ(utf16le_to_utf8_lossy(c.le), c.utf8) << c.name;
    EXPECT_EQ(utf8_lossy(c.utf8), c.utf8) << c.name;
    // Two bytes make one code unit, so a supplementary character counts as two.
    EXPECT_EQ(utf16_length(c.utf8), c.le.size() / 2) << c.name;
  }
}

// Each maximal ill-formed subsequence becomes one U+FFFD in the lossy form
// and refuses the strict one.
TEST(Utf, IllFormedUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string lossy;
  };
  // The count of replacements depends on how far a sequence was still valid. E0 must be followed
  // by A0 to BF, so in E0 80 AF each byte is replaced by itself, while E7 BB is a correct start
  // cut short and gives a single one.
  const Case cases[] = {
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"overlong NUL", "\xC0\x80", kFffd + kFffd},
      {"overlong slash", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5", kFffd},
      {"truncated three-byte", "\xE7\xBB", kFffd},
      {"truncated then ASCII", "\xE7\xBBx", kFffd + "x"},
      {"truncated four-byte", "\xF0\x9F\x98", kFffd},
      {"FE FF", "\xFE\xFF", kFffd + kFffd},
      // After runs of ASCII, which are checked eight bytes at a time.
      {"after eight ASCII bytes", "01234567\x80", "01234567" + kFffd},
      {"across a word", "0123456\xE7\xBB", "0123456" + kFffd},
      {"after words of ASCII", "0123456789abcdef\xE7\xBBx01234567", "0123456789abcdef" + kFffd + "x01234567"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.input)) << c.name;
    EXPECT_FALSE(utf8_to_utf16(c.input)) << c.name;
    EXPECT_FALSE(utf8_to_utf16le(c.input)) << c.name;
    EXPECT_FALSE(utf16_length(c.input)) << c.name;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.name;
    // The expected UTF-16 comes from the strict conversion of the expected lossy UTF-8, which ties
    // both lossy functions to the same replacements.
    const auto units = utf8_to_utf16(c.lossy);
    ASSERT_TRUE(units) << c.name;
    EXPECT_EQ(utf8_to_utf16_lossy(c.input), *units) << c.name;
  }
}

TEST(Utf, IllFormedUtf16le) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::string lossy;
  };
  // In "two highs then low" only the first high is unpaired; the second must still join the low
  // that follows. A leftover odd byte counts as one broken unit.
  const Case cases[] = {
      {"lone high surrogate at end", {'a', 0, 0x3D, 0xD8}, "a" + kFffd},
      {"lone low surrogate", {0x00, 0xDE, 'b', 0}, kFffd + "b"},
      {"high then ASCII", {0x3D, 0xD8, 'c', 0}, kFffd + "c"},
      {"two highs then low", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, kFffd + "\xF0\x9F\x98\x80"},
      {"odd byte count", {'a', 0, 'b'}, "a" + kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(utf16le_to_utf8(c.input)) << c.name;
    EXPECT_EQ(utf16le_to_utf8_lossy(c.input), c.lossy) << c.name;
  }
  EXPECT_FALSE(utf16_from_le_bytes(std::vector<std::uint8_t>{1, 2, 3}));
  // One unit for "a", two for the surrogate pair and one for the Chinese character make four.
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80维"), 4u);
}

}  // namespace
