#include "engine/delay.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <boost/json/parse.hpp>

#include "base/http.hpp"
#include "base/task.hpp"
#include "context/build_settings.hpp"
#include "engine/controller.hpp"

namespace vellmora::engine {

namespace {

// The client's own limit, beside the core's 5,000 ms; covers the body too.
constexpr std::chrono::milliseconds kProbeTimeout{6000};
constexpr std::uint64_t kProbeBodyLimit = 64 * 1024;

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

NodeDelay delay_of(const DelayResult& result) {
  if (auto* ms = std::get_if<std::uint64_t>(&result.outcome)) return NodeDelay{"ok", *ms};
  return NodeDelay{std::get<std::string>(result.outcome), std::nullopt};
}

// A run's probes share one client, so that its few connections to the
// controller are kept open and used again instead of one made and closed
// for every node.
using ProbeClient = std::expected<http::Client, std::string>;

DelayResult probe(const ProbeClient& client, const ControllerAccess& access,
                  const std::string& node, const std::atomic<bool>* cancel) {
  DelayResult result{node, std::string(kDelayAddressInvalid)};
  std::string url = delay_probe_url(access, node, build_settings::connectivity_check_url);
  if (url.empty()) return result;
  if (!client) {
    result.outcome = client.error();
    return result;
  }
  http::Request request;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + access.secret});
  request.timeout = kProbeTimeout;
  request.body_limit = kProbeBodyLimit;
  request.cancel = cancel;
  auto outcome = client->send(request);
  // No reply at all is told apart from a reply whose body stalled: the
  // client reports a failure before the header block as a transport error.
  if (!outcome) {
    result.outcome = std::string(kDelayNoReply);
    return result;
  }
  if (outcome->status == 504) {
    result.outcome = std::string(kDelayTimeout);
    return result;
  }
  if (outcome->status >= 400 && outcome->status <= 599) {
    result.outcome = std::string(kDelayUnreachable);
    return result;
  }
  boost::system::error_code ec;
  boost::json::value value;
  if (outcome->complete()) value = boost::json::parse(outcome->body, ec);
  if (!outcome->complete() || ec) {
    result.outcome = std::string(kDelayBadReply);
    return result;
  }
  const boost::json::value* delay =
      value.is_object() ? value.as_object().if_contains("delay") : nullptr;
  if (delay && delay->is_int64() && delay->as_int64() >= 1) {
    result.outcome = static_cast<std::uint64_t>(delay->as_int64());
  } else if (delay && delay->is_uint64() && delay->as_uint64() >= 1) {
    result.outcome = delay->as_uint64();
  } else {
    result.outcome = std::string(kDelayUnreachable);
  }
  return result;
}

// The measurements of one run: results arrive here in finish order.
struct ProbeSet {
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<std::optional<DelayResult>> results;  // nullopt: ended without a result
  std::atomic<bool> cancel{false};
};

}  // namespace

std::string delay_probe_url(const ControllerAccess& access, std::string_view node,
                            std::string_view check_url) {
  std::string url = "http://127.0.0.1:" + std::to_string(access.api) + "/proxies/";
  // The name stays one segment whatever it holds: a lone "." or ".." is
  // written encoded so that no URL parser folds it away.
  if (node == "." || node == "..")
    url += node == "." ? "%2E" : "%2E%2E";
  else
    url += encode_path_segment(node);
  url += "/delay?url=" + form_encode(check_url) + "&timeout=5000&expected=204";
  return url;
}

DelayResult probe_node_delay(const ControllerAccess& access, const std::string& node) {
  return probe(http::build_http_client(), access, node, nullptr);
}

void record_delay(EngineState& engine, const std::optional<DelayResult>& result) {
  ++engine.nodes.revision;
  if (!result) return engine.delay_notes.note(engine.nodes.revision, std::nullopt);
  NodeDelay delay = delay_of(*result);
  auto entry = engine.nodes.delays.find(result->name);
  if (entry == engine.nodes.delays.end()) {
    // A name the run did not begin with changes the set of names: not a
    // change the notes can carry.
    engine.nodes.delays.emplace(result->name, std::move(delay));
    return;
  }
  entry->second = std::move(delay);
  engine.delay_notes.note(engine.nodes.revision, result->name);
}

std::expected<std::optional<DelayRun>, std::string> begin_delay_test(EngineState& engine) {
  if (engine.nodes.testing) return std::optional<DelayRun>{};
  if (!engine.process) return std::unexpected(std::string(kNodesNotLoaded));
  std::set<std::string> distinct;
  for (const auto& route : engine.nodes.routes)
    distinct.insert(route.choices.begin(), route.choices.end());
  if (distinct.empty()) return std::unexpected(std::string(kNoNodesToTest));

  ++engine.test_generation;
  engine.nodes.testing = false;
  engine.nodes.delays.clear();
  engine.delay_notes = {};
  ++engine.nodes.revision;
  engine.nodes.testing = true;
  for (const auto& name : distinct) engine.nodes.delays[name] = NodeDelay{"pending", std::nullopt};

  DelayRun run;
  run.generation = engine.test_generation;
  run.names.assign(distinct.begin(), distinct.end());
  run.controller = engine.process->controller;
  return std::optional<DelayRun>(std::move(run));
}

void test_all_nodes(std::shared_ptr<SharedEngine> engine, std::uint64_t generation,
                    std::vector<std::string> names, ControllerAccess controller) {
  auto set = std::make_shared<ProbeSet>();
  const ProbeClient client = http::build_http_client();
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // At exit the run ends like a superseded one: the probes in flight are
  // cut off and no new ones start.
  const std::stop_token stop = task_stop_token();
  std::stop_callback at_exit(stop, [&set] {
    {
      std::lock_guard guard(set->mutex);
      set->cancel = true;
    }
    set->finished.notify_all();
  });
  auto current = [&] {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(engine->mutex);
    return engine->state.test_generation == generation;
  };

  bool superseded = false;
  for (;;) {
    if (!current()) {
      superseded = true;
      break;
    }
    while (in_flight < kMaxProbesInFlight && next < names.size()) {
      std::string name = names[next++];
      ++in_flight;
      auto deliver = [set](std::optional<DelayResult> result) {
        {
          std::lock_guard guard(set->mutex);
          set->results.push_back(std::move(result));
        }
        set->finished.notify_all();
      };
      Task task = spawn(
          "delay-probe",
          [set, client, controller, name, deliver] {
            deliver(probe(client, controller, name, &set->cancel));
          },
          [deliver](std::exception_ptr) { deliver(std::nullopt); });
      task.detach();
    }
    if (in_flight == 0) break;

    std::optional<DelayResult> result;
    {
      std::unique_lock guard(set->mutex);
      set->finished.wait(guard, [&] { return !set->results.empty() || stop.stop_requested(); });
      if (set->results.empty()) {
        superseded = true;
        break;
      }
      result = std::move(set->results.front());
      set->results.pop_front();
    }
    --in_flight;

    std::lock_guard lock(engine->mutex);
    EngineState& state = engine->state;
    if (state.test_generation != generation) {
      superseded = true;
      break;
    }
    record_delay(state, result);
  }

  if (!superseded) {
    std::lock_guard lock(engine->mutex);
    if (engine->state.test_generation == generation) {
      engine->state.nodes.testing = false;
      ++engine->state.nodes.revision;
    }
  }
  // Measurements still in flight are abandoned; their results go nowhere.
  set->cancel = true;
}

}  // namespace vellmora::engine
