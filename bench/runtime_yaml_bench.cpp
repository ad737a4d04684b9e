// Building runtime.yaml from a large subscription, beside what libfyaml
// alone needs to parse, resolve and emit the same document (the floor for
// any builder that keeps every scalar's style on a round trip), for
// subscriptions of 5,000 and 50,000 nodes in block and in flow style.

#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "engine/core_config.hpp"

namespace {

using vellmora::engine::RoutingMode;
using vellmora::engine::RoutingSettings;
using vellmora::engine::RuleKind;

enum class Style { block, flow };

// A subscription as services send it: nodes with a shared part merged in,
// one group listing them all, 2,000 rules and a DNS listener to drop. Block
// style writes each node as an indented mapping, flow style as one line.
std::string make_subscription(int nodes, Style style) {
  std::string text = "x-common: &common\n  udp: on\n  skip-cert-verify: false\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string port = std::to_string(10000 + i % 50000);
    if (style == Style::block)
      text += "  - name: \"节点 " + n + "\"\n    type: ss\n    server: s" + n + ".example.net\n    port: " + port +
              "\n    cipher: aes-128-gcm\n    password: \"00" + n +
              "\"\n    plugin-opts: {mode: websocket, tls: 'on', host: !!str 42}\n    <<: *common\n";
    else
      text += "  - {name: \"节点 " + n + "\", type: ss, server: s" + n + ".example.net, port: " + port +
              ", cipher: aes-128-gcm, password: \"00" + n +
              "\", plugin-opts: {mode: websocket, tls: 'on', host: !!str 42}, <<: *common}\n";
  }
  text += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (int i = 0; i < nodes; ++i) text += "      - \"节点 " + std::to_string(i) + "\"\n";
  text += "rules:\n";
  for (int i = 0; i < 2000; ++i) text += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,PROXY\n";
  text += "  - MATCH,PROXY\ndns:\n  enable: true\n  listen: 0.0.0.0:53\n";
  return text;
}

// The text for a benchmark's arguments (style, node count), made once.
const std::string& subscription(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::string> texts;
  const auto key = std::make_pair(state.range(0), state.range(1));
  auto found = texts.find(key);
  if (found == texts.end())
    found = texts.emplace(key, make_subscription(static_cast<int>(key.second), static_cast<Style>(key.first))).first;
  return found->second;
}

void styles_and_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"flow", "nodes"});
  for (Style style : {Style::block, Style::flow})
    for (int nodes : {5000, 50000}) bench->Args({static_cast<std::int64_t>(style), nodes});
}

const RoutingSettings& settings() {
  static const RoutingSettings value = [] {
    RoutingSettings s;
    s.mode = RoutingMode::rule;
    for (int i = 0; i < 200; ++i) s.rules.push_back({RuleKind::domain, "r" + std::to_string(i) + ".example", "PROXY"});
    s.global_target = "节点 42";
    return s;
  }();
  return value;
}

bool build_once(const std::string& subscription) {
  auto text = vellmora::engine::build_core_config(subscription, 50123, 9090,
                                                  "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab", settings());
  benchmark::DoNotOptimize(text);
  return text.has_value();
}

bool floor_once(const std::string& subscription) {
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  fy_document* doc = fy_document_build_from_string(&cfg, subscription.data(), subscription.size());
  if (!doc || fy_document_resolve(doc) != 0) {
    if (doc) fy_document_destroy(doc);
    return false;
  }
  char* out =
      fy_emit_document_to_string(doc, static_cast<fy_emitter_cfg_flags>(FYECF_MODE_ORIGINAL | FYECF_WIDTH_INF));
  benchmark::DoNotOptimize(out);
  std::free(out);
  fy_document_destroy(doc);
  return true;
}

void BM_BuildRuntimeYaml(benchmark::State& state) {
  const std::string& text = subscription(state);
  for (auto _ : state)
    if (!build_once(text)) state.SkipWithError("build failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildRuntimeYaml)->Apply(styles_and_sizes)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LibfyamlParseAndEmit(benchmark::State& state) {
  const std::string& text = subscription(state);
  for (auto _ : state)
    if (!floor_once(text)) state.SkipWithError("parse failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibfyamlParseAndEmit)->Apply(styles_and_sizes)->Unit(benchmark::kMillisecond)->MinTime(3.0);

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The two above, one after the other in every iteration, so that a machine
// whose speed drifts during the run slows both alike: the ratio is the
// figure to read. One untimed round of each comes first: the first one in
// the process would otherwise also pay for growing the heap to the
// document's size (seconds at 50,000 nodes on a virtual machine, whose page
// faults are dear), and at that size there is only one timed round.
void BM_BuildAgainstFloor(benchmark::State& state) {
  const std::string& text = subscription(state);
  if (!build_once(text) || !floor_once(text)) state.SkipWithError("warm-up failed");
  double build_ms = 0;
  double floor_ms = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ms();
    if (!build_once(text)) state.SkipWithError("build failed");
    const double t1 = thread_cpu_ms();
    if (!floor_once(text)) state.SkipWithError("parse failed");
    const double t2 = thread_cpu_ms();
    build_ms += t1 - t0;
    floor_ms += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = build_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = floor_ms > 0 ? build_ms / floor_ms : 0;
}
BENCHMARK(BM_BuildAgainstFloor)->Apply(styles_and_sizes)->Unit(benchmark::kMillisecond)->MinTime(6.0);

void BM_NodeList(benchmark::State& state) {
  const std::string& text = subscription(state);
  for (auto _ : state) benchmark::DoNotOptimize(vellmora::engine::parse_subscription_config(text));
}
BENCHMARK(BM_NodeList)->Apply(styles_and_sizes)->Unit(benchmark::kMillisecond);

}  // namespace
