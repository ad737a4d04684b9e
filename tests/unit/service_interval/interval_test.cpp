// "subscription.json": what is read at setup, what may be saved, and what a
// saved interval does to the node view.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "service/subscription_settings.hpp"

namespace vellmora::service {
namespace {

namespace fs = std::filesystem;

// A rejected settings file must produce exactly this text, and the store test plants it in both
// nodes.error and interval_warning to see when a save clears each of them.
constexpr std::string_view kWarning = "订阅更新设置无法读取，已恢复每小时更新，请重新保存设置";

// Owns one directory for as long as it lives and removes it with everything inside. Keep it
// uncopied: a copy would share the path, and the first destructor to run would delete the
// directory under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vellmora-interval-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / "subscription.json"; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The engine state's shape as the interval command sees it.
struct FakeEngineState {
  fs::path data_dir;
  std::optional<std::string> interval_warning;
  // The tests fill this struct by position, as {error, interval, revision} inside {data_dir,
  // interval_warning, nodes}, so reordering fields changes what every initializer means.
  struct {
    std::optional<std::string> error;
    std::uint64_t subscription_interval_seconds = 3600;
    std::uint64_t revision = 0;
  } nodes;
};

// The interval alone cannot tell a missing file from a rejected one, since both give 3600. The
// warned column separates them: absence is silent, while content that breaks a rule falls back to
// 3600 with the warning.
TEST(LoadSubscriptionSettings, FileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::uint64_t interval;
    bool warned;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 3600, false},
      {"each allowed value", R"({"interval_seconds":86400})", 86400, false},
      {"white space around", " \n{ \"interval_seconds\" : 1800 }\n", 1800, false},
      {"padded past 4,096 bytes",
       "{\"interval_seconds\":1800" + std::string(8192, ' ') + "}", 1800, false},
      {"value not allowed", R"({"interval_seconds":7200})", 3600, true},
      {"extra key", R"({"interval_seconds":3600,"x":1})", 3600, true},
      {"repeated key", R"({"interval_seconds":1800,"interval_seconds":1800})", 3600, true},
      {"fraction", R"({"interval_seconds":3600.5})", 3600, true},
      {"negative", R"({"interval_seconds":-1800})", 3600, true},
      {"text", R"({"interval_seconds":"1800"})", 3600, true},
      {"text after the object", R"({"interval_seconds":1800}x)", 3600, true},
      {"empty", "", 3600, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The "empty" row holds an engaged optional with no characters, so a zero-byte file is created
    // and must warn. Only nullopt leaves the file out.
    if (c.content) std::ofstream(dir.file(), std::ios::binary) << *c.content;
    auto loaded = load_subscription_settings(dir.path());
    EXPECT_EQ(loaded.interval_seconds, c.interval) << c.name;
    EXPECT_EQ(loaded.warning.has_value(), c.warned) << c.name;
    if (loaded.warning) {
      EXPECT_EQ(*loaded.warning, kWarning) << c.name;
    }
  }
  // Going through the shared list means that a value added to it is also checked for being
  // readable.
  for (std::uint64_t allowed : kAllowedIntervals) {
    TempDir dir;
    std::ofstream(dir.file()) << "{\"interval_seconds\":" << allowed << "}";
    EXPECT_EQ(load_subscription_settings(dir.path()).interval_seconds, allowed);
  }
  // A file that exists but cannot be read (a directory) warns.
  TempDir dir;
  fs::create_directory(dir.file());
  EXPECT_TRUE(load_subscription_settings(dir.path()).warning.has_value());
}

TEST(SaveSubscriptionSettings, WritesTheCompactFormAndRefusesOtherValues) {
  TempDir dir;
  ASSERT_TRUE(save_subscription_settings(dir.path(), 1800).has_value());
  EXPECT_EQ(read_file(dir.file()), R"({"interval_seconds":1800})");
  // The braces take 2 bytes, the quoted key 18, the colon 1 and the number 4, which makes 25 with
  // no white space or final newline.
  EXPECT_EQ(read_file(dir.file()).size(), 25u);

  auto refused = save_subscription_settings(dir.path(), 7200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (AppError{"LOCAL_ERROR", "请选择有效的订阅更新周期"}));
  // The refused 7200 must leave the earlier 1800 on disk, so the value has to be checked before
  // the file is touched.
  EXPECT_EQ(read_file(dir.file()), R"({"interval_seconds":1800})");

  // The writer's own message when the file cannot be replaced.
  TempDir blocked;
  fs::create_directory(blocked.path() / "subscription.tmp");
  // With an entry inside, the directory can neither be opened as a file for writing nor be removed
  // by a plain remove. The case depends on the writer using the name subscription.tmp.
  fs::create_directory(blocked.path() / "subscription.tmp" / "x");
  auto failed = save_subscription_settings(blocked.path(), 3600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "LOCAL_ERROR");
  EXPECT_EQ(failed.error().message, "无法写入应用数据");
}

TEST(StoreSubscriptionInterval, ClearsOnlyItsOwnWarning) {
  TempDir dir;
  FakeEngineState warned{dir.path(), std::string(kWarning), {std::string(kWarning), 3600, 4}};
  ASSERT_TRUE(store_subscription_interval(warned, 1800).has_value());
  EXPECT_FALSE(warned.nodes.error.has_value());
  EXPECT_FALSE(warned.interval_warning.has_value());
  EXPECT_EQ(warned.nodes.subscription_interval_seconds, 1800u);
  EXPECT_EQ(warned.nodes.revision, 5u);

  // The node view shows an unrelated error here, so saving may drop interval_warning but has to
  // leave nodes.error as it is.
  FakeEngineState other{dir.path(), std::string(kWarning), {std::string("内核已退出"), 3600, 0}};
  ASSERT_TRUE(store_subscription_interval(other, 1800).has_value());
  EXPECT_EQ(other.nodes.error, "内核已退出");
  EXPECT_FALSE(other.interval_warning.has_value());

  // Saving the value in force still writes, clears and raises the revision.
  FakeEngineState same{dir.path(), std::nullopt, {std::nullopt, 1800, 9}};
  // The file from the earlier saves is removed first; otherwise its presence below would not prove
  // that saving an unchanged 1800 writes again.
  fs::remove(dir.file());
  ASSERT_TRUE(store_subscription_interval(same, 1800).has_value());
  EXPECT_TRUE(fs::exists(dir.file()));
  EXPECT_EQ(same.nodes.revision, 10u);

  // A refused value must leave all of the state alone: both warnings stay, the interval remains
  // 3600 and the revision stays at 2.
  FakeEngineState refused{dir.path(), std::string(kWarning), {std::string(kWarning), 3600, 2}};
  EXPECT_FALSE(store_subscription_interval(refused, 7200).has_value());
  EXPECT_EQ(refused.nodes.error, kWarning);
  EXPECT_EQ(refused.interval_warning, kWarning);
  EXPECT_EQ(refused.nodes.subscription_interval_seconds, 3600u);
  EXPECT_EQ(refused.nodes.revision, 2u);
}

}  // namespace
}  // namespace vellmora::service
