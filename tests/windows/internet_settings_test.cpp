// The Internet Settings layer against the registry itself: values travel
// raw in both directions, names compare as the registry compares them, and
// a missing key is reported, never made.

#include <gtest/gtest.h>

#include "platform/internet_settings_win32.hpp"
#include "support.hpp"

namespace vellmora::platform {
namespace {

using windows_test::TestKey;
using windows_test::utf16;

std::unique_ptr<SettingsKey> open_or_fail(InternetSettings& settings) {
  auto key = settings.open();
  EXPECT_TRUE(key) << (key ? "" : key.error().detail);
  return key ? std::move(*key) : nullptr;
}

TEST(RegistryInternetSettings, EveryTypeTravelsRawThroughTheRealKey) {
  struct Case {
    const char* name;
    RegistryValue value;
  } cases[] = {
      {"REG_NONE with data", {0, {1, 2, 3}}},
      {"REG_SZ with its NUL", {1, utf16("127.0.0.1:1")}},
      {"REG_SZ without a NUL", {1, utf16("abc", 0)}},
      {"REG_SZ with two NULs", {1, utf16("a", 2)}},
      {"REG_SZ empty", {1, {}}},
      {"REG_SZ odd byte count", {1, {0x61, 0x00, 0x62}}},
      {"REG_EXPAND_SZ", {2, utf16("%USERPROFILE%")}},
      {"REG_BINARY", {3, {0x00, 0xFF, 0x10}}},
      {"REG_DWORD", {4, {1, 0, 0, 0}}},
      {"REG_DWORD of 3 bytes", {4, {1, 0, 0}}},
      {"REG_DWORD_BIG_ENDIAN", {5, {0, 0, 0, 1}}},
      {"REG_LINK", {6, utf16("\\Registry\\Machine", 0)}},
      {"REG_MULTI_SZ", {7, utf16(std::string_view("a\0b", 3), 2)}},
      {"REG_RESOURCE_LIST", {8, {9, 8, 7}}},
      {"REG_FULL_RESOURCE_DESCRIPTOR", {9, {1}}},
      {"REG_RESOURCE_REQUIREMENTS_LIST", {10, {}}},
      {"REG_QWORD", {11, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"type 12", {12, {42}}},
      {"type 0x7FFFFFFF", {0x7FFFFFFF, {42, 43}}},
  };
  RegistryInternetSettings settings;  // HKCU\...\Internet Settings itself
  auto key = open_or_fail(settings);
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    const std::string name = std::string("VellmoraTest ") + c.name;
    ASSERT_TRUE(key->set(name, c.value)) << c.name;
    auto read = key->query(name);
    ASSERT_TRUE(read) << c.name;
    ASSERT_TRUE(read->has_value()) << c.name;
    EXPECT_EQ((*read)->type, c.value.type) << c.name;
    EXPECT_EQ((*read)->bytes, c.value.bytes) << c.name;
    auto removed = key->remove(name);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(*removed, DeleteOutcome::deleted) << c.name;
  }
}

TEST(RegistryInternetSettings, AbsentIsNotEmptyAndNamesIgnoreCase) {
  TestKey test("settings-names");
  RegistryInternetSettings settings(test.subkey());
  auto key = open_or_fail(settings);
  ASSERT_TRUE(key);

  auto absent = key->query("ProxyServer");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto not_there = key->remove("ProxyServer");
  ASSERT_TRUE(not_there);
  EXPECT_EQ(*not_there, DeleteOutcome::not_found);

  ASSERT_TRUE(key->set("ProxyServer", RegistryValue{kRegSz, {}}));
  auto empty = key->query("PROXYSERVER");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, (RegistryValue{kRegSz, {}}));

  // A write under another spelling replaces the same value.
  ASSERT_TRUE(key->set("proxyserver", RegistryValue{kRegDword, {7, 0, 0, 0}}));
  auto replaced = key->query("ProxyServer");
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_EQ(**replaced, (RegistryValue{kRegDword, {7, 0, 0, 0}}));
  auto removed = key->remove("pRoXySeRvEr");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, DeleteOutcome::deleted);
  auto gone = key->query("ProxyServer");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST(RegistryInternetSettings, LargeValuesAreReadWhole) {
  TestKey test("settings-large");
  RegistryInternetSettings settings(test.subkey());
  auto key = open_or_fail(settings);
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(key->set("ProxyOverride", RegistryValue{kRegBinary, bytes}));
  auto read = key->query("ProxyOverride");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->bytes, bytes);
}

TEST(RegistryInternetSettings, MissingKeyFailsAndIsNotCreated) {
  TestKey parent("settings-missing");
  const std::string missing = parent.subkey() + "\\Internet Settings";
  RegistryInternetSettings settings(missing);
  auto key = settings.open();
  EXPECT_FALSE(key);
  HKEY probe = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, platform::win32::widen(missing)->c_str(), 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vellmora::platform
