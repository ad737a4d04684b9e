// One connect and one disconnect on KDE's kioslaverc, through the engine as
// the client runs them: a file as Plasma writes it, one of 64 KiB, and one
// just under the largest the store reads (1 MiB; a larger one is refused
// unread, also measured). Each iteration puts the file back as it was.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/proxy.hpp"
#include "platform/internet_settings_kde.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlasma =
    "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=*.corp\n"
    "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
    "httpsProxy=\nsocksProxy=\n";

// The Plasma file with other groups of short lines after it, to `size`.
std::string file_of(std::size_t size) {
  std::string text(kPlasma);
  for (int group = 0; text.size() + 40 < size; ++group) {
    text += "[Group " + std::to_string(group) + "]\n";
    for (int key = 0; key < 16 && text.size() + 40 < size; ++key) text += "Key" + std::to_string(key) + "=value\n";
  }
  return text;
}

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/vellmora-kioslaverc-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "data");
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path root;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void ConnectAndDisconnect(benchmark::State& state) {
  const std::string text = file_of(static_cast<std::size_t>(state.range(0)));
  Scratch scratch;
  const fs::path file = scratch.root / "kioslaverc";
  vellmora::platform::KioslavercInternetSettings store(file, scratch.root / "data" / "kioslaverc.lock");
  for (auto _ : state) {
    state.PauseTiming();
    write(file, text);
    state.ResumeTiming();
    auto connected = vellmora::engine::set_system_proxy(scratch.root / "data", 7890, store);
    auto restored = vellmora::engine::restore_system_proxy(scratch.root / "data", store);
    if (!connected || !restored) state.SkipWithError("the connect or the disconnect failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ConnectAndDisconnect)
    ->Arg(static_cast<std::int64_t>(kPlasma.size()))
    ->Arg(64 << 10)
    ->Arg((1 << 20) - 64)
    ->Unit(benchmark::kMillisecond);

// A file past the bound: the connect is refused after reading just past it.
void RefusedPastTheBound(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.root / "kioslaverc";
  write(file, file_of(16'000'029));
  vellmora::platform::KioslavercInternetSettings store(file, scratch.root / "data" / "kioslaverc.lock");
  for (auto _ : state) {
    if (vellmora::engine::set_system_proxy(scratch.root / "data", 7890, store))
      state.SkipWithError("a file past the bound was taken");
  }
}
BENCHMARK(RefusedPastTheBound)->Unit(benchmark::kMillisecond);

}  // namespace
