// Drives LLVMFuzzerTestOneInput without libFuzzer: replays every file given,
// then, with --mutate N, runs N random mutations (byte flips, insertions,
// deletions, splices of JSON tokens) of those files. Exit status 0 means no
// input crashed or broke a round trip.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, std::mt19937_64& random) {
  static const char* const kTokens[] = {
      "{",       "}",    "[",  "]",   ",",     ":",       "\"",
      "\\",      "null", "-0", "1e3", "65536", "\\ud800", "\xEF\xBB\xBF",
      "\"x\":1", "\xff", " "};
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 4) {
      case 0:
        if (!input.empty() && at < input.size()) input[at] = static_cast<char>(random());
        break;
      case 1:
        if (at < input.size()) input.erase(at, 1 + random() % 8);
        break;
      case 2:
        input.insert(at, kTokens[random() % std::size(kTokens)]);
        break;
      default:
        if (!input.empty()) {
          const std::size_t from = random() % input.size();
          input.insert(at, input.substr(from, 1 + random() % 16));
        }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  long mutations = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
      mutations = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (const auto& seed : seeds) run(seed);
  std::mt19937_64 random(0x5eed);
  for (long n = 0; n < mutations && !seeds.empty(); ++n)
    run(mutate(seeds[random() % seeds.size()], random));
  std::printf("%zu seeds, %ld mutations: no failure\n", seeds.size(), mutations);
  return 0;
}
