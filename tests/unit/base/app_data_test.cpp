#include "base/app_data.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "support/fifo.hpp"

namespace {

namespace fs = std::filesystem;
using vellmora::write_app_data;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_plain(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class AppData : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vellmora-app-data-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every entry of the folder, by name.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST(AppDataTempPath, ExtensionReplacedOrAdded) {
  struct Case {
    const char* target;
    const char* temp;
  };
  const Case cases[] = {
      {"geoip.metadb", "geoip.tmp"},
      {"device-id", "device-id.tmp"},
      {"service-entrypoints.json", "service-entrypoints.tmp"},
      {"subscription.json", "subscription.tmp"},
      {"runtime.yaml", "runtime.tmp"},
      {"proxy-recovery.json", "proxy-recovery.tmp"},
      {"routing.json", "routing.tmp"},
      {"update-check.json", "update-check.tmp"},
      {"archive.tar.gz", "archive.tar.tmp"},
  };
  std::set<fs::path> temps;
  for (const Case& c : cases) {
    const fs::path temp = vellmora::app_data_temp_path(fs::path("/data") / c.target);
    EXPECT_EQ(temp, fs::path("/data") / c.temp) << c.target;
    temps.insert(temp);
  }
  EXPECT_EQ(temps.size(), std::size(cases)) << "two targets share a temporary name";
}

TEST_F(AppData, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "routing.json";
  ASSERT_TRUE(write_app_data(target, std::string_view("{\"mode\":\"rule\",\"rules\":[1,2,3]}")));
  ASSERT_TRUE(write_app_data(target, std::string_view("{}")));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(entries(), (std::set<std::string>{"routing.json"}));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AppData, CreatesNewAndEmptyFilesPrivate) {
  // Even with a permissive umask the file must not be readable by others.
  const mode_t old_umask = ::umask(0);
  const auto created = write_app_data(dir_ / "device-id", std::string_view(""));
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(fs::exists(dir_ / "device-id"));
  EXPECT_EQ(fs::file_size(dir_ / "device-id"), 0u);
  EXPECT_EQ(mode_of(dir_ / "device-id"), 0600u);

  const std::uint8_t bytes[] = {0x00, 0xFF, 0x0A, 0x0D};
  ASSERT_TRUE(write_app_data(dir_ / "geoip.metadb", std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(read_file(dir_ / "geoip.metadb"), std::string("\x00\xFF\n\r", 4));
}

TEST_F(AppData, LeftOverTemporaryFileIsEmptiedAndMadePrivate) {
  write_plain(dir_ / "runtime.tmp", std::string(4096, 'x'));
  fs::permissions(dir_ / "runtime.tmp", fs::perms(0644));
  ASSERT_TRUE(write_app_data(dir_ / "runtime.yaml", std::string_view("mode: rule\n")));
  EXPECT_EQ(read_file(dir_ / "runtime.yaml"), "mode: rule\n");
  EXPECT_EQ(mode_of(dir_ / "runtime.yaml"), 0600u);
  EXPECT_EQ(entries(), (std::set<std::string>{"runtime.yaml"}));
}

// Structural failures, which fail for root too.
TEST_F(AppData, FailuresGiveTheirStepsMessageAndKeepTheTarget) {
  // The parent is a regular file: the temporary file cannot be created.
  write_plain(dir_ / "not-a-folder", "x");
  auto result = write_app_data(dir_ / "not-a-folder" / "routing.json", std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法写入应用数据");

  // The parent does not exist.
  result = write_app_data(dir_ / "missing" / "routing.json", std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法写入应用数据");

  // The temporary name is taken by a folder: the old target stays.
  write_plain(dir_ / "subscription.json", "{\"interval_seconds\":3600}");
  fs::create_directory(dir_ / "subscription.tmp");
  write_plain(dir_ / "subscription.tmp" / "keep", "x");
  result = write_app_data(dir_ / "subscription.json", std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法写入应用数据");
  EXPECT_EQ(read_file(dir_ / "subscription.json"), "{\"interval_seconds\":3600}");

  // The target is a non-empty folder: it cannot be replaced, and the
  // temporary file goes again.
  fs::create_directory(dir_ / "proxy-recovery.json");
  write_plain(dir_ / "proxy-recovery.json" / "keep", "x");
  result = write_app_data(dir_ / "proxy-recovery.json", std::string_view("{\"port\":7890}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法替换应用数据");
  EXPECT_TRUE(fs::is_directory(dir_ / "proxy-recovery.json"));
  EXPECT_EQ(read_file(dir_ / "proxy-recovery.json" / "keep"), "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "proxy-recovery.tmp")));

  // No file name at all.
  result = write_app_data(fs::path(""), std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法写入应用数据");
}

// A file size limit makes write(2) fail part-way, for root as well.
TEST_F(AppData, WriteFailureKeepsTheOldTarget) {
  write_plain(dir_ / "update-check.json", "{\"last_checked\":1}");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const auto result = write_app_data(dir_ / "update-check.json", std::string(4096, 'x'));

  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "应用数据写入失败");
  EXPECT_EQ(read_file(dir_ / "update-check.json"), "{\"last_checked\":1}");
  EXPECT_EQ(entries(), (std::set<std::string>{"update-check.json"}))
      << "the part written is not left filling the disk";
}

// Something else at a temporary name, as a killed run or someone else may
// leave it: a FIFO would hold a plain open (and with it start-up, or the
// lock its caller holds) until a reader came, a link would divert the
// content to its target, another name of a file would overwrite that file.
// None is written through; each gives way, and so does the next write.
TEST_F(AppData, ALeftoverOfAnyKindAtTheTemporaryNameGivesWay) {
  const char* targets[] = {"geoip.metadb",        "device-id",         "service-entrypoints.json",
                           "subscription.json",   "runtime.yaml",      "proxy-recovery.json",
                           "routing.json",        "update-check.json"};
  const fs::path outside = dir_ / "outside";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } leftovers[] = {
      {"a FIFO", [](const fs::path& temp) { ASSERT_TRUE(vellmora::test_support::make_fifo(temp)); }},
      {"a link", [&](const fs::path& temp) { fs::create_symlink(outside, temp); }},
      {"a dangling link", [&](const fs::path& temp) { fs::create_symlink(dir_ / "nowhere", temp); }},
      {"another name of a file", [&](const fs::path& temp) { fs::create_hard_link(outside, temp); }},
      {"a read-only file", [](const fs::path& temp) {
         write_plain(temp, "half");
         fs::permissions(temp, fs::perms(0400));
       }},
  };
  for (const char* name : targets) {
    const fs::path target = dir_ / name;
    const fs::path temp = vellmora::app_data_temp_path(target);
    for (const auto& leftover : leftovers) {
      SCOPED_TRACE(std::string(name) + ": " + leftover.what);
      write_plain(target, "old");
      write_plain(outside, "someone else's");
      leftover.make(temp);
      // Nothing opens a FIFO there: a plain open would wait for a reader.
      const auto first = write_app_data(target, std::string_view("new"));
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(mode_of(target), 0600u);
      ASSERT_TRUE(write_app_data(target, std::string_view("newer"))) << "the write after it";
      EXPECT_EQ(read_file(target), "newer");
      EXPECT_EQ(read_file(outside), "someone else's");
      EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << "the temporary name is left";
    }
  }
}

}  // namespace
