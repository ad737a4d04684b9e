#pragma once
// Where the desktop application keeps its files: the per-user data folder
// (named after the application identifier, private to the user), the
// resource folder (beside the executable, where the package puts its data)
// and the executable's own path.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellmora::platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // The data folder, created with its missing parents; the last component is
  // made private (0700) because it holds secrets of the session.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> executable_path() = 0;
};

inline constexpr std::string_view kDataFolderUnknown =
    "无法确定应用数据文件夹：XDG_DATA_HOME 与 HOME 都不是绝对路径";
inline constexpr std::string_view kDataFolderNotText =
    "应用数据文件夹的路径不是有效的 UTF-8 文本，请检查 XDG_DATA_HOME 或 HOME";

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier; nothing is
// created. Fails when neither variable gives an absolute folder
// (kDataFolderUnknown), or when that folder's path is not UTF-8
// (kDataFolderNotText).
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier);
// Creates the folder and its parents; the folder itself gets mode 0700 even
// when it already existed with wider rights.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);
// The running executable (/proc/self/exe), as resolved now.
std::expected<std::filesystem::path, std::string> current_executable_path();

class LinuxPaths final : public Paths {
 public:
  explicit LinuxPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> executable_path() override;

 private:
  std::string identifier_;
};

// For tests: fixed answers, or the given error text.
class FakePaths final : public Paths {
 public:
  std::expected<std::filesystem::path, std::string> data_dir;
  std::expected<std::filesystem::path, std::string> resources;
  std::expected<std::filesystem::path, std::string> executable;

  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir; }
  std::expected<std::filesystem::path, std::string> resource_dir() override { return resources; }
  std::expected<std::filesystem::path, std::string> executable_path() override {
    return executable;
  }
};

}  // namespace vellmora::platform
