/*
 * Tests reading, writing and generating UUIDs. Several spellings of one sample value must all
 * parse to the same sixteen bytes, and near misses of those spellings must be refused, so the
 * parser can't be loosened unnoticed. Formatting is checked on the same sample, and random UUIDs
 * are fed back through the parser and formatter to show that the three agree.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace {

using vellmora::parse_uuid;

// The sample UUID as bytes, in the order its digits are written; the accepted spellings are
// compared with it.
constexpr std::uint8_t kBytes[16] = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                     0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(ParseUuid, AcceptedForms) {
  const char* accepted[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10b1-426F-9247-BB680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "Urn:Uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : accepted) {
    const auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid) << text;
    EXPECT_TRUE(std::equal(std::begin(kBytes), std::end(kBytes), uuid->bytes.begin())) << text;
  }
}

TEST(ParseUuid, RefusedForms) {
  const char* refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c8\n",     // trailing line break
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",      // leading space
      "67e55044-10b1-426f-9247-bb680e5fe0c",        // one digit short
      "67e5504410b1426f9247bb680e5fe0c",            // 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",          // 33 digits
      "67e5504-410b1-426f-9247-bb680e5fe0c8",       // hyphen moved
      "67e55044-10b1-426f-9247+bb680e5fe0c8",       // wrong separator
      "67e55044-10b1-426f-9247-bb680e5fe0cg",       // not hex
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",      // brace missing
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",     // wrong brackets
      "{67e5504410b1426f9247bb680e5fe0c8}",         // braces around the simple form
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // urn with the simple form
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5f}",
      "urn-uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  // The quotes around the text make a leading space or trailing line break visible in a failure
  // message.
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text)) << '"' << text << '"';
  // Embedded NULs: in place of a digit, and trailing.
  EXPECT_FALSE(parse_uuid(std::string("67e55044-10b1-426f-9247-bb680e5fe0c\0", 36)));
  // The explicit length of 37 keeps the final NUL in the string; built from the bare literal it
  // would end before the NUL and be an accepted form.
  EXPECT_FALSE(parse_uuid(std::string("67e55044-10b1-426f-9247-bb680e5fe0c8\0", 37)));
}

TEST(FormatUuid, LowerCaseForms) {
  // Braces and upper case in the input show that the output follows the formatter and not the
  // spelling that was parsed.
  const auto uuid = parse_uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(vellmora::format_uuid_hyphenated(*uuid), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(vellmora::format_uuid_simple(*uuid), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(RandomUuid, VersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = vellmora::new_uuid_v4_string();
    ASSERT_EQ(text.size(), 36u) << text;
    // Groups of 8 and 4 digits, each with its hyphen, put the third group at index 14; five
    // characters on, at 19, the fourth begins.
    EXPECT_EQ(text[14], '4') << text;                                          // version
    // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // variant
    for (char c : text) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << text;
    const auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(vellmora::format_uuid_hyphenated(*parsed), text);
    seen.insert(text);
  }
  // A set drops duplicates, so any repeated UUID would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
