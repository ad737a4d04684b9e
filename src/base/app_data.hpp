#pragma once
// The one way any part of the program writes a file of the application data
// folder. The target is never written in place: the content goes to a
// temporary file beside it ("routing.json" -> "routing.tmp", "device-id" ->
// "device-id.tmp"), is forced to disk, and then replaces the target with a
// single rename, so a reader sees the old file or the new one, never a part,
// and there is no moment without the file. The folder is synced afterwards.
//
// Files are created 0600: the folder holds the controller secret and the
// subscription's proxy credentials.
//
// On failure the result is one of the five fixed sentences below; the system
// error is dropped. A temporary file is never deleted; the next write of the
// same target empties and rewrites it.
//
// No lock is taken: callers keep writes of one target apart.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vellmora {

inline constexpr std::string_view kAppDataCreateFailed = "无法写入应用数据";
inline constexpr std::string_view kAppDataWriteFailed = "应用数据写入失败";
inline constexpr std::string_view kAppDataSyncFailed = "应用数据保存失败";
inline constexpr std::string_view kAppDataReplaceFailed = "无法替换应用数据";
inline constexpr std::string_view kAppDataRenameFailed = "无法保存应用数据";

// The temporary path for `target`: its extension replaced by "tmp", or
// ".tmp" appended when the name has none.
std::filesystem::path app_data_temp_path(const std::filesystem::path& target);

// Replaces `target` with `content` (bytes; an empty content gives an empty
// file). Success, or one of the kAppData* sentences.
std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::string_view content);
std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> content);

}  // namespace vellmora
