// The GeoIP data the client ships (geoip.metadb, made in the build tree from
// Debian's tor-geoipdb): read back with an independent MaxMind DB reader
// against its source, the writer's determinism and refusals, the stand-in
// core's check of it, and the way a release carries it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/setup.hpp"
#include "base/digest.hpp"
#include "support/temp_dir.hpp"
#include "updates/linux_package.hpp"

namespace vellmora {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = VELLMORA_SOURCE_DIR;
const fs::path kShipped = fs::path(VELLMORA_BINARY_DIR) / "geoip.metadb";
const fs::path kExport = kSource / ".deps" / "tor-geoipdb";

struct Checked {
  int status = -1;
  std::string output;
};

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// geoip_checks.py with these arguments; its output and exit status.
Checked checks(const std::string& arguments) {
  const fs::path script = kSource / "tests" / "integration" / "resources_geoip" / "geoip_checks.py";
  const std::string command =
      std::string(VELLMORA_PYTHON3) + " " + quoted(script) + " " + arguments + " 2>&1";
  Checked run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ShippedGeoip, AnswersLikeItsSourceInAnIndependentReader) {
  ASSERT_TRUE(fs::exists(kShipped));
  // Every 61st range of each source file, with libmaxminddb and the pure
  // Python reader.
  const Checked run = checks("answers " + quoted(kShipped) + " " + quoted(kExport / "geoip") + " " +
                             quoted(kExport / "geoip6") + " 61");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ShippedGeoip, WriterIsDeterministicAndRefusesBrokenRanges) {
  const Checked run = checks("writer " + quoted(kSource / "context" / "generate_geoip.py") + " " +
                             quoted(kSource / "tests" / "fixtures" / "geoip"));
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ShippedGeoip, StandinCoreTakesAGeoipRuleOnlyBesideAReadableDatabase) {
  const Checked run =
      checks("standin " + quoted(kSource / "tests" / "doubles" / "core" / "standin_core.py") + " " +
             quoted(kShipped));
  EXPECT_EQ(run.status, 0) << run.output;
}

// A release packs the build's geoip.metadb (the recipe in linux_package.hpp);
// installed, it is the data the new executable's digest check accepts.
TEST(ShippedGeoip, ReleasePackageCarriesTheDataTheExecutableChecks) {
  const std::string shipped = read_all(kShipped);
  ASSERT_FALSE(shipped.empty());
  ASSERT_EQ(sha256_hex(shipped), app::builtin_geoip_digest());

  test_support::TempDir dir;
  const fs::path staging = dir.path() / "release";
  fs::create_directories(staging);
  fs::copy_file(kShipped, staging / "geoip.metadb");
  for (const char* name : {"vellmora", "libvellmora-desktop.so", "libvellmora-engine.so"})
    std::ofstream(staging / name) << name;
  std::ofstream(staging / "version") << "0.2.0\n";
  const fs::path archive = dir.path() / "package";
  const std::string tar =
      "tar --format=ustar -C " + quoted(staging) + " -cf " + quoted(archive) +
      " vellmora geoip.metadb libvellmora-desktop.so libvellmora-engine.so version";
  ASSERT_EQ(std::system(tar.c_str()), 0);

  auto package = updates::read_linux_package(read_all(archive));
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->geoip, shipped);
  EXPECT_EQ(updates::package_version(*package), "0.2.0");
  const fs::path installed = dir.path() / "installed";
  fs::create_directories(installed);
  std::ofstream(installed / "vellmora") << "old";
  ASSERT_TRUE(updates::install_linux_package(installed / "vellmora", "geoip.metadb", *package));
  EXPECT_EQ(updates::geoip_for_executable(installed, "geoip.metadb", app::builtin_geoip_digest()),
            shipped);
}

}  // namespace
}  // namespace vellmora
