/*
 * Keeps named values, each a type number and raw bytes, in a small text file, and chooses the
 * settings store the process uses. A key holds only the file's path: each query, set or remove
 * takes a lock file beside the store, parses the whole file and, for a change, writes the whole
 * file back. Keeping one lock across the read and the write stops two processes from losing each
 * other's changes. Errors come back as a SettingsFailure with a short detail text.
 */
#include "platform/internet_settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "context/config.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "platform/internet_settings_kde.hpp"

namespace vellmora::platform {

namespace {

using Values = std::vector<std::pair<std::string, RegistryValue>>;

std::unexpected<SettingsFailure> failure(std::string detail) { return std::unexpected(SettingsFailure{std::move(detail)}); }

// Ignores case for ASCII letters only, so "ProxyEnable" matches "proxyenable"; bytes outside A to
// Z must be identical.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Refusing control characters keeps tabs and newlines out of names, which the file format needs
// because it uses both as separators.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Accepts lowercase digits only, the form format_settings_file writes; -1 marks anything else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Owns a descriptor for one scope. It accepts -1, which lock_store returns when a reader has
// nothing to lock.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);  // also drops the flock
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; go on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole store file; a missing file is an empty store.
std::expected<Values, SettingsFailure> read_store(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Values{};
    return failure(std::string("open: ") + std::strerror(errno));
  }
  FdGuard guard(fd);
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Stops a read at 16 MiB (16 << 20 = 16777216 bytes), so an oversized file cannot fill memory.
    if (text.size() > (16u << 20)) return failure("store too large");
  }
  return parse_settings_file(text);
}

// Replaces the store as a whole: readers find either the old file or the new one under the name.
// The caller must hold the exclusive lock, since all writers share the same temporary name.
std::expected<void, SettingsFailure> write_store(const std::filesystem::path& file, const Values& values) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return failure("create folder: " + ec.message());
  std::filesystem::path temp = file;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure(std::string("create: ") + std::strerror(errno));
  {
    FdGuard guard(fd);
    if (!write_all_fd(fd, format_settings_file(values))) return failure("write");
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file.
    if (::fsync(fd) != 0) return failure("fsync");
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return failure(std::string("rename: ") + std::strerror(errno));
  // Syncing the folder makes the rename itself durable. This is best effort: the new store is
  // already in place, so a failure here is not reported.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Takes the lock file beside the store for the duration of one operation.
std::expected<int, SettingsFailure> lock_store(const std::filesystem::path& file, bool exclusive) {
  std::filesystem::path lock = file;
  lock += ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Only a writer creates the missing folder, then tries once more.
  if (fd < 0 && errno == ENOENT && exclusive) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    // A reader of a store that was never written has nothing to lock.
    if (errno == ENOENT && !exclusive) return -1;
    return failure(std::string("lock: ") + std::strerror(errno));
  }
  // Readers share the lock with each other; a writer waits until it is alone.
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return failure("flock");
    }
  }
  return fd;
}

class FileKey final : public SettingsKey {
 public:
  explicit FileKey(std::filesystem::path file) : file_(std::move(file)) {}

  std::expected<std::optional<RegistryValue>, SettingsFailure> query(std::string_view name) override {
    auto lock = lock_store(file_, false);
    if (!lock) return std::unexpected(lock.error());
    FdGuard guard(*lock);
    auto values = read_store(file_);
    if (!values) return std::unexpected(values.error());
    // The first match is the only one, as the parser refuses names that differ just in case.
    for (auto& [stored, value] : *values)
      if (names_equal(stored, name)) return std::optional<RegistryValue>(std::move(value));
    return std::optional<RegistryValue>();
  }

  std::expected<void, SettingsFailure> set(std::string_view name, const RegistryValue& value) override {
    if (!valid_name(name)) return failure("bad name");
    auto lock = lock_store(file_, true);
    if (!lock) return std::unexpected(lock.error());
    FdGuard guard(*lock);
    auto values = read_store(file_);
    if (!values) return std::unexpected(values.error());
    bool replaced = false;
    for (auto& [stored, current] : *values) {
      if (names_equal(stored, name)) {
        // Replaces type and bytes but keeps the spelling and position of the stored name.
        current = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) values->emplace_back(std::string(name), value);
    return write_store(file_, *values);
  }

  std::expected<DeleteOutcome, SettingsFailure> remove(std::string_view name) override {
    auto lock = lock_store(file_, true);
    if (!lock) return std::unexpected(lock.error());
    FdGuard guard(*lock);
    auto values = read_store(file_);
    if (!values) return std::unexpected(values.error());
    for (auto it = values->begin(); it != values->end(); ++it) {
      if (names_equal(it->first, name)) {
        values->erase(it);
        // The erase invalidated the iterator, so both paths return without touching it again.
        if (auto written = write_store(file_, *values); !written) return std::unexpected(written.error());
        return DeleteOutcome::deleted;
      }
    }
    // Nothing changed, so the file is not rewritten.
    return DeleteOutcome::not_found;
  }

 private:
  std::filesystem::path file_;
};

// Stands in when no store can be set up, so the reason reaches callers as an ordinary failure of
// open().
class UnavailableSettings final : public InternetSettings {
 public:
  explicit UnavailableSettings(std::string why) : why_(std::move(why)) {}
  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override { return failure(why_); }
  void announce(std::uint32_t) override {}

 private:
  std::string why_;
};

}  // namespace

// Reads lines of name, decimal type and hex bytes, separated by tabs. For example, "ProxyEnable",
// "4" and "01000000" give type 4 and the bytes 1, 0, 0, 0. One bad line fails the whole text, so a
// later write cannot drop entries that were not understood.
std::expected<Values, SettingsFailure> parse_settings_file(std::string_view text) {
  Values values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each line must end in a newline, so a text cut off in its last line is refused.
    if (end == std::string_view::npos) return failure("unterminated line");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t tab1 = line.find('\t');
    // A missing first tab carries over as npos, so the one test below covers both tabs.
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return failure("malformed line");
    const std::string_view name = line.substr(0, tab1);
    const std::string_view type_text = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string_view hex = line.substr(tab2 + 1);
    // Ten digits are enough for 4294967295, the largest type, and cannot overflow the 64-bit sum
    // below. Empty hex is allowed and means a value without bytes.
    if (!valid_name(name) || type_text.empty() || type_text.size() > 10 || hex.size() % 2 != 0)
      return failure("malformed line");
    std::uint64_t type = 0;
    for (char c : type_text) {
      if (c < '0' || c > '9') return failure("malformed type");
      type = type * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (type > 0xFFFFFFFFu) return failure("malformed type");
    RegistryValue value{static_cast<std::uint32_t>(type), {}};
    value.bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_digit(hex[i]);
      const int lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) return failure("malformed bytes");
      // For "1f" this is 1 * 16 + 15 = 31.
      value.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    for (const auto& [stored, ignored] : values)
      if (names_equal(stored, name)) return failure("duplicate name");
    values.emplace_back(std::string(name), std::move(value));
  }
  return values;
}

// The inverse of parse_settings_file. It does not check names, so they must have passed
// valid_name, as those from set() and the parser have.
std::string format_settings_file(const Values& values) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto& [name, value] : values) {
    out += name;
    out += '\t';
    out += std::to_string(value.type);
    out += '\t';
    for (std::uint8_t b : value.bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
    out += '\n';
  }
  return out;
}

FileInternetSettings::FileInternetSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> FileInternetSettings::open() {
  // The key always exists: a store that was never written is an empty key.
  // Anything in the way of the file (a folder, a broken parent) fails here,
  // and nothing is created.
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  } else if (errno != ENOENT) {
    // ENOTDIR: a parent is a regular file; EACCES and the like alike.
    return failure(std::string("stat: ") + std::strerror(errno));
  }
  return std::unique_ptr<SettingsKey>(std::make_unique<FileKey>(file_));
}

std::expected<std::filesystem::path, std::string> default_internet_settings_file() {
  std::filesystem::path base;
  // A relative or empty value is ignored and HOME is tried next. With HOME=/home/ann the folder is
  // /home/ann/.config.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("no configuration folder"));
  }
  return base / std::string(app_config::identifier) / "internet-settings";
}

InternetSettings& system_internet_settings() {
  // Chosen once, on the first call, and kept until the process ends; later changes to the
  // environment have no effect.
  static std::unique_ptr<InternetSettings> store = []() -> std::unique_ptr<InternetSettings> {
    const auto chosen = choose_internet_settings_store();
    auto file = default_internet_settings_file();
    if (chosen == InternetSettingsStore::kde || chosen == InternetSettingsStore::kde_dconf ||
        chosen == InternetSettingsStore::kde_keyfile) {
      auto kioslaverc = default_kioslaverc();
      // Both paths are needed: the second supplies the folder for the lock file.
      if (!kioslaverc || !file) return std::make_unique<UnavailableSettings>("no configuration folder");
      auto kde = std::make_unique<KioslavercInternetSettings>(*kioslaverc,
                                                              file->parent_path() / "kioslaverc.lock");
      if (chosen == InternetSettingsStore::kde) return kde;
      // The combined choices pair the KDE store with a GSettings one, mapping kde_dconf to
      // desktop_dconf and kde_keyfile to desktop_keyfile.
      return std::make_unique<KdeAndGSettingsInternetSettings>(
          std::move(kde), std::make_unique<GSettingsInternetSettings>(
                              chosen == InternetSettingsStore::kde_dconf
                                  ? InternetSettingsStore::desktop_dconf
                                  : InternetSettingsStore::desktop_keyfile));
    }
    // GSettings choices need no path of ours, so a missing configuration folder matters only for
    // the file store below.
    if (chosen != InternetSettingsStore::file) return std::make_unique<GSettingsInternetSettings>(chosen);
    if (!file) return std::make_unique<UnavailableSettings>(file.error());
    return std::make_unique<FileInternetSettings>(*file);
  }();
  return *store;
}

}  // namespace vellmora::platform
