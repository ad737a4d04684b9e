// The polled records as a property over seeded random sequences: polls,
// delay tests with results equal to the last or not, picks, refreshes and
// replies arriving in any order; after every step the page's next poll
// brings it to what the engine holds.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "polled_model.hpp"

namespace vellmora::commands::testing {
namespace {

std::string seeded_bytes(std::uint32_t seed, std::size_t count) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(PolledModel, TheNextPollBringsThePageToTheEnginesNodeView) {
  std::size_t checks = 0;
  std::size_t wrong = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const model::ModelRun run = model::check_nodes_model(seeded_bytes(seed, 160));
    checks += run.checks;
    wrong += run.wrong;
    EXPECT_EQ(run.wrong, 0u) << "seed " << seed << ", " << run.first_wrong;
  }
  EXPECT_GT(checks, 10'000u);
  std::printf("%zu wrong page states in %zu checks\n", wrong, checks);
  RecordProperty("wrong_states", static_cast<int>(wrong));
  RecordProperty("checks", static_cast<int>(checks));
}

// A fixed sequence: a test whose reply the page shows before any poll saw
// it, then a second test whose results equal the first's. The rows must not
// stay pending once the test is over.
TEST(PolledModel, ASecondTestsEqualResultsReachThePage) {
  // Steps: 0 a poll, 2 a test, 3 a result (which node, which outcome; node
  // 5 ends the run), 7 a reply arriving (which of those in flight).
  const std::string poll_and_show = {0, 7, 0};
  const std::string test_and_show = {2, 7, 0};
  const std::string results = {3, 1, 0, 3, 2, 3, 3, 3, 1, 3, 0, 0, 3, 4, 2, 3, 5};
  const std::string bytes =
      poll_and_show + test_and_show + results + poll_and_show + test_and_show + results;
  const model::ModelRun run = model::check_nodes_model(bytes, 64);
  EXPECT_EQ(run.checks, 20u);  // every step ran
  EXPECT_EQ(run.wrong, 0u) << run.first_wrong;
}

TEST(PolledModel, EveryAnswerOfARecordBringsItsHolderToTheRecord) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed)
    EXPECT_EQ(model::check_polled_record(seeded_bytes(seed, 400)), "") << "seed " << seed;
}

}  // namespace
}  // namespace vellmora::commands::testing
