#pragma once
// Reading a whole data file, bounded. Every file the program reads back is
// small; the bound keeps a broken or hostile file from being held in memory.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace vellmora {

struct FileReadError {
  enum class Kind {
    missing,    // no such file
    failed,     // it could not be opened or read (errno_value tells why)
    too_large,  // it holds more than the limit; reading stopped there
  };
  Kind kind = Kind::failed;
  int errno_value = 0;

  // The system's own text for a failure, "" for too_large.
  std::string describe() const;
};

// The whole content of `path`, or why not. A file holding more than `limit`
// bytes is refused as too_large after reading at most limit + 1 bytes.
std::expected<std::string, FileReadError> read_file(
    const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace vellmora
