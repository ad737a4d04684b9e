/*
 * Talks to the running core over loopback HTTP and makes sure that what was asked for is really in
 * force. Requests go through controller_request, which turns transport, status and parse failures
 * into one user-facing text. On top of it, a reload sends a new configuration, selects the user's
 * earlier nodes again and then compares the core's own reports with the state expected from the
 * same inputs. apply_routing_update wraps this with a rollback, and changes the process record
 * after success, so until then that record describes the configuration to return to.
 */
#include "engine/controller.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/http.hpp"
#include "engine/engine.hpp"

namespace vellmora::engine {

namespace {

// No size limit is meant for controller replies; this only bounds what a
// broken core can make us hold.
constexpr std::uint64_t kReplyLimit = 256ull * 1024 * 1024;

// Judges single bytes, so a multi-byte UTF-8 character is encoded byte by byte: all its bytes lie
// above 0x7E.
bool in_segment_set(unsigned char c) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Global and rule mode both come out as "rule", so the mode the core reports cannot tell the two
// apart.
std::string_view core_mode_for(RoutingMode mode) {
  // The generated configuration runs "global" as the core's rule mode with
  // a MATCH,GLOBAL rule.
  return mode == RoutingMode::direct ? "direct" : "rule";
}

}  // namespace

// For example, "a%2F" becomes "a%25%32F": the percent sign is encoded, the "2" after it is forced
// to "%32", and "F" is plain again.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The core's router takes the decoded path whenever the sent one is how
  // Go would write it, and the core decodes the name once more: "%2F" sent
  // as "%252F" would arrive as "/". The byte after a literal percent sign is
  // therefore always written encoded, which Go would not do, so the router
  // keeps the path as sent and the name is decoded exactly once.
  bool after_percent = false;
  for (char ch : segment) {
    // A plain char may be signed; a negative value would break the range tests and the index into
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    // Skipping leaves after_percent as it was, so in "%", line feed, "2" the "2" still counts as
    // the byte after the percent sign.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (in_segment_set(c) || after_percent) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
    after_percent = c == '%';
  }
  return out;
}

void append_path_segment(std::string& path, std::string_view segment) {
  // The encoded form is what gets compared with the dot names, because dropped characters can
  // create one: a "." on each side of a tab encodes to "..".
  std::string encoded = encode_path_segment(segment);
  // A group called "." or ".." must not turn "/proxies/<name>" into
  // "/proxies/" or "/": it adds no segment at all, so the request goes to
  // the collection itself, which refuses a selection instead of changing
  // some other resource.
  if (encoded == "." || encoded == "..") return;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += encoded;
}

// The order of the checks decides which text the user sees: no exchange at all, then an error
// status, then a broken or unreadable body. Statuses outside 400 to 599, other than 204, go on to
// the JSON parse.
std::expected<boost::json::value, std::string> controller_request(
    const ControllerAccess& access, ControllerMethod method, std::string_view path,
    const std::optional<boost::json::value>& body) {
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());

  http::Request request;
  request.method = method == ControllerMethod::get ? "GET" : "PUT";
  request.url = "http://127.0.0.1:" + std::to_string(access.api);
  request.url.append(path);
  request.headers.push_back({"Authorization", "Bearer " + access.secret});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = boost::json::serialize(*body);
  }
  request.timeout = kControllerTimeout;
  request.body_limit = kReplyLimit;

  auto outcome = client->send(request);
  if (!outcome) return fail(kControllerNoAnswer);
  if (outcome->status >= 400 && outcome->status <= 599) return fail(kControllerFailed);
  // Must come before the parse, since a 204 has no body and empty text is not valid JSON.
  if (outcome->status == 204) return boost::json::value(nullptr);
  // Tested ahead of complete(), so a connection lost in mid-body is reported as no answer and not
  // as an invalid reply.
  if (outcome->body_end == http::BodyEnd::read_failed) return fail(kControllerNoAnswer);
  if (!outcome->complete()) return fail(kControllerBadReply);
  // With an error code the parser reports bad JSON here instead of throwing.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(outcome->body, ec);
  if (ec) return fail(kControllerBadReply);
  return value;
}

std::expected<std::vector<GroupChoice>, std::string> fetch_proxies(const ControllerAccess& access) {
  auto reply = controller_request(access, ControllerMethod::get, "/proxies", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  return read_group_choices(*reply);
}

std::expected<std::vector<GroupChoice>, std::string> verify_engine_mode(
    const EngineProcess& process) {
  const RoutingMode mode = process.routing.mode;
  auto configs =
      controller_request(process.controller, ControllerMethod::get, "/configs", std::nullopt);
  if (!configs) return std::unexpected(configs.error());
  const boost::json::object* object = configs->if_object();
  const boost::json::value* core_mode = object ? object->if_contains("mode") : nullptr;
  // Anything but a string under "mode", a missing key included, counts as the mode not being
  // applied.
  if (!core_mode || !core_mode->is_string() || core_mode->as_string() != core_mode_for(mode))
    return fail(kModeNotApplied);
  // Direct mode offers no routes, so the groups are not even fetched.
  if (mode == RoutingMode::direct) return std::vector<GroupChoice>{};

  auto groups = fetch_proxies(process.controller);
  if (!groups) return groups;
  // The core lists members in the order it was sent, the chosen one first
  // (see check_local_routing_config); the view keeps the subscription's, so
  // that a pick or a mode switch never moves a row.
  const auto orders = subscription_member_orders(*process.core_config);
  // Groups the subscription does not list keep the core's order.
  for (auto& group : *groups)
    if (auto listed = orders.find(group.group); listed != orders.end())
      order_choices_as_listed(group.choices, listed->second);
  std::vector<GroupChoice> routes;
  for (auto& group : *groups) {
    // Global mode offers the one group "GLOBAL", stripped of the built-in targets so that real
    // nodes remain; rule mode offers every group except "GLOBAL".
    if (mode == RoutingMode::global) {
      if (group.group != "GLOBAL") continue;
      std::erase_if(group.choices, [](const std::string& name) {
        return name == "DIRECT" || name == "REJECT" || name == "GLOBAL";
      });
      routes.push_back(std::move(group));
    } else if (group.group != "GLOBAL") {
      routes.push_back(std::move(group));
    }
  }
  return routes;
}

// Success means the core accepted the request; callers that must be certain read the groups again
// and compare the selection.
std::expected<void, std::string> select_group_node(const ControllerAccess& access,
                                                   std::string_view group, std::string_view node) {
  std::string path = "/proxies";
  append_path_segment(path, group);
  boost::json::object body;
  body["name"] = node;
  auto reply = controller_request(access, ControllerMethod::put, path, boost::json::value(body));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> verify_engine_state(const ControllerAccess& access,
                                                     std::string_view core_config,
                                                     const RoutingSettings& settings) {
  auto nodes = parse_subscription_config(core_config);
  if (!nodes) return std::unexpected(nodes.error());
  // Without a chosen target the first usable node stands in, just as build_core_config leaves it
  // at the head of "GLOBAL". With nodes A and B, no target expects A; target B expects the list B,
  // A. core_matches_state later requires the selected node to be that head.
  std::optional<std::string> target = settings.global_target;
  if (!target && !nodes->empty()) target = nodes->front();
  // In the other modes an empty node list passes this point and is refused by build_core_config
  // below.
  if (!target && settings.mode == RoutingMode::global) return fail(kNoGlobalNode);
  if (target) {
    if (auto selected = select_group_node(access, "GLOBAL", *target); !selected) return selected;
    // Read back, because an accepted selection does not by itself show that the group has moved.
    auto groups = fetch_proxies(access);
    if (!groups) return std::unexpected(groups.error());
    auto global = std::find_if(groups->begin(), groups->end(),
                               [](const GroupChoice& g) { return g.group == "GLOBAL"; });
    if (global == groups->end() || global->selected != *target) return fail(kGlobalNotApplied);
  }

  // Rebuilt from the same ports, secret and settings, then reduced to what can be compared: mode,
  // port, names, the members of "GLOBAL" and the number of rules.
  auto text = build_core_config(core_config, access.port, access.api, access.secret, settings);
  if (!text) return std::unexpected(text.error());
  auto expected = check_runtime_config(*text);
  if (!expected) return std::unexpected(expected.error());

  boost::json::value replies[3];
  // The order must match the parameters of core_matches_state, which takes the replies by
  // position.
  const char* paths[] = {"/configs", "/proxies", "/rules"};
  for (int i = 0; i < 3; ++i) {
    auto reply = controller_request(access, ControllerMethod::get, paths[i], std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    replies[i] = std::move(*reply);
  }
  if (!core_matches_state(*expected, replies[0], replies[1], replies[2]))
    return fail(kRoutingNotApplied);
  return {};
}

// Also serves the rollback, so it takes everything from its arguments and never touches the
// process record. A failure after the PUT leaves the core on the new configuration; undoing that
// is up to the caller.
std::expected<void, std::string> reload_engine_config(const ControllerAccess& access,
                                                      std::string_view runtime_text,
                                                      std::string_view core_config,
                                                      const RoutingSettings& settings,
                                                      const std::vector<GroupChoice>& earlier) {
  auto text = check_local_routing_config(runtime_text, earlier);
  if (!text) return std::unexpected(text.error());
  boost::json::object body;
  body["payload"] = *text;
  auto reloaded = controller_request(access, ControllerMethod::put, "/configs?force=true",
                                     boost::json::value(body));
  if (!reloaded) return std::unexpected(reloaded.error());

  auto first = fetch_proxies(access);
  if (!first) return std::unexpected(first.error());
  // A choice can be restored only if its group still exists and still lists the node. If a new
  // subscription drops node A from a group, that choice is passed over and is no error.
  auto offered = [&](const GroupChoice& choice) {
    return std::any_of(first->begin(), first->end(), [&](const GroupChoice& group) {
      return group.group == choice.group && std::find(group.choices.begin(), group.choices.end(),
                                                      choice.selected) != group.choices.end();
    });
  };
  // Points into `earlier`, which the caller keeps unchanged for the whole call.
  std::vector<const GroupChoice*> reselected;
  for (const auto& choice : earlier) {
    // "GLOBAL" is left to verify_engine_state, which sets it from the settings and not from an
    // earlier choice.
    if (choice.group == "GLOBAL" || !offered(choice)) continue;
    if (auto done = select_group_node(access, choice.group, choice.selected); !done) return done;
    reselected.push_back(&choice);
  }

  // A second read after all selections, since the first one shows the groups as they were before
  // them.
  auto second = fetch_proxies(access);
  if (!second) return std::unexpected(second.error());
  for (const GroupChoice* choice : reselected) {
    bool shown = std::any_of(second->begin(), second->end(), [&](const GroupChoice& group) {
      return group.group == choice->group && group.selected == choice->selected;
    });
    if (!shown) return fail(kGroupNodeNotApplied);
  }
  return verify_engine_state(access, core_config, settings);
}

std::expected<void, std::string> apply_routing_update(
    const std::optional<std::vector<GroupChoice>>& earlier, const SharedText& core_config,
    EngineProcess& process, const RoutingSettings& settings) {
  const ControllerAccess& access = process.controller;
  // Built before anything is sent, so settings that do not fit the subscription fail here with the
  // core untouched.
  auto text = build_core_config(*core_config, access.port, access.api, access.secret, settings);
  if (!text) return std::unexpected(text.error());
  // Has to be read before the reload, because the rollback needs the selections that were in force
  // under the old configuration.
  auto before = fetch_proxies(access);
  if (!before) return std::unexpected(before.error());
  // A reference to one of two lists that both live to the end of the function. The caller's list
  // wins, as it may hold choices adjusted for the new settings.
  const std::vector<GroupChoice>& keep = earlier ? *earlier : *before;

  auto applied = reload_engine_config(access, *text, *core_config, settings, keep);
  if (applied) {
    // Core text and routing change together and only after verification, so the pair always
    // describes one configuration that was applied as a whole.
    process.core_config = core_config;
    process.routing = settings;
    return {};
  }

  auto previous = build_core_config(*process.core_config, access.port, access.api, access.secret,
                                    process.routing);
  if (!previous) return std::unexpected(previous.error());
  // Uses `before` and not `keep`: the old configuration gets back its own selections.
  auto rolled_back =
      reload_engine_config(access, *previous, *process.core_config, process.routing, *before);
  // The update still counts as failed after a good rollback, so the caller receives the first
  // error while the core runs the old configuration.
  if (rolled_back) return applied;
  (void)send_engine_stop(process);
  return fail(kUpdateAndRollbackFailed);
}

}  // namespace vellmora::engine
