#include "app/path_commands.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/json/array.hpp>

#include "commands/dispatcher.hpp"

namespace vellmora::app {
namespace {

namespace fs = std::filesystem;

std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::expected<std::vector<std::string>, std::string> read_paths(std::string_view command,
                                                                const boost::json::object& args) {
  auto found = args.find("paths");
  if (found == args.end())
    return std::unexpected(commands::missing_argument_text(command, "paths"));
  const boost::json::array* list = found->value().if_array();
  if (!list)
    return std::unexpected(
        commands::invalid_argument_text(command, "paths", "expected a list of strings"));
  std::vector<std::string> paths;
  for (const boost::json::value& item : *list) {
    if (!item.is_string())
      return std::unexpected(
          commands::invalid_argument_text(command, "paths", "expected a list of strings"));
    paths.emplace_back(item.get_string());
  }
  return paths;
}

std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().generic_string();
  if (text.empty()) return ".";
  return without_trailing_separators(text);
}

}  // namespace

std::expected<boost::json::value, std::string> run_path_command(std::string_view command,
                                                                const boost::json::object& args) {
  if (command == "join" || command == "resolve") {
    auto paths = read_paths(command, args);
    if (!paths) return std::unexpected(paths.error());
    fs::path joined;
    if (command == "resolve") {
      std::error_code error;
      joined = fs::current_path(error);
    }
    for (const std::string& part : *paths) joined /= part;
    return boost::json::value(normal(joined));
  }
  commands::ArgReader reader{command, args, {}};
  auto path_arg = reader.text("path");
  if (command != "basename" && command != "dirname" && command != "extname" &&
      command != "is_absolute" && command != "normalize")
    return std::unexpected("Command plugin:path|" + std::string(command) +
                           " is not supported on this platform");
  if (!path_arg) return std::unexpected(reader.error);
  const fs::path path(without_trailing_separators(*path_arg));
  if (command == "basename") {
    std::string name = path.filename().string();
    auto ext = reader.optional_text("ext");
    if (!ext) return std::unexpected(reader.error);
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return boost::json::value(name);
  }
  if (command == "dirname") {
    std::string parent = path.parent_path().generic_string();
    return boost::json::value(parent.empty() ? std::string(".") : parent);
  }
  if (command == "extname") {
    std::string ext = path.extension().string();
    if (ext.empty()) return std::unexpected(std::string("the path has no extension"));
    return boost::json::value(ext.substr(1));
  }
  if (command == "is_absolute") return boost::json::value(path.is_absolute());
  return boost::json::value(normal(path));  // normalize
}

}  // namespace vellmora::app
