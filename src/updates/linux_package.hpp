#pragma once
// The Linux update package and its installation.
//
// Start-up checks the GeoIP data beside the executable against a digest
// built into that executable, and the executable loads each of its roles
// from a library beside it whose name carries that library's SHA-256
// ("libvellmora-desktop-<digest>.so" and "libvellmora-engine-<digest>.so",
// both built into the executable). So a release replaces all four, and no
// moment may leave a set that does not start. The package is a ustar archive
// holding exactly the five files "vellmora", "geoip.metadb",
// "libvellmora-desktop.so", "libvellmora-engine.so" and "version" (`tar
// --format=ustar -cf package vellmora geoip.metadb libvellmora-desktop.so
// libvellmora-engine.so version`), signed as a whole. "version" holds the
// release's version (one line); since the manifest that offers a release is
// not signed, this member is what ties the signed bytes to the release they
// are installed as. Installing:
//   1. the new libraries are written under their digest names (names the old
//      executable never opens), the new GeoIP data under a staged name that
//      carries its SHA-256 ("geoip.metadb.<digest>"), and the new executable
//      under a temporary name, all synced;
//   2. the executable is renamed over the old one;
//   3. the staged data is renamed over the old data;
//   4. the libraries of earlier executables are removed, and so is whatever
//      earlier, interrupted installations left.
// Before 2 the old executable finds its own data and libraries; from 2 on
// the new executable finds its libraries, and between 2 and 3 its data under
// the staged name (`geoip_for_executable`); after 3 the new set is in place.
// An installation holds an flock on the folder throughout, and a clean-up
// (at start, and before an installation stages anything) only runs under it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellmora::updates {

inline constexpr std::string_view kPackageExecutableName = "vellmora";
inline constexpr std::string_view kPackageGeoipName = "geoip.metadb";
inline constexpr std::string_view kPackageDesktopName = "libvellmora-desktop.so";
inline constexpr std::string_view kPackageEngineName = "libvellmora-engine.so";
inline constexpr std::string_view kPackageVersionName = "version";

struct LinuxPackage {
  std::string executable;
  std::string geoip;
  std::string desktop;  // the desktop library
  std::string engine;   // the management process's library
  std::string version;  // the release's version text, as the member holds it
};

// The version a package's "version" member names: a semantic version,
// optionally followed by one line feed; none for anything else.
std::optional<std::string> package_version(const LinuxPackage& package);

// Whether the executable and both libraries are ELF files that this machine
// runs: the same class, byte order and machine as the program running.
bool built_for_this_machine(const LinuxPackage& package);

// The five members of a package archive; an error text (for diagnosis
// only) for anything else: another member, a member twice or missing, a
// type other than a regular file, a broken header or checksum, bytes after
// the end blocks that are not zero.
std::expected<LinuxPackage, std::string> read_linux_package(std::string_view archive);
// The archive form (ustar), as a release is built.
std::string write_linux_package(const LinuxPackage& package);

// The names the desktop and the management process's library with this
// SHA-256 are installed under.
std::string desktop_library_name(std::string_view digest);
std::string engine_library_name(std::string_view digest);

// The name new GeoIP data waits under until it replaces `geoip_file_name`.
std::string staged_geoip_name(std::string_view geoip_file_name, std::string_view digest);

// The GeoIP data an executable built with `digest` starts with: the file
// `geoip_file_name` in `folder` when its digest matches, else the staged
// file an update left when it was interrupted after replacing the
// executable. None when neither matches (or `digest` is empty).
std::optional<std::string> geoip_for_executable(const std::filesystem::path& folder,
                                                std::string_view geoip_file_name,
                                                std::string_view digest);

// The program now running, as far as a clean-up must keep what it needs.
struct RunningProgram {
  std::filesystem::path executable{"/proc/self/exe"};  // its file
  std::string geoip_digest;                            // built into it
};

// Removes what interrupted installations left beside `executable`: their
// temporary files (".<name>.update-<random>") and, while `running` is the
// executable in place, staged GeoIP data of another digest than its own.
// Nothing while an installation runs; nothing that is not of these forms.
void remove_update_leftovers(const std::filesystem::path& executable,
                             std::string_view geoip_file_name, const RunningProgram& running);

// Installs `package` as `executable` and, beside it, `geoip_file_name` and
// the two libraries, after removing what earlier installations left (as
// remove_update_leftovers; without `running` all staged data stays). An
// error text when a step fails. Before the executable's replacement the old
// set is then untouched and no file of this installation is left; a failed
// replacement of the data leaves the new executable with its staged data.
// `after_step` (tests) runs after each step: "staged", "replaced
// executable", "replaced geoip", "removed old libraries".
std::expected<void, std::string> install_linux_package(
    const std::filesystem::path& executable, std::string_view geoip_file_name,
    const LinuxPackage& package, const std::function<void(std::string_view step)>& after_step = {},
    const std::optional<RunningProgram>& running = std::nullopt);

}  // namespace vellmora::updates
