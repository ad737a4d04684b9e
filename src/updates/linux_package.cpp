#include "updates/linux_package.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "updates/version.hpp"

namespace vellmora::updates {
namespace {

constexpr std::size_t kBlock = 512;

// --- ustar ------------------------------------------------------------------

std::string_view field(std::string_view header, std::size_t at, std::size_t length) {
  std::string_view f = header.substr(at, length);
  if (const auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return f;
}

// An octal number field: digits, then NULs or spaces.
std::optional<std::uint64_t> octal(std::string_view header, std::size_t at, std::size_t length) {
  std::string_view f = header.substr(at, length);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  return value;
}

bool all_zero(std::string_view bytes) {
  for (char c : bytes)
    if (c != '\0') return false;
  return true;
}

void put_octal(std::string& header, std::size_t at, std::size_t length, std::uint64_t value) {
  // length - 1 digits, zero-padded, then a NUL.
  for (std::size_t i = length - 1; i-- > 0;) {
    header[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  header[at + length - 1] = '\0';
}

unsigned checksum(std::string_view header) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum;
}

// --- ELF ----------------------------------------------------------------------

// What decides whether a machine runs an ELF file: its class (32 or 64
// bits), its byte order and its machine field.
struct ElfMachine {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
  friend bool operator==(const ElfMachine&, const ElfMachine&) = default;
};

std::optional<ElfMachine> elf_machine(std::string_view head) {
  // e_ident (16 bytes), e_type (2), e_machine (2).
  if (head.size() < EI_NIDENT + 4 || head.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
    return std::nullopt;
  ElfMachine m;
  m.elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  m.data = static_cast<unsigned char>(head[EI_DATA]);
  if ((m.elf_class != ELFCLASS32 && m.elf_class != ELFCLASS64) ||
      (m.data != ELFDATA2LSB && m.data != ELFDATA2MSB))
    return std::nullopt;
  const auto lo = static_cast<unsigned char>(head[EI_NIDENT + 2]);
  const auto hi = static_cast<unsigned char>(head[EI_NIDENT + 3]);
  m.machine = static_cast<std::uint16_t>(m.data == ELFDATA2LSB ? lo | hi << 8 : hi | lo << 8);
  return m;
}

// The running program's own: whatever it was built for, this machine runs.
std::optional<ElfMachine> this_machine() {
  static const std::optional<ElfMachine> own = []() -> std::optional<ElfMachine> {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char head[EI_NIDENT + 4];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    return elf_machine(std::string_view(head, sizeof head));
  }();
  return own;
}

// --- files --------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

constexpr std::size_t kRandomDigits = 16;

std::string random_suffix() {
  unsigned char bytes[kRandomDigits / 2];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// `content` as the new file `name` in the folder (created exclusively,
// `mode`, synced). On failure nothing of it is left.
std::expected<void, std::string> write_new_file(int dir, const std::string& name,
                                                std::string_view content, mode_t mode) {
  Fd file(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(errno_text("create " + name));
  const auto fail = [&](std::string_view step) {
    std::string text = errno_text(step);
    unlinkat(dir, name.c_str(), 0);
    return std::unexpected(std::move(text));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(file.fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // The creation mode is filtered by the umask.
  if (fchmod(file.fd, mode) != 0) return fail("chmod");
  if (fsync(file.fd) != 0) return fail("sync");
  const int fd = file.fd;
  file.fd = -1;
  if (close(fd) != 0) return fail("close");
  return {};
}

constexpr std::string_view kDesktopPrefix = "libvellmora-desktop-";
constexpr std::string_view kEnginePrefix = "libvellmora-engine-";

std::string library_name(std::string_view prefix, std::string_view digest) {
  return std::string(prefix) + std::string(digest) + ".so";
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_digest(std::string_view text) {
  return is_lower_hex(text, 64);
}

// "<prefix><64 lower-case hex digits>.so" and nothing else, so the clean-up
// never touches a file of another kind.
bool is_library_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".so";
  if (name.size() != prefix.size() + 64 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return is_digest(name.substr(prefix.size(), 64));
}

constexpr std::string_view kTemporaryMark = ".update-";

// A name an installation writes a file under before it renames the file into
// place: "." + the final name + ".update-" + the random part. Only such names
// of the files a package installs, so the clean-up never touches another
// file.
bool is_temporary_name(std::string_view name, std::string_view exe_name,
                       std::string_view geoip_file_name) {
  const std::size_t tail = kTemporaryMark.size() + kRandomDigits;
  if (name.size() <= 1 + tail || name.front() != '.') return false;
  if (!is_lower_hex(name.substr(name.size() - kRandomDigits), kRandomDigits)) return false;
  if (name.substr(name.size() - tail, kTemporaryMark.size()) != kTemporaryMark) return false;
  const std::string_view target = name.substr(1, name.size() - 1 - tail);
  return target == exe_name || target == geoip_file_name ||
         is_library_name(target, kDesktopPrefix) || is_library_name(target, kEnginePrefix);
}

// The digest in a staged GeoIP name; none for any other name.
std::optional<std::string_view> staged_digest(std::string_view name,
                                              std::string_view geoip_file_name) {
  if (name.size() != geoip_file_name.size() + 1 + 64 || !name.starts_with(geoip_file_name) ||
      name[geoip_file_name.size()] != '.')
    return std::nullopt;
  const std::string_view digest = name.substr(geoip_file_name.size() + 1);
  if (!is_digest(digest)) return std::nullopt;
  return digest;
}

// Installations and clean-ups of one folder take turns, across processes too
// (without a session bus a second start is a second desktop process): a
// clean-up must never remove what an installation in progress has just
// written. False when the lock is not to be had (`wait` false and another
// holds it, or a file system without locks); it ends with `dir`.
bool lock_folder(int dir, bool wait) {
  while (flock(dir, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Whether the program running is the executable in place, so that what it
// needs is what the folder's set needs.
bool runs_the_installed(int dir, const std::string& exe_name, const RunningProgram& running) {
  if (running.executable.empty() || !is_digest(running.geoip_digest)) return false;
  struct stat installed {};
  struct stat run {};
  if (fstatat(dir, exe_name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (stat(running.executable.c_str(), &run) != 0) return false;
  return installed.st_dev == run.st_dev && installed.st_ino == run.st_ino;
}

// Removes every file of the folder for which `unneeded` holds.
void remove_where(int dir, const std::filesystem::path& folder,
                  const std::function<bool(std::string_view name)>& unneeded) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (unneeded(name)) unlinkat(dir, name.c_str(), 0);
  }
}

// What earlier, interrupted installations left: their temporary files, which
// only an installation in progress uses (and the lock is ours), and staged
// GeoIP data that the executable in place does not start with. Which one that
// is only the program running knows, and only while it is the executable in
// place (after a failed replacement of the data the executable in place is a
// newer one that may still need its staged data): otherwise all staged data
// stays.
void remove_leftovers(int dir, const std::filesystem::path& folder, const std::string& exe_name,
                      std::string_view geoip_file_name,
                      const std::optional<RunningProgram>& running) {
  const bool staged_known = running && runs_the_installed(dir, exe_name, *running);
  remove_where(dir, folder, [&](std::string_view name) {
    if (is_temporary_name(name, exe_name, geoip_file_name)) return true;
    const auto digest = staged_digest(name, geoip_file_name);
    return staged_known && digest && *digest != running->geoip_digest;
  });
}

}  // namespace

std::expected<LinuxPackage, std::string> read_linux_package(std::string_view archive) {
  std::optional<std::string> executable, geoip, desktop, engine, version;
  std::size_t at = 0;
  while (true) {
    if (archive.size() - at < kBlock) return std::unexpected(std::string("archive cut short"));
    const std::string_view header = archive.substr(at, kBlock);
    if (all_zero(header)) {
      // The end: only zero blocks may follow.
      if (!all_zero(archive.substr(at))) return std::unexpected(std::string("data after the end"));
      break;
    }
    const auto magic = header.substr(257, 6);
    if (magic != std::string_view("ustar\0", 6) && magic != "ustar ")
      return std::unexpected(std::string("not a ustar archive"));
    const auto sum = octal(header, 148, 8);
    if (!sum || *sum != checksum(header)) return std::unexpected(std::string("header checksum"));
    const auto size = octal(header, 124, 12);
    if (!size) return std::unexpected(std::string("member size"));
    const char type = header[156];
    std::string name(field(header, 345, 155));
    if (!name.empty()) name += "/";
    name += field(header, 0, 100);
    if (type != '0' && type != '\0')
      return std::unexpected("member " + name + " is not a regular file");
    at += kBlock;
    if (*size > archive.size() - at) return std::unexpected(std::string("member cut short"));
    std::optional<std::string>* slot = name == kPackageExecutableName ? &executable
                                       : name == kPackageGeoipName    ? &geoip
                                       : name == kPackageDesktopName  ? &desktop
                                       : name == kPackageEngineName   ? &engine
                                       : name == kPackageVersionName  ? &version
                                                                      : nullptr;
    if (slot == nullptr) return std::unexpected("unexpected member " + name);
    if (*slot) return std::unexpected("member " + name + " twice");
    *slot = std::string(archive.substr(at, static_cast<std::size_t>(*size)));
    const std::size_t padded = (static_cast<std::size_t>(*size) + kBlock - 1) / kBlock * kBlock;
    if (padded > archive.size() - at) return std::unexpected(std::string("member cut short"));
    at += padded;
  }
  if (!executable) return std::unexpected(std::string("no executable in the package"));
  if (!geoip) return std::unexpected(std::string("no GeoIP data in the package"));
  if (!desktop) return std::unexpected(std::string("no desktop library in the package"));
  if (!engine) return std::unexpected(std::string("no management process library in the package"));
  if (!version) return std::unexpected(std::string("no version in the package"));
  return LinuxPackage{std::move(*executable), std::move(*geoip), std::move(*desktop),
                      std::move(*engine), std::move(*version)};
}

std::string write_linux_package(const LinuxPackage& package) {
  std::string out;
  for (auto [name, content, mode] :
       {std::tuple{kPackageExecutableName, std::string_view(package.executable), 0755},
        std::tuple{kPackageGeoipName, std::string_view(package.geoip), 0644},
        std::tuple{kPackageDesktopName, std::string_view(package.desktop), 0644},
        std::tuple{kPackageEngineName, std::string_view(package.engine), 0644},
        std::tuple{kPackageVersionName, std::string_view(package.version), 0644}}) {
    std::string header(kBlock, '\0');
    header.replace(0, name.size(), name);
    put_octal(header, 100, 8, static_cast<std::uint64_t>(mode));
    put_octal(header, 108, 8, 0);
    put_octal(header, 116, 8, 0);
    put_octal(header, 124, 12, content.size());
    put_octal(header, 136, 12, 0);
    header[156] = '0';
    header.replace(257, 6, std::string_view("ustar\0", 6));
    header.replace(263, 2, "00");
    const unsigned sum = checksum(header);
    put_octal(header, 148, 7, sum);
    header[155] = ' ';
    out += header;
    out += content;
    out.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

std::optional<std::string> package_version(const LinuxPackage& package) {
  std::string_view text = package.version;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto version = parse_semver(text);
  if (!version) return std::nullopt;
  return version->text();
}

bool built_for_this_machine(const LinuxPackage& package) {
  const auto own = this_machine();
  if (!own) return false;
  for (std::string_view file : {std::string_view(package.executable),
                                std::string_view(package.desktop), std::string_view(package.engine)})
    if (elf_machine(file) != own) return false;
  return true;
}

std::string desktop_library_name(std::string_view digest) {
  return library_name(kDesktopPrefix, digest);
}

std::string engine_library_name(std::string_view digest) {
  return library_name(kEnginePrefix, digest);
}

std::string staged_geoip_name(std::string_view geoip_file_name, std::string_view digest) {
  return std::string(geoip_file_name) + "." + std::string(digest);
}

std::optional<std::string> geoip_for_executable(const std::filesystem::path& folder,
                                                std::string_view geoip_file_name,
                                                std::string_view digest) {
  if (digest.empty()) return std::nullopt;
  for (const std::string& name :
       {std::string(geoip_file_name), staged_geoip_name(geoip_file_name, digest)}) {
    auto bytes = read_file(folder / name);
    if (bytes && sha256_hex(*bytes) == digest) return std::move(*bytes);
  }
  return std::nullopt;
}

void remove_update_leftovers(const std::filesystem::path& executable,
                             std::string_view geoip_file_name, const RunningProgram& running) {
  const std::filesystem::path folder =
      executable.parent_path().empty() ? "." : executable.parent_path();
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // While an installation runs its files are not leftovers.
  if (dir.fd < 0 || !lock_folder(dir.fd, false)) return;
  remove_leftovers(dir.fd, folder, executable.filename().string(), geoip_file_name, running);
}

std::expected<void, std::string> install_linux_package(
    const std::filesystem::path& executable, std::string_view geoip_file_name,
    const LinuxPackage& package, const std::function<void(std::string_view step)>& after_step,
    const std::optional<RunningProgram>& running) {
  const auto step_done = [&](std::string_view step) {
    if (after_step) after_step(step);
  };
  const std::filesystem::path folder =
      executable.parent_path().empty() ? "." : executable.parent_path();
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(errno_text("open folder"));
  // Without the lock (a file system that has none) the installation goes on
  // as before, only without clearing what earlier ones left.
  const bool locked = lock_folder(dir.fd, true);
  // Only a regular file is replaced: renaming over a folder or a device
  // would not install anything runnable.
  const std::string exe_name = executable.filename().string();
  struct stat st {};
  if (fstatat(dir.fd, exe_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno_text("stat target"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("target is not a regular file"));
  if (locked) remove_leftovers(dir.fd, folder, exe_name, geoip_file_name, running);

  // 1. The new files beside the old ones, complete and synced.
  const std::string suffix = ".update-" + random_suffix();
  struct Library {
    std::string_view prefix;
    std::string_view content;
    std::string name;
    bool existed = false;
  };
  Library libraries[] = {{kDesktopPrefix, package.desktop, {}, false},
                         {kEnginePrefix, package.engine, {}, false}};
  for (Library& library : libraries) {
    library.name = library_name(library.prefix, sha256_hex(library.content));
    // The same library may already be in place (the same build installed
    // again): the running executable may need it, so a failure must keep it.
    library.existed = faccessat(dir.fd, library.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }
  const std::string staged = staged_geoip_name(geoip_file_name, sha256_hex(package.geoip));
  // Like a library, the same data may wait there already: an installation
  // interrupted after it replaced the executable left the data that
  // executable now starts with under this name.
  const bool staged_existed = faccessat(dir.fd, staged.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string geoip_temp = "." + std::string(geoip_file_name) + suffix;
  const std::string exe_temp = "." + exe_name + suffix;
  std::vector<std::string> undo;  // what a failure before step 2 removes
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    for (const std::string& name : undo) unlinkat(dir.fd, name.c_str(), 0);
    return std::unexpected(std::move(text));
  };
  // Each file under its final name in one rename, so the name never holds
  // a part of it.
  const auto place = [&](const std::string& temp, const std::string& name, std::string_view content,
                         mode_t mode, bool keep_on_failure) -> std::expected<void, std::string> {
    if (auto written = write_new_file(dir.fd, temp, content, mode); !written) return written;
    if (renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
      std::string text = errno_text("place " + name);
      unlinkat(dir.fd, temp.c_str(), 0);
      return std::unexpected(std::move(text));
    }
    if (!keep_on_failure) undo.push_back(name);
    return {};
  };
  for (const Library& library : libraries)
    if (auto placed = place("." + library.name + suffix, library.name, library.content, 0644,
                            library.existed);
        !placed)
      return fail(placed.error());
  if (auto placed = place(geoip_temp, staged, package.geoip, 0644, staged_existed); !placed)
    return fail(placed.error());
  if (auto written = write_new_file(dir.fd, exe_temp, package.executable, 0755); !written)
    return fail(written.error());
  undo.push_back(exe_temp);
  // The libraries and the staged data must be on disk before the executable
  // that needs them.
  if (fsync(dir.fd) != 0) return fail(errno_text("sync folder"));
  step_done("staged");

  // 2. The executable.
  if (renameat(dir.fd, exe_temp.c_str(), dir.fd, exe_name.c_str()) != 0)
    return fail(errno_text("rename executable"));
  step_done("replaced executable");

  // 3. The data. Should this fail, the installation has failed, but what it
  // leaves starts: the new executable finds its data under the staged name,
  // which therefore stays, and so do the old libraries until an installation
  // completes.
  if (renameat(dir.fd, staged.c_str(), dir.fd, std::string(geoip_file_name).c_str()) != 0)
    return std::unexpected(errno_text("replace " + std::string(geoip_file_name)));
  if (fsync(dir.fd) != 0) return std::unexpected(errno_text("sync folder"));
  step_done("replaced geoip");

  // 4. What no executable in place needs any more: the libraries of earlier
  // executables (a running old program keeps its mapping), and the staged
  // data and temporary files earlier installations left (the running program
  // copied its data at start).
  remove_where(dir.fd, folder, [&](std::string_view name) {
    for (const Library& library : libraries)
      if (name != library.name && is_library_name(name, library.prefix)) return true;
    return locked && (is_temporary_name(name, exe_name, geoip_file_name) ||
                      staged_digest(name, geoip_file_name).has_value());
  });
  fsync(dir.fd);
  step_done("removed old libraries");
  return {};
}

}  // namespace vellmora::updates
