// The engine state at setup and the node view's JSON form.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/state.hpp"
#include "support_temp_dir.hpp"

namespace vellmora::engine {
namespace {

TEST(EngineStateSetup, FirstStartAndUnreadableFiles) {
  test::TempDir dir;
  EngineState fresh = load_settings_at_setup(dir.path(), 3600, std::nullopt);
  // The 3600 passed above equals the interval a default NodesSnapshot encodes, so the two can
  // compare equal.
  EXPECT_EQ(fresh.nodes, NodesSnapshot{});
  EXPECT_EQ(fresh.routing.settings, RoutingSettings{});
  EXPECT_FALSE(fresh.routing.error);
  EXPECT_EQ(fresh.routing.path, dir.path() / "routing.json");
  EXPECT_EQ(fresh.data_dir, dir.path());
  EXPECT_FALSE(fresh.process || fresh.core_config || fresh.core_binary || fresh.interval_warning);
  EXPECT_EQ(fresh.test_generation, 0u);

  // An array is valid JSON but not the object the reader expects.
  std::ofstream(dir.path() / "routing.json") << "[]";
  EngineState warned = load_settings_at_setup(dir.path(), 3600, std::string(kIntervalUnreadable));
  // The two problems are kept apart: the interval warning goes to the nodes and to
  // interval_warning, the routing failure only to the routing state.
  EXPECT_EQ(warned.nodes.error, std::string(kIntervalUnreadable));
  EXPECT_EQ(warned.interval_warning, std::string(kIntervalUnreadable));
  EXPECT_EQ(warned.routing.error, "分流设置文件无效，请重新保存分流设置");
  EXPECT_TRUE(warned.routing.load_failed);
}

TEST(NodesSnapshotJson, KeysInOrderAndDelaysByName) {
  NodesSnapshot nodes;
  EXPECT_EQ(encode_nodes_snapshot(nodes),
            R"({"revision":0,"routes":[],"loading":false,"error":null,"subscription_synced_at":null,)"
            R"("subscription_interval_seconds":3600,"testing":false,"delays":{}})");
  nodes.revision = 7;
  nodes.routes = {{"GLOBAL", "香港", {"香港", "b\"q"}}};
  nodes.error = "x";
  nodes.subscription_synced_at = 1700000000;
  nodes.testing = true;
  // The delays are added as b, B, a but must come out as B, a, b, in byte order, where capitals
  // precede small letters.
  nodes.delays["b"] = {"ok", 120};
  nodes.delays["B"] = {"pending", std::nullopt};
  nodes.delays["a"] = {"超时", std::nullopt};
  EXPECT_EQ(encode_nodes_snapshot(nodes),
            R"({"revision":7,"routes":[{"group":"GLOBAL","selected":"香港","choices":["香港","b\"q"]}],)"
            R"("loading":false,"error":"x","subscription_synced_at":1700000000,)"
            R"("subscription_interval_seconds":3600,"testing":true,)"
            R"("delays":{"B":{"status":"pending","ms":null},"a":{"status":"超时","ms":null},"b":{"status":"ok","ms":120}}})");
}

TEST(EngineProcessDrop, WritesStopOnceAndCloses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner scope ends the object's life before the reads, since its destruction is what sends
    // the stop line.
    EngineProcess process;
    // UniqueFd now owns the write end, so the test itself closes only fds[0].
    process.control = platform::UniqueFd(fds[1]);
  }
  char buffer[16] = {};
  // The buffer starts zeroed, so the five bytes read are followed by a terminator and can be
  // compared as a string.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer), "stop\n");
  // A read gives 0 only once the write end is closed and no data is left, which also rules out a
  // second stop line.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 0) << "control closed";
  ::close(fds[0]);
}

}  // namespace
}  // namespace vellmora::engine
