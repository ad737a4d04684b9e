// The configuration document as the program carries it, and the generator's
// refusal of broken documents (which is what stops a broken build).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/app_config.hpp"
#include "context/build_settings.hpp"
#include "context/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellmora;

// Points into the source tree, so the tests read the documents as they are kept there and not a
// copy made by the build.
const fs::path kContextDir = fs::path(VELLMORA_SOURCE_DIR) / "context";

// Binary mode keeps CR LF pairs as they are. A file that can't be opened yields an empty string,
// not an error, so callers that depend on the content have to check for that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Changes the first occurrence only. Text that isn't found fails the test, because the document
// would otherwise pass on unbroken and the case would test nothing; EXPECT is used since ASSERT
// can't return from a function with a result.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << "fixture text not found: " << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(AppConfig, EmbeddedDocumentIsTheShippedFileByteForByte) {
  const std::string shipped = read_file(kContextDir / "config.json");
  // Without this, an unreadable file would be reported only as a difference from the embedded
  // text, and the line-end check would pass on nothing.
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(app_config::document, shipped);
  // CR LF everywhere, no bare line feed.
  std::size_t bare = 0;
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    // The test for index 0 comes first so that a line feed at the very start counts as bare
    // without reading before the string.
    if (shipped[i] == '\n' && (i == 0 || shipped[i - 1] != '\r')) ++bare;
  }
  EXPECT_EQ(bare, 0u);
}

TEST(AppConfig, ValuesTheProgramReads) {
  EXPECT_EQ(app_config::identifier, "us.okrav.vellmora");
  EXPECT_EQ(app_config::product_name, "Vellmora");
  EXPECT_EQ(app_config::version, "0.1.14");
  const auto& w = app_config::main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "维尔莫拉");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 620);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(app_config::csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost; script-src 'self'; object-src 'none'; "
            "frame-src 'none'");
  EXPECT_EQ(app_config::csp.size(), 169u);
  EXPECT_EQ(app_config::frontend_dist, "../dist");
  // The directory is made absolute from the relative "../dist", taken from the context directory.
  // Normalizing works on the text alone, so dist need not exist when the test runs.
  EXPECT_EQ(fs::path(app_config::frontend_dist_dir),
            (kContextDir / ".." / "dist").lexically_normal());
  EXPECT_EQ(app_config::updater_install_mode, "passive");
}

TEST(AppConfig, UpdaterEndpointsAreOnTheConfiguredHosts) {
  // Both endpoints are rebuilt from the build settings, so a host changed in one document but not
  // in the other shows up here. The order matters too: the primary host's address must be entry 0.
  const std::string primary = std::string("https://") +
                              std::string(build_settings::primary_download_host) +
                              "/downloads/vellmora-current.json";
  const std::string backup = std::string("https://") +
                             std::string(build_settings::navigation_host) +
                             "/downloads/vellmora-hub.json";
  ASSERT_EQ(app_config::updater_endpoints.size(), 2u);
  EXPECT_EQ(app_config::updater_endpoints[0], primary);
  EXPECT_EQ(app_config::updater_endpoints[1], backup);
  EXPECT_EQ(build_settings::panel_host, "app." + std::string(build_settings::navigation_host));
  EXPECT_TRUE(build_settings::connectivity_check_url.starts_with("https://"));
  EXPECT_TRUE(build_settings::connectivity_check_url.ends_with("/generate_204"));
}

// The key must be reachable at run time exactly as configured. A document without a key and text
// that is not JSON both give an empty string, so a caller sees a missing key as empty and needs no
// exception handling.
TEST(AppConfig, EntryManifestKeyIsTheConfiguredPubkey) {
  const std::string key = entry_manifest_pubkey();
  EXPECT_EQ(key, app_config::updater_pubkey);
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(read_updater_pubkey("{\"plugins\":{\"updater\":{}}}"), "");
  EXPECT_EQ(read_updater_pubkey("not json"), "");
}

// Runs the generator's checks on a document; returns exit status and output.
struct GeneratorRun {
  // Exit code of the generator, or -1 when it could not be started or did not exit normally; no
  // expected status matches -1.
  int status;
  std::string output;
};

// Gives each test a temporary directory of its own and unmodified copies of both shipped
// documents. Tests derive altered texts from the copies and hand them to check(), which writes
// them out, runs the real generator on them and collects its result, so the source tree is never
// written to.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // holds the real path afterwards.
    char pattern[] = "/tmp/vellmora-context-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    document_ = read_file(kContextDir / "config.json");
    settings_ = read_file(kContextDir / "build_settings.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Can be called repeatedly within a test: the two input files are truncated and rewritten on
  // each call, while the out directory is left as the previous run made it.
  GeneratorRun check(const std::string& document, const std::string& settings) {
    write_file(dir_ / "config.json", document);
    write_file(dir_ / "build_settings.json", settings);
    // The trailing 2>&1 merges the error stream into the pipe, since popen reads standard output
    // only and the tests look for the messages. The single quotes keep paths with spaces in one
    // argument.
    const std::string command =
        std::string(VELLMORA_PYTHON3) + " '" + (kContextDir / "generate_context.py").string() +
        "' --config '" + (dir_ / "config.json").string() + "' --settings '" +
        (dir_ / "build_settings.json").string() + "' --project-version 0.1.14 --out-dir '" +
        (dir_ / "out").string() + "' 2>&1";
    // Starting from -1 means that a failed popen is returned as a failed run with no output.
    GeneratorRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    // Called only after the output was read to its end, so the generator is not cut off while
    // still writing. The value is a wait status, from which the exit code has to be extracted.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  fs::path dir_;
  std::string document_;
  std::string settings_;
};

// The counterpart of the refusals: as the unmodified documents pass with the same command line, a
// refusal in the other test comes from the edit made there.
TEST_F(Generator, AcceptsTheShippedDocumentAndWritesBothHeaders) {
  const GeneratorRun run = check(document_, settings_);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "config.hpp"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "build_settings.hpp"));
}

TEST_F(Generator, RefusesBrokenDocumentsWithAMessage) {
  const std::string pubkey(app_config::updater_pubkey);
  // Drops every carriage return, turning CR LF into LF while the JSON stays equivalent, so only
  // the line-end rule can object.
  auto crlf_to_lf = [](std::string text) {
    std::string out;
    for (char c : text)
      if (c != '\r') out.push_back(c);
    return out;
  };
  struct Case {
    const char* name;
    std::string document;
    std::string settings;
    const char* message;
  };
  // Each case breaks one thing and leaves the rest valid, so that the intended check is the one
  // that answers. The repeated key is inserted with CR LF for that reason, the key of '!'
  // characters keeps the length of 152, and 0.1.15 is a proper version that merely differs from
  // the one on the command line. The cases search for the literal 0.1.14, so they must move
  // together with the project version.
  const Case cases[] = {
      {"does not parse", document_.substr(0, document_.size() / 2), settings_,
       "does not parse as JSON"},
      {"trailing comma", replace_once(document_, "\"visible\": false", "\"visible\": false,"),
       settings_, "does not parse as JSON"},
      {"repeated key",
       replace_once(document_, "\"version\": \"0.1.14\",",
                    "\"version\": \"0.1.14\",\r\n  \"version\": \"0.1.14\","),
       settings_, "appears twice"},
      {"byte order mark", "\xEF\xBB\xBF" + document_, settings_, "byte order mark"},
      {"no pubkey", replace_once(document_, "\"pubkey\"", "\"publickey\""), settings_,
       "lacks plugins -> updater -> pubkey"},
      {"no updater", replace_once(document_, "\"updater\"", "\"updates\""), settings_,
       "lacks plugins -> updater"},
      {"pubkey not text", replace_once(document_, "\"" + pubkey + "\"", "42"), settings_,
       "pubkey must be of type str"},
      {"pubkey cut", replace_once(document_, pubkey, pubkey.substr(0, 148)), settings_,
       "152 Base64 characters"},
      {"pubkey not base64", replace_once(document_, pubkey, std::string(152, '!')), settings_,
       "not valid Base64"},
      {"version two parts", replace_once(document_, "\"0.1.14\"", "\"0.1\""), settings_,
       "is not a semantic version"},
      {"version with v", replace_once(document_, "\"0.1.14\"", "\"v0.1.14\""), settings_,
       "is not a semantic version"},
      {"version leading zero", replace_once(document_, "\"0.1.14\"", "\"0.01.14\""), settings_,
       "is not a semantic version"},
      {"version not text", replace_once(document_, "\"0.1.14\"", "14"), settings_,
       "version must be of type str"},
      {"version differs from project", replace_once(document_, "\"0.1.14\"", "\"0.1.15\""),
       settings_, "differs from the project version"},
      {"line feed line ends", crlf_to_lf(document_), settings_, "CR LF"},
      {"endpoint on another host",
       replace_once(document_, "/downloads/vellmora-hub.json", "/downloads/other.json"), settings_,
       "endpoints must be"},
      {"panel host not derived", document_,
       replace_once(settings_, "\"app.vellmora.example\"", "\"panel.vellmora.example\""),
       "panel_host must be"},
  };
  for (const Case& c : cases) {
    const GeneratorRun run = check(c.document, c.settings);
    // Status alone proves little, because Python also exits with 1 on an uncaught exception. The
    // message and the "error: " prefix checked below show that the generator refused the document
    // deliberately and for the expected reason.
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos)
        << c.name << ": expected \"" << c.message << "\" in: " << run.output;
    EXPECT_NE(run.output.find("error: "), std::string::npos) << c.name;
  }
}

}  // namespace
