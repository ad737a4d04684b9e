#pragma once
// The application's folders on Windows: the data folder under the user's
// roaming application data (FOLDERID_RoamingAppData, from
// SHGetKnownFolderPath, never from an environment variable a parent could
// have changed), named after the application identifier; the resource
// folder beside the executable; the executable from GetModuleFileNameW.

#include <string>

#include "platform/paths.hpp"

namespace vellmora::platform {

// The user's roaming application data folder; nothing is created.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

class WindowsPaths final : public Paths {
 public:
  explicit WindowsPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  // Created with its missing parents. The user's own profile folder already
  // limits access to that user; no other rights are set.
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> executable_path() override;

 private:
  std::string identifier_;
};

}  // namespace vellmora::platform
