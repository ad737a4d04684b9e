// The polled records driven by the input as a sequence of choices: the
// node view's engine changes, polls, actions and replies arriving in any
// order (see the model in the unit tests), and a polled record's holders
// polling and forgetting. Property: after every step the page's next poll
// brings it to the engine's node view exactly, and every answer of a
// polled record brings its holder to the record's text.
#include <cstddef>
#include <cstdint>

#include "../tests/unit/commands_bodies/polled_model.hpp"
#include "fuzz_support.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  // Each check replays the steps before it: a bounded sequence keeps an
  // input's cost bounded.
  const commands::model::ModelRun run =
      commands::model::check_nodes_model(input.substr(0, 256), 64);
  if (run.wrong != 0) fuzzing::fail("the node view after a poll: " + run.first_wrong, input);
  if (std::string wrong = commands::model::check_polled_record(input); !wrong.empty())
    fuzzing::fail("a polled record: " + wrong, input);
  return 0;
}
