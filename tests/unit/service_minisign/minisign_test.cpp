// minisign verification against signatures made at test time by Debian's
// minisign program and by a small signer of our own on libsodium.

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/minisign.hpp"

namespace vellmora {
namespace {

namespace fs = std::filesystem;
using minisign::Failure;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// shell commands in the suite setup read them.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Keys and signatures from the minisign program, made once for the suite.
class MinisignCli : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one set of keys and
  // signatures and must treat these files as read-only.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vellmora-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    const auto d = dir_->string();
    write_text(*dir_ / "data", "the signed payload\n");
    // The && chain stops at the first failing command and passes its status on, so one check of
    // the result covers them all. -W makes keys without a password, which keeps the program from
    // prompting. The last command signs the same data with the second key, which gives a
    // well-formed signature from a foreign key.
    const std::string cmds =
        "cd " + d +
        " && minisign -G -W -p a.pub -s a.key >/dev/null"
        " && minisign -G -W -p b.pub -s b.key >/dev/null"
        " && minisign -S -s a.key -m data -x prehashed.minisig -t 'a trusted note' >/dev/null"
        " && minisign -S -l -s a.key -m data -x legacy.minisig >/dev/null"
        " && minisign -S -s b.key -m data -x other.minisig >/dev/null";
    ASSERT_EQ(std::system(cmds.c_str()), 0) << "minisign failed";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string file(const char* name) { return read_text(*dir_ / name); }
  static fs::path* dir_;
};
fs::path* MinisignCli::dir_ = nullptr;

TEST_F(MinisignCli, VerifiesWhatTheMinisignProgramSigned) {
  const auto key = file("a.pub");
  const auto data = file("data");
  auto signature = minisign::parse_signature(file("prehashed.minisig"));
  ASSERT_TRUE(signature.has_value());
  // The parsed comment comes without its "trusted comment: " prefix and without the line end.
  EXPECT_EQ(signature->trusted_comment, "a trusted note");
  EXPECT_TRUE(minisign::verify_texts(key, file("prehashed.minisig"), data).has_value());
}

TEST_F(MinisignCli, RefusesEveryAlteredOrForeignSignature) {
  const auto key = file("a.pub");
  const auto data = file("data");
  // Swaps only the text of the trusted comment and keeps both signatures, so the signature over
  // the data still holds and the failure has to come from the global one.
  auto with_comment = [&](std::string comment) {
    auto text = file("prehashed.minisig");
    // The 18 skips the newline and the 17 characters of "trusted comment: ". Searching with the
    // newline in front keeps the "untrusted comment: " line from matching.
    auto at = text.find("\ntrusted comment: ") + 18;
    auto end = text.find('\n', at);
    return text.replace(at, end - at, comment);
  };
  struct Case {
    const char* name;
    std::string key, signature, data;
    bool allow_legacy;
    Failure expected;
  };
  // Each row spoils one input and names the exact failure, so the order of checks matters too: a
  // foreign key is reported as key_mismatch and not as a bad signature. In the cut row, 120
  // characters cannot reach the global signature, because a comment line and 100 characters of
  // base64 come before it.
  const Case cases[] = {
      {"other data", key, file("prehashed.minisig"), data + "x", false, Failure::bad_signature},
      {"other trusted comment", key, with_comment("forged"), data, false,
       Failure::bad_global_signature},
      {"other key", key, file("other.minisig"), data, false, Failure::key_mismatch},
      {"legacy", key, file("legacy.minisig"), data, false, Failure::legacy_refused},
      {"no key", "", file("prehashed.minisig"), data, false, Failure::malformed_key},
      {"key without comment line", key.substr(key.find('\n') + 1), file("prehashed.minisig"),
       data, false, Failure::malformed_key},
      {"signature cut", key, file("prehashed.minisig").substr(0, 120), data, false,
       Failure::malformed_signature},
  };
  for (const auto& c : cases) {
    auto result = minisign::verify_texts(c.key, c.signature, c.data, c.allow_legacy);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // Where a caller allows the legacy form, it verifies.
  EXPECT_TRUE(minisign::verify_texts(key, file("legacy.minisig"), data, true).has_value());
}

// A signer of our own, so that the verifier is also checked against an
// implementation that is not the one it was written against.
struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Written into both the key and the signature. The verifier compares the two to tell a foreign
  // key from a bad signature.
  unsigned char id[8];

  // sodium_init returns 0 the first time, 1 when it has already run and a negative value on
  // failure, hence the comparison with 0. It must come before the key pair and the random id are
  // made.
  TestSigner() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // Packs the tag, the id and the public key into 2 + 8 + 32 = 42 bytes, which encode to 56
  // characters without padding. The key's tag is "Ed" whichever algorithm a signature uses.
  std::string key_text() const {
    std::string bytes = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                        std::string(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: test key\n" + minisign::base64_encode(bytes) + "\n";
  }
  // "ED" signs a 64-byte BLAKE2b digest of the data, while every other tag signs the data itself.
  // The tag is copied into the output unchecked, which lets a test build a signature with an
  // unknown algorithm.
  std::string sign(std::string_view data, std::string_view algorithm = "ED",
                   std::string comment = "timestamp:0") const {
    unsigned char digest[64];
    crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char sig[64];
    if (algorithm == "ED") {
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    std::string sig_bytes(reinterpret_cast<const char*>(sig), 64);
    // The global signature covers the first signature followed by the comment, so neither can be
    // exchanged without the other. The comment enters without its prefix or newline.
    std::string global_message = sig_bytes + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    // 2 + 8 + 64 = 74 bytes, in the order tag, id, signature.
    std::string line = std::string(algorithm) + std::string(reinterpret_cast<const char*>(id), 8) +
                       sig_bytes;
    return "untrusted comment: sig\n" + minisign::base64_encode(line) + "\ntrusted comment: " +
           comment + "\n" +
           minisign::base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
  }
};

TEST(MinisignSigner, VerifiesOurOwnSignerAndRefusesUnknownAlgorithms) {
  TestSigner signer;
  const std::string data = R"({"kind":"x"})";
  EXPECT_TRUE(minisign::verify_texts(signer.key_text(), signer.sign(data), data).has_value());
  EXPECT_TRUE(minisign::verify_texts(signer.key_text(), signer.sign("", "ED"), "").has_value());
  // With no fourth argument the legacy form is refused, even though this signature is valid for
  // the data.
  EXPECT_EQ(minisign::verify_texts(signer.key_text(), signer.sign(data, "Ed"), data).error(),
            Failure::legacy_refused);
  EXPECT_EQ(minisign::verify_texts(signer.key_text(), signer.sign(data, "EX"), data).error(),
            Failure::malformed_signature);
  // A second signer draws its own random id, so the mismatch shows before any signature is
  // compared.
  TestSigner other;
  EXPECT_EQ(minisign::verify_texts(other.key_text(), signer.sign(data), data).error(),
            Failure::key_mismatch);
}

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // One byte fills 6 bits of the first digit and 2 of the second, and the 4 bits left over must be
  // zero. In "Zg==" the g is 32, or 100000, and leaves 0000; in "Zh==" the h is 33, or 100001, and
  // leaves 0001, so it is refused. Empty text is valid and decodes to an empty string, which
  // differs from nullopt.
  const Case cases[] = {
      {"", std::string()},         {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zg=", std::nullopt},     {"Zg", std::nullopt},
      {"Zh==", std::nullopt},  // stray bits
      {"Zg==\n", std::nullopt},    {"Z g==", std::nullopt},    {"Zg===", std::nullopt},
      {"Zg==Zg==", std::nullopt},  {"Zm9v_-==", std::nullopt},
      // Bytes above 0x7F, which libsodium would decode as digits.
      {"a\xe5VG", std::nullopt},   {"\xffVGa", std::nullopt},  {"Zm9\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minisign::base64_decode(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(minisign::base64_encode("foob"), "Zm9vYg==");
}

}  // namespace
}  // namespace vellmora
