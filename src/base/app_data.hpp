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
// The temporary file is always created afresh and exclusively: never
// through a symbolic link, never into a FIFO (which would hold the writer,
// start-up or a lock included, until some reader came) and never into a
// file another name shares. A leftover at the temporary name that is not a
// folder (a killed write's file, a FIFO, a link, another name of a file) is
// removed first, leaving whatever it pointed at as it was, so the next
// write succeeds; a folder there fails the write with "无法写入应用数据".
//
// On failure the result is one of the five fixed sentences below; the system
// error is dropped. A write that fails after it opened its temporary file
// deletes it, so a failed write (a full disk, say) leaves nothing behind.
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

#ifndef _WIN32
// Creates `path` afresh for writing, exclusively, with `mode` (filtered by
// the umask): an empty regular file with no other name. Anything but a
// folder already at the name is removed first, never written through or
// waited on. -1 with errno set otherwise (EISDIR for a folder there).
int open_regular_for_writing(const std::filesystem::path& path, unsigned mode);
#endif

// Replaces `target` with `content` (bytes; an empty content gives an empty
// file). Success, or one of the kAppData* sentences.
std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::string_view content);
std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> content);

}  // namespace vellmora
