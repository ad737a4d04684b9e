#include "base/file_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vellmora {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vellmora-file-read-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(FileReadTest, ReadsUpToTheLimitAndRefusesOneByteMore) {
  const std::string content(40000, 'x');  // several read() calls
  const fs::path file = write("f", content);
  EXPECT_EQ(read_file(file).value(), content);
  EXPECT_EQ(read_file(file, 40000).value(), content);
  const auto over = read_file(file, 39999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FileReadError::Kind::too_large);
  EXPECT_EQ(read_file(write("empty", ""), 0).value(), "");
}

TEST_F(FileReadTest, TellsAMissingFileFromOneThatCannotBeRead) {
  const auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileReadError::Kind::missing);

  // A folder opens but cannot be read: a failure, even for root.
  fs::create_directories(dir_ / "folder");
  const auto folder = read_file(dir_ / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileReadError::Kind::failed);
  EXPECT_FALSE(folder.error().describe().empty());

  // A parent that is a regular file.
  const auto under_file = read_file(write("plain", "x") / "child");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, FileReadError::Kind::failed);
}

}  // namespace
}  // namespace vellmora
