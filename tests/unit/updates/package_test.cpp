// The Linux package (executable, GeoIP data and the two role libraries in
// one signed archive) and its installation, which must leave a set that starts
// at every moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/digest.hpp"
#include "unit/updates/test_support.hpp"
#include "updates/linux_package.hpp"

namespace vellmora::updates {
namespace {

namespace fs = std::filesystem;

TEST(LinuxPackage, ArchiveRoundTripAndRefusals) {
  const LinuxPackage package{"#!/bin/sh\necho new\n", std::string(1500, 'g'), std::string(700, 'd'),
                             std::string(900, 'e'), "0.2.0\n"};
  const std::string archive = write_linux_package(package);
  auto read = read_linux_package(archive);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->executable, package.executable);
  EXPECT_EQ(read->geoip, package.geoip);
  EXPECT_EQ(read->desktop, package.desktop);
  EXPECT_EQ(read->engine, package.engine);
  EXPECT_EQ(read->version, package.version);

  const auto member_only = [](std::string_view name, std::string_view content) {
    // One member of another name: rename the executable's entry.
    std::string one = write_linux_package({std::string(content), "", "", "", ""});
    one.replace(0, 100, std::string(100, '\0'));
    one.replace(0, name.size(), name);
    // Fix the header checksum for the new name.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : (unsigned char)one[i];
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    one.replace(148, 6, digits);
    return one;
  };
  std::string bad_checksum = archive;
  bad_checksum[0] = 'w';
  std::string not_regular = member_only("vellmora", "x");
  not_regular[156] = '2';  // a symbolic link
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"a bare executable (the old form)", "#!/bin/sh\necho new\n"},
      {"cut in the middle", archive.substr(0, 700)},
      {"no end blocks", archive.substr(0, archive.size() - 1024)},
      {"bytes after the end", archive + "x"},
      {"header checksum", bad_checksum},
      {"a member of another name", member_only("../vellmora", "x")},
      {"only the executable",
       [&] {
         std::string one = write_linux_package({"exe", "", "", "", ""});
         return one.substr(0, 1024) + std::string(1024, '\0');
       }()},
      {"executable and GeoIP data without the libraries",
       [&] {
         std::string two = write_linux_package(package);
         // header + 1 block, header + 3 blocks; then the end blocks.
         return two.substr(0, 1024 + 2048) + std::string(1024, '\0');
       }()},
      {"without the management process's library (the earlier form)",
       [&] {
         std::string three = write_linux_package(package);
         // ... and header + 2 blocks of the desktop library.
         return three.substr(0, 1024 + 2048 + 1536) + std::string(1024, '\0');
       }()},
      {"without the version (the earlier form)",
       [&] {
         std::string four = write_linux_package(package);
         // ... and header + 2 blocks of the engine library.
         return four.substr(0, 1024 + 2048 + 1536 + 1536) + std::string(1024, '\0');
       }()},
      {"a link", not_regular},
      {"the executable twice",
       [&] {
         std::string a = write_linux_package(package);
         return a.substr(0, 1024) + a.substr(0, 1024) + a.substr(1024);
       }()},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_linux_package(c.bytes)) << c.name;
}

// What start-up finds for the executable now in place: whether its two
// libraries (by the names built into it) and its GeoIP data (by the digest
// built into it) are there.
struct Installation {
  testing::TempDir dir;
  fs::path exe = dir.path() / "vellmora";
  LinuxPackage old_set{"old program", "old geoip data", "old library", "old engine", ""};
  LinuxPackage new_set{"new program", "new geoip data, a different digest", "new library",
                       "new engine", ""};

  Installation() {
    testing::write_file(exe, old_set.executable);
    testing::write_file(dir.path() / "geoip.metadb", old_set.geoip);
    testing::write_file(dir.path() / desktop_library_name(sha256_hex(old_set.desktop)),
                        old_set.desktop);
    testing::write_file(dir.path() / engine_library_name(sha256_hex(old_set.engine)),
                        old_set.engine);
  }
  // Empty when the set in place starts; otherwise why not.
  std::string set_fault() const {
    const std::string program = testing::read_file(exe);
    const LinuxPackage* set = program == old_set.executable   ? &old_set
                              : program == new_set.executable ? &new_set
                                                              : nullptr;
    if (set == nullptr) return "the executable is neither the old nor the new one";
    for (auto [library, content] :
         {std::pair{dir.path() / desktop_library_name(sha256_hex(set->desktop)), set->desktop},
          std::pair{dir.path() / engine_library_name(sha256_hex(set->engine)), set->engine}})
      if (!fs::exists(library) || testing::read_file(library) != content)
        return "no " + library.filename().string() + " for the " + program;
    auto geoip = geoip_for_executable(dir.path(), "geoip.metadb", sha256_hex(set->geoip));
    if (!geoip) return "no GeoIP data for the " + program;
    if (*geoip != set->geoip) return "other GeoIP data for the " + program;
    return "";
  }
};

TEST(LinuxPackage, InstallReplacesBothAndLeavesNothingBehind) {
  Installation in;
  ASSERT_EQ(chmod(in.exe.c_str(), 0600), 0);
  // Files that only look like library names are not ours to remove.
  testing::write_file(in.dir.path() / "libvellmora-desktop-old.so", "foreign");
  testing::write_file(in.dir.path() / ("libvellmora-engine-" + std::string(64, 'A') + ".so"),
                      "foreign");
  ASSERT_TRUE(install_linux_package(in.exe, "geoip.metadb", in.new_set));
  EXPECT_EQ(testing::read_file(in.exe), "new program");
  EXPECT_EQ(testing::read_file(in.dir.path() / "geoip.metadb"), in.new_set.geoip);
  EXPECT_EQ(in.set_fault(), "");
  EXPECT_FALSE(fs::exists(in.dir.path() / desktop_library_name(sha256_hex(in.old_set.desktop))))
      << "the old executable's desktop library is gone";
  EXPECT_FALSE(fs::exists(in.dir.path() / engine_library_name(sha256_hex(in.old_set.engine))))
      << "the old executable's engine library is gone";
  struct stat st {};
  ASSERT_EQ(stat(in.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(in.dir.path()), {}), 6)
      << "no temporary or staged file is left";

  // The same build installed again keeps the library the running program
  // uses, also when the installation fails before the executable's
  // replacement.
  fs::create_directories(in.dir.path() /
                         staged_geoip_name("geoip.metadb", sha256_hex("other data")) / "x");
  LinuxPackage again = in.new_set;
  again.geoip = "other data";
  EXPECT_FALSE(install_linux_package(in.exe, "geoip.metadb", again));
  EXPECT_EQ(in.set_fault(), "") << "a failed installation of the same library";
}

// The process is killed after each step of the installation: whatever
// moment it dies at, the folder holds a pair that starts.
TEST(LinuxPackage, AKillAtAnyStepLeavesAPairThatStarts) {
  for (const char* kill_after :
       {"staged", "replaced executable", "replaced geoip", "removed old libraries"}) {
    Installation in;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_linux_package(in.exe, "geoip.metadb", in.new_set, [&](std::string_view step) {
        if (step == kill_after) raise(SIGKILL);
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_after << ": the installer was killed";
    EXPECT_EQ(in.set_fault(), "") << "killed after " << kill_after;
  }
  // Between the two replacements in particular it is the new executable,
  // with its data still under the staged name.
  Installation in;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_linux_package(in.exe, "geoip.metadb", in.new_set, [](std::string_view step) {
      if (step == "replaced executable") raise(SIGKILL);
    });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(testing::read_file(in.exe), "new program");
  EXPECT_EQ(testing::read_file(in.dir.path() / "geoip.metadb"), in.old_set.geoip);
  EXPECT_EQ(in.set_fault(), "");
  // The next installation starts from that state and completes.
  LinuxPackage newer{"newer program", "newer geoip", "newer library", "newer engine", ""};
  ASSERT_TRUE(install_linux_package(in.exe, "geoip.metadb", newer));
  EXPECT_EQ(geoip_for_executable(in.dir.path(), "geoip.metadb", sha256_hex(newer.geoip)),
            newer.geoip);
}

// Kills an installation of `package` into `in` right after `step`.
void install_killed_after(const Installation& in, const LinuxPackage& package,
                          std::string_view step) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_linux_package(in.exe, "geoip.metadb", package, [&](std::string_view done) {
      if (done == step) raise(SIGKILL);
    });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed after " << step;
}

// An installation interrupted between its two replacements leaves the new
// executable on its staged data. A later installation that carries the same
// data and fails before its own replacement must keep that data, as it keeps
// a library that was already there.
TEST(LinuxPackage, AFailedUpdateKeepsTheStagedDataTheExecutableInPlaceNeeds) {
  Installation in;
  install_killed_after(in, in.new_set, "replaced executable");
  ASSERT_EQ(in.set_fault(), "");
  const LinuxPackage next{"next program", in.new_set.geoip, "next library", "next engine", ""};
  // The target turns into a folder once everything is staged, so the
  // executable's replacement fails.
  const fs::path aside = in.dir.path() / "aside";
  const auto failed =
      install_linux_package(in.exe, "geoip.metadb", next, [&](std::string_view step) {
        if (step != "staged") return;
        fs::rename(in.exe, aside);
        fs::create_directories(in.exe / "x");
      });
  fs::remove_all(in.exe);
  fs::rename(aside, in.exe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(in.set_fault(), "");
  EXPECT_FALSE(fs::exists(in.dir.path() / desktop_library_name(sha256_hex(next.desktop))))
      << "what this installation brought goes again";
}

// A replacement of the data that fails is a failed installation, and what
// it leaves starts: the new executable on its staged data.
TEST(LinuxPackage, AFailedReplacementOfTheDataFailsAndLeavesASetThatStarts) {
  Installation in;
  fs::remove(in.dir.path() / "geoip.metadb");
  fs::create_directories(in.dir.path() / "geoip.metadb" / "x");
  std::vector<std::string> steps;
  const auto failed = install_linux_package(
      in.exe, "geoip.metadb", in.new_set, [&](std::string_view step) { steps.emplace_back(step); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "replaced executable"}));
  EXPECT_EQ(testing::read_file(in.exe), "new program");
  EXPECT_EQ(in.set_fault(), "");
  // Once the data can be replaced, installing again completes.
  fs::remove_all(in.dir.path() / "geoip.metadb");
  ASSERT_TRUE(install_linux_package(in.exe, "geoip.metadb", in.new_set));
  EXPECT_EQ(testing::read_file(in.dir.path() / "geoip.metadb"), in.new_set.geoip);
  EXPECT_EQ(std::distance(fs::directory_iterator(in.dir.path()), {}), 4);
}

// What interrupted installations leave (some 55 MB each) goes at the next
// start or installation, but never a file the set in place needs, nor one
// that only looks like a leftover, nor one an installation in progress is
// writing.
TEST(LinuxPackage, LeftoversOfInterruptedInstallationsGo) {
  const std::string random = "0123456789abcdef";
  const std::string digest(64, 'c');
  const std::vector<std::string> leftovers{
      ".vellmora.update-" + random,
      ".geoip.metadb.update-" + random,
      "." + desktop_library_name(digest) + ".update-" + random,
      "." + engine_library_name(digest) + ".update-" + random,
  };
  const std::string other_staged = staged_geoip_name("geoip.metadb", digest);
  const std::vector<std::string> foreign{
      ".vellmora.update-0123456789ABCDEF",
      ".vellmora.update-0123",
      ".other.update-" + random,
      ".libvellmora-desktop-old.so.update-" + random,
      "geoip.metadb." + std::string(63, 'c'),
      "geoip.metadb.backup",
      "vellmora.update-" + random,
  };
  const auto lay_out = [&](const Installation& in) {
    for (const auto& name : leftovers) testing::write_file(in.dir.path() / name, "left");
    for (const auto& name : foreign) testing::write_file(in.dir.path() / name, "foreign");
    testing::write_file(in.dir.path() / other_staged, "other data");
  };
  const auto present = [](const Installation& in, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& name : names)
      if (fs::exists(in.dir.path() / name)) found.push_back(name);
    return found;
  };
  const std::vector<std::string> none;

  {  // At start, run by the executable in place: the lot.
    Installation in;
    lay_out(in);
    const std::string own_staged = staged_geoip_name("geoip.metadb", sha256_hex(in.old_set.geoip));
    testing::write_file(in.dir.path() / own_staged, in.old_set.geoip);
    remove_update_leftovers(in.exe, "geoip.metadb", {in.exe, sha256_hex(in.old_set.geoip)});
    EXPECT_EQ(present(in, leftovers), none);
    EXPECT_FALSE(fs::exists(in.dir.path() / other_staged));
    EXPECT_TRUE(fs::exists(in.dir.path() / own_staged)) << "its own data stays";
    EXPECT_EQ(present(in, foreign), foreign);
    EXPECT_EQ(in.set_fault(), "");
  }
  {  // By a program that is not the executable in place (an update replaced
     // it): its temporary files, but no staged data, which the executable in
     // place may be waiting on.
    Installation in;
    install_killed_after(in, in.new_set, "replaced executable");
    lay_out(in);
    remove_update_leftovers(in.exe, "geoip.metadb",
                            {"/proc/self/exe", sha256_hex(in.old_set.geoip)});
    EXPECT_EQ(present(in, leftovers), none);
    EXPECT_TRUE(fs::exists(in.dir.path() / other_staged));
    EXPECT_EQ(in.set_fault(), "");
  }
  {  // While an installation holds the folder: nothing.
    Installation in;
    lay_out(in);
    const int dir = ::open(in.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    remove_update_leftovers(in.exe, "geoip.metadb", {in.exe, sha256_hex(in.old_set.geoip)});
    ::close(dir);
    EXPECT_EQ(present(in, leftovers), leftovers);
    EXPECT_TRUE(fs::exists(in.dir.path() / other_staged));
  }
  {  // An installation, also one that fails before the replacement.
    Installation in;
    lay_out(in);
    fs::create_directories(in.dir.path() / engine_library_name(sha256_hex(in.new_set.engine)) /
                           "x");
    EXPECT_FALSE(install_linux_package(in.exe, "geoip.metadb", in.new_set, {},
                                       RunningProgram{in.exe, sha256_hex(in.old_set.geoip)}));
    EXPECT_EQ(present(in, leftovers), none);
    EXPECT_FALSE(fs::exists(in.dir.path() / other_staged));
    EXPECT_EQ(in.set_fault(), "");
    fs::remove_all(in.dir.path() / engine_library_name(sha256_hex(in.new_set.engine)));
    // A completed one leaves the new set and the foreign files only, also
    // without knowing the program running.
    lay_out(in);
    ASSERT_TRUE(install_linux_package(in.exe, "geoip.metadb", in.new_set));
    EXPECT_EQ(present(in, leftovers), none);
    EXPECT_FALSE(fs::exists(in.dir.path() / other_staged));
    EXPECT_EQ(present(in, foreign), foreign);
    EXPECT_EQ(std::distance(fs::directory_iterator(in.dir.path()), {}),
              static_cast<std::ptrdiff_t>(4 + foreign.size()));
  }
}

TEST(LinuxPackage, RefusedTargetsStayUntouched) {
  testing::TempDir dir;
  const LinuxPackage package{"new", "geoip", "library", "engine", ""};
  // A folder whose "folder" is a regular file stands in for an installation
  // that cannot be written (chmod does not stop root).
  testing::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(install_linux_package(dir.path() / "file" / "vellmora", "geoip.metadb", package));
  // A target that is a non-empty folder.
  fs::create_directories(dir.path() / "app" / "inside");
  EXPECT_FALSE(install_linux_package(dir.path() / "app", "geoip.metadb", package));
  EXPECT_TRUE(fs::is_directory(dir.path() / "app" / "inside"));
  // A missing target: nothing to replace.
  EXPECT_FALSE(install_linux_package(dir.path() / "missing", "geoip.metadb", package));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // GeoIP data that cannot be staged (a folder holds its staged name).
  testing::write_file(dir.path() / "vellmora", "old");
  fs::create_directories(dir.path() / staged_geoip_name("geoip.metadb", sha256_hex(package.geoip)) /
                         "x");
  EXPECT_FALSE(install_linux_package(dir.path() / "vellmora", "geoip.metadb", package));
  EXPECT_EQ(testing::read_file(dir.path() / "vellmora"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4)
      << "no temporary file is left";
  // The second library cannot be placed: the first one goes again.
  fs::remove_all(dir.path() / staged_geoip_name("geoip.metadb", sha256_hex(package.geoip)));
  fs::create_directories(dir.path() / engine_library_name(sha256_hex(package.engine)) / "x");
  EXPECT_FALSE(install_linux_package(dir.path() / "vellmora", "geoip.metadb", package));
  EXPECT_EQ(testing::read_file(dir.path() / "vellmora"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / desktop_library_name(sha256_hex(package.desktop))));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4)
      << "no temporary file is left";
}

TEST(LinuxPackage, GeoipForExecutable) {
  testing::TempDir dir;
  const std::string data = "geoip bytes";
  const std::string digest = sha256_hex(data);
  EXPECT_EQ(geoip_for_executable(dir.path(), "geoip.metadb", digest), std::nullopt) << "none";
  testing::write_file(dir.path() / staged_geoip_name("geoip.metadb", digest), data);
  EXPECT_EQ(geoip_for_executable(dir.path(), "geoip.metadb", digest), data) << "staged";
  testing::write_file(dir.path() / "geoip.metadb", "other");
  EXPECT_EQ(geoip_for_executable(dir.path(), "geoip.metadb", digest), data)
      << "a foreign file beside it, the staged one matches";
  EXPECT_EQ(geoip_for_executable(dir.path(), "geoip.metadb", ""), std::nullopt)
      << "an empty digest never matches";
  testing::write_file(dir.path() / staged_geoip_name("geoip.metadb", digest), "changed");
  EXPECT_EQ(geoip_for_executable(dir.path(), "geoip.metadb", digest), std::nullopt)
      << "a staged file that does not match its digest";
}

}  // namespace
}  // namespace vellmora::updates
